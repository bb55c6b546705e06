// Scaffolding of the library tests: stand-in PostgreSQL client programs that
// answer what a test tells them, a scratch app home with its folders, and a
// way to run a check as an ordinary user when the tests run as root.
#pragma once
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace librarytest {

using testsupport::readFile;
using testsupport::writeFile;

// A client root whose bin/ holds stand-ins for pg_isready and psql. Each one
// records its arguments, its environment and the password file it was given,
// then prints its canned output and exits with its canned status.
class FakeClients {
 public:
  FakeClients() { testsupport::makeDirs(dir_.path() + "/bin"); }

  const std::string& root() const { return dir_.path(); }

  // `sleepSeconds` > 0 makes the program hang that long before answering.
  void program(const std::string& name, const std::string& output, int status, double sleepSeconds = 0) {
    const std::string base = dir_.path() + "/" + name;
    writeFile(base + ".out", output);
    std::string script = "#!/bin/sh\n";
    script += "printf '%s\\n' \"$@\" > '" + base + ".args'\n";
    script += "/usr/bin/env > '" + base + ".env'\n";
    script += "/bin/rm -f '" + base + ".pgpass'\n";
    script += "if [ -n \"$PGPASSFILE\" ]; then /bin/cat \"$PGPASSFILE\" > '" + base + ".pgpass'; fi\n";
    if (sleepSeconds > 0) script += "/bin/sleep " + std::to_string(sleepSeconds) + "\n";
    script += "/bin/cat '" + base + ".out'\n";
    script += "exit " + std::to_string(status) + "\n";
    writeFile(dir_.path() + "/bin/" + name, script, 0755);
    ::unlink((base + ".args").c_str());
    ::unlink((base + ".pgpass").c_str());
  }
  void remove(const std::string& name) { ::unlink((dir_.path() + "/bin/" + name).c_str()); }

  bool ran(const std::string& name) const { return testsupport::exists(dir_.path() + "/" + name + ".args"); }
  std::vector<std::string> arguments(const std::string& name) const {
    std::vector<std::string> out;
    std::string all = readFile(dir_.path() + "/" + name + ".args");
    std::size_t at = 0;
    while (at < all.size()) {
      auto lf = all.find('\n', at);
      out.push_back(all.substr(at, lf - at));
      at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return out;
  }
  std::string environment(const std::string& name) const { return readFile(dir_.path() + "/" + name + ".env"); }
  // The password file's content as the program saw it; empty when it had none.
  std::string passwordFile(const std::string& name) const {
    return testsupport::exists(dir_.path() + "/" + name + ".pgpass") ? readFile(dir_.path() + "/" + name + ".pgpass")
                                                                     : std::string();
  }

 private:
  testsupport::ScratchDir dir_;
};

// A scratch home whose app home has its logs/ and run/ folders.
class Home : public testsupport::ScratchHome {
 public:
  Home() {
    testsupport::makeDirs(appHome() + "/logs");
    testsupport::makeDirs(appHome() + "/run");
  }
};

// Inside a death-test child: becomes "nobody" when running as root, so that
// permission checks behave as they do for the user.
inline void becomeOrdinaryUser() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
    std::fprintf(stderr, "could not drop root privileges\n");
    std::_Exit(2);
  }
}

}  // namespace librarytest
