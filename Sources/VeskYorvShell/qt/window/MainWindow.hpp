// The main window: 1180 × 800, centred the first time, titled with the
// product's name on the window's dark background, the find bar and the
// sign-in line (both hidden) above the page view. Its place and size are kept under "VeskYorvMain";
// closing it hides it, the application keeps running.
#pragma once
#include <QColor>
#include <QMainWindow>

#include <functional>

class QPushButton;

namespace shell::qt {

class FindBar;

class MainWindow : public QMainWindow {
 public:
  static constexpr int contentWidth = 1180;
  static constexpr int contentHeight = 800;
  // Room left above the window for the window manager's title bar.
  static constexpr int titleBarAllowance = 40;
  static constexpr int findBarHeight = 36;
  static constexpr const char* geometryKey = "VeskYorvMain";

  // The window's dark background, that of the splash page too.
  static QColor background();

  // `view` is the page view; the window takes it.
  explicit MainWindow(QWidget* view, QWidget* parent = nullptr);

  FindBar* findBar() const { return findBar_; }
  QWidget* view() const { return view_; }

  // Shows the find bar and puts the cursor in its field, text selected.
  void showFindBar();
  // Hides it and gives the page the keyboard.
  void hideFindBar();

  // The line that offers the sign-in link handed to the browser to copy:
  // its text and its "Copy Sign-In Link" button, which calls `onCopySignInLink`
  // and, once the link is copied, reads "Copied" until the line is next shown.
  QWidget* signInLine() const { return signInLine_; }
  QPushButton* copySignInLinkButton() const { return copySignInLink_; }
  void showSignInLine(bool shown);
  void signInLinkCopied();
  std::function<void()> onCopySignInLink;

  // Called after the window's place was saved on close.
  std::function<void()> onClosed;
  // Called each time the window becomes the active (key) window.
  std::function<void()> onActivated;
  // Called each time the window comes on the screen: shown, or brought
  // back from minimized.
  std::function<void()> onShown;
  // Shown and not minimized.
  bool onScreen() const { return isVisible() && !isMinimized(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void restorePlace();
  void savePlace() const;

  QWidget* view_;
  FindBar* findBar_;
  QWidget* signInLine_;
  QPushButton* copySignInLink_;
};

}  // namespace shell::qt
