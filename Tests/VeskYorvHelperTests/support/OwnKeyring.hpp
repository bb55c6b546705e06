// A GNOME Keyring of the test's own, for tests that lock the keyring, which
// the keyring every test of a run shares must never be: the test runs again
// in a child on a session bus of its own (rerunOnABusOfItsOwn), where the
// child starts the daemon, its keyrings and control socket in a scratch
// folder, with the login keyring made unlocked. No prompter can show on that
// bus, so a prompt the daemon opens ends unanswered, as a Cancel does.
#pragma once
#include "../../PlatformTests/support/ChildRun.hpp"
#include "KeyringUnlock.hpp"
#include "TestScratch.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Runs the current test again in a child on a session bus of its own; true
// in the parent, which has then checked the child's result.
inline bool rerunOnABusOfItsOwn() {
  if (isChildRun()) return false;
  auto child = runCurrentTestInChild({"/usr/bin/dbus-run-session", "--"}, {});
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_TRUE(child.ranOneTest()) << child.output;
  return true;
}

class OwnKeyring {
 public:
  static constexpr const char* password = "yorv-test-keyring";
  static constexpr const char* login = "/org/freedesktop/secrets/collection/login";

  OwnKeyring() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus) throw std::runtime_error("no session bus");
    bus_ = bus;
    for (const char* d : {"home", "rt"}) std::filesystem::create_directories(scratch_ / d);
    ::chmod((scratch_ / "rt").c_str(), 0700);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string log = scratch_ / "daemon.log";
    const std::vector<std::string> env{"HOME=" + scratch_ / "home", "XDG_RUNTIME_DIR=" + scratch_ / "rt",
                                       "DBUS_SESSION_BUS_ADDRESS=" + bus_, "PATH=/usr/bin:/bin"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      const char* argv[] = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                            nullptr};
      ::execve(argv[0], const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], password, std::strlen(password));
    ::close(in[1]);
    if (!owned()) throw std::runtime_error("the keyring daemon did not take its name");
  }
  ~OwnKeyring() {
    // Our own child, not reaped yet: its number cannot belong to another.
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  OwnKeyring(const OwnKeyring&) = delete;
  OwnKeyring& operator=(const OwnKeyring&) = delete;

  const std::string& bus() const { return bus_; }

  // Locks the login keyring, as the keyring's own manager does.
  bool lock() const {
    bool ok = false;
    withBus([&](GDBusConnection* c) { ok = lockKeyringCollection(c, login); });
    return ok;
  }
  // Unlocks it with its password, as a desktop's login does: no prompt.
  bool unlock() const {
    bool ok = false;
    withBus([&](GDBusConnection* c) { ok = unlockKeyringWithPassword(c, login, password); });
    return ok && locked() == false;
  }
  std::optional<bool> locked() const {
    std::optional<bool> out;
    withBus([&](GDBusConnection* c) { out = keyringCollectionLocked(c, login); });
    return out;
  }

 private:
  template <class F>
  void withBus(F&& use) const {
    withKeyringBus(bus_, std::forward<F>(use));
  }

  // Whether the daemon owns the Secret Service's name (a bounded wait).
  bool owned() const {
    for (int look = 0; look < 600; ++look) {
      gboolean has = FALSE;
      withBus([&](GDBusConnection* c) {
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, nullptr);
        if (!reply) return;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
      });
      if (has) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ScratchDir scratch_;
  std::string bus_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
