/*
 * SIGINT and SIGTERM become an ordinary quit: the handler's byte makes the pipe readable, and the
 * notifier's slot empties it and calls quitApplication on the event loop's thread.
 */
#include "qt/app/QuitSignals.hpp"

#include "log/AppLog.hpp"
#include "qt/window/ApplicationQuit.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace shell::qt {

namespace {

int gSignalPipe[2] = {-1, -1};

void onQuitSignal(int number) {
  const int saved = errno;
  // The reader discards the number, so several quick signals end in one quit request.
  const char byte = static_cast<char>(number);
  (void)!::write(gSignalPipe[1], &byte, 1);
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

}  // namespace

bool QuitSignals::install(QObject* parent) {
  // An open read end means an earlier call got its pipe.
  if (gSignalPipe[0] >= 0) return true;
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    AppLog::write("cannot watch SIGINT and SIGTERM: no pipe");
    return false;
  }
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    char bytes[16];
    while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    quitApplication();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

}  // namespace shell::qt
