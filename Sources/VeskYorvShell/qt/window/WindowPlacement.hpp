// Opening one of the application's own windows over the main window: the
// desktop is told it belongs to the main window (a transient window of the
// dialog type, which keeps its title bar buttons), and a window that was
// hidden opens centred on the main window, inside the free area of that
// window's screen. It answers Ctrl+Q and Escape (WindowKeys).
#pragma once

class QWidget;

namespace shell::qt {

// Shows, raises and activates `window`; `owner` may be null (then the
// window opens where it was).
void showOver(QWidget& window, QWidget* owner);

}  // namespace shell::qt
