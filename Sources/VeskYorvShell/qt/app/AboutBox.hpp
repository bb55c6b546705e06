// The About box: the product's name, its version and build, and a line of
// what it is.
#pragma once

class QMessageBox;
class QWidget;

namespace shell::qt {

struct AboutBox {
  // Room beside the title for the window manager's buttons and margins.
  static constexpr int titleButtonsAllowance = 160;
  // A box over `parent`, not yet shown; it deletes itself when closed.
  static QMessageBox* make(QWidget* parent);
  // make, shown window-modal over the parent.
  static void show(QWidget* parent);
};

}  // namespace shell::qt
