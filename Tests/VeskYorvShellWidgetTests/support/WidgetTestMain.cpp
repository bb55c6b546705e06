// The widget and engine tests' main: one QApplication for the whole program,
// on the offscreen platform, with the engine's sandbox off (the tests may run
// as root) and GL contexts shared as the engine requires. Every temporary
// folder of the run lies in one scratch folder of its own, removed once the
// application, and with it the engine, is gone: what the engine still writes
// into a profile's folder after its test has ended goes with it.
#include "TestRun.hpp"
#include "qt/web/EngineSwitches.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

// The engine (Chromium, built without the sanitizer) frees some of its own
// objects through a type of another size; that is its code, not ours.
// Its allocations that live to the end of the process, and those of the font
// library under it, are not leaks of this program either.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

// A loopback port free now, for the engine's DevTools endpoint; the driver
// script of the page tests finds it in YORV_DEVTOOLS_PORT.
static void offerDevTools() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    const std::string port = std::to_string(ntohs(address.sin_port));
    ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + port).c_str(), 0);
    ::setenv("YORV_DEVTOOLS_PORT", port.c_str(), 0);
  }
  ::close(fd);
}

// For one test's run (YORV_TEST_NO_FREE_PORT, root only): a network of this
// process's own, its loopback up, in which the one port the kernel hands out
// is held, as on a machine where other users hold the whole range. Taken
// before the engine's switches are made, and kept for the process's life.
static void takeEveryFreePort() {
  const auto fail = [](const char* what) {
    std::perror(what);
    std::_Exit(2);
  };
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::snprintf(loopback.ifr_name, IFNAMSIZ, "lo");
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) fail("SIOCGIFFLAGS");
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) fail("SIOCSIFFLAGS");
  ::close(control);
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << "40000 40000\n" << std::flush;
  if (!range) fail("ip_local_port_range");
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(40000);
  if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind 40000");
}

// The run's scratch folder, named as a temporary folder of this program is,
// made the temporary folder of the run and of the programs it starts.
static std::string makeScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/VeskYorvShellWidgetTests-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return {};
  ::setenv("TMPDIR", path.c_str(), 1);
  return path;
}

int main(int argc, char** argv) {
  if (std::getenv("YORV_TEST_NO_FREE_PORT")) takeEveryFreePort();
  offerDevTools();
  const std::string scratch = makeScratch();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  // The engine runs with the shell's own switches, but where a test runs
  // this program again to show a plain engine.
  if (!std::getenv("YORV_TEST_PLAIN_ENGINE")) shell::qt::EngineSwitches::apply(argc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = testsupport::runAllTests();
  }
  if (!scratch.empty()) QDir(QString::fromStdString(scratch)).removeRecursively();
  return status;
}
