/*
 * Makes the running event loop return 0 without asking any window.
 */
#include "qt/window/ApplicationQuit.hpp"

#include <QCoreApplication>

namespace shell::qt {

void quitApplication() { QCoreApplication::exit(0); }

}  // namespace shell::qt
