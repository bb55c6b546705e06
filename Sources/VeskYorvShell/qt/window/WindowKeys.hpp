// The keys a person presses in any of the application's own windows. The
// menu bar, and with it Ctrl+Q, belongs to the main window; a window of the
// dialog type (Settings, Diagnostics) is a window of its own, which the menu
// bar's shortcuts do not reach. Such a window is given Ctrl+Q, which quits
// as the menu's Quit does, and Escape, which closes it as its close button
// does.
#pragma once

class QWidget;

namespace shell::qt {

// Gives `window` the two keys; giving them again changes nothing.
void giveWindowKeys(QWidget& window);

}  // namespace shell::qt
