#include "qt/window/WindowPlacement.hpp"

#include "qt/window/WindowKeys.hpp"

#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace shell::qt {

void showOver(QWidget& window, QWidget* owner) {
  if (owner && !window.isVisible()) {
    // The desktop hears of the owner (WM_TRANSIENT_FOR) only for a window of
    // the dialog type; the flags are set before the native window is made.
    if ((window.windowFlags() & Qt::WindowType_Mask) != Qt::Dialog)
      window.setWindowFlags((window.windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog | Qt::WindowMinMaxButtonsHint |
                            Qt::WindowCloseButtonHint);
    window.winId();  // the native windows, so the one can name the other
    owner->winId();
    // A hidden main window owns nothing on screen: the window then stands
    // on its own rather than with a window the desktop does not show.
    if (QWindow* handle = window.windowHandle())
      handle->setTransientParent(owner->isVisible() ? owner->windowHandle() : nullptr);
    const QScreen* screen = owner->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QRect over = owner->isVisible() ? owner->frameGeometry() : area;
    if (over.isValid()) {
      QRect frame(QPoint(0, 0), window.frameGeometry().size());
      frame.moveCenter(over.center());
      if (area.isValid()) {
        frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
        frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
      }
      window.move(frame.topLeft());
    }
  }
  giveWindowKeys(window);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace shell::qt
