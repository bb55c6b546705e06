// Quitting the application, the one way every Quit takes (the menu bar, the
// tray, SIGINT and SIGTERM, an update's or uninstall's end). Qt's own quit()
// first asks every window to close and gives up when one refuses; the main
// window refuses, since its close button only hides it. This ends the event
// loop without asking, so "about to quit" (and with it the helper's shutdown
// request) follows every time.
#pragma once

namespace shell::qt {

void quitApplication();

}  // namespace shell::qt
