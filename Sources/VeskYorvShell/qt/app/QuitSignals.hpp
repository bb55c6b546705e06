// SIGINT and SIGTERM quit the application the way the Quit item does: the
// handler only writes a byte to a pipe, and the event loop, woken by it, asks
// the application to quit, so the helper is told to stop as at every quit.
#pragma once

class QObject;

namespace shell::qt {

struct QuitSignals {
  // Installs the handlers once; `parent` owns the pipe's notifier.
  static bool install(QObject* parent);
};

}  // namespace shell::qt
