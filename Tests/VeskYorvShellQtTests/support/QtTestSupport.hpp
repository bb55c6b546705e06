// What the tests of the shell's Qt layer share: one QCoreApplication for the
// whole program, a child program spoken to over its standard input and output
// while the event loop runs, and a private dbus-daemon.
#pragma once
#include <sys/types.h>

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shellqt {

// Runs the event loop until `done` holds or `seconds` pass; whether it held.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10);

class ChildProgram {
 public:
  // Starts the program with pipes for standard input and output; the
  // environment is this process's, with `extraEnvironment` ("NAME=value")
  // added or in place of the inherited value.
  ChildProgram(const std::string& executable, std::vector<std::string> arguments,
               std::vector<std::string> extraEnvironment = {});
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  void send(const std::string& line);
  // Waits, running the event loop, for the next output line that starts with
  // `prefix`; lines before it are kept in `lines()`.
  std::optional<std::string> waitFor(const std::string& prefix, double seconds = 10);
  // For lines that come over channels with no order between them: waits
  // until one new line has started with each prefix, and gives the lines so
  // matched in the order they came (fewer when the time ran out).
  std::vector<std::string> waitForEach(const std::vector<std::string>& prefixes, double seconds = 10);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Ends the program and waits for it; whatever it left running in its
  // process group is ended too, and fails the test.
  void stop();

 private:
  void readAvailable();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t consumed_ = 0;
};

// A dbus-daemon of its own, so that tests running side by side never meet
// each other's services; it stands in for the session or the system bus, and
// starts no service on demand, so only what a test starts answers; given a
// folder of service files, it starts what they name, as a session bus does.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& servicesFolder = {});
  ~PrivateBus();
  const std::string& address() const { return address_; }
  // This process's connection to it.
  QDBusConnection connection() const;

 private:
  std::string folder_;  // its configuration and socket
  std::optional<ChildProgram> daemon_;
  std::string address_;
  QString name_;
};

}  // namespace shellqt
