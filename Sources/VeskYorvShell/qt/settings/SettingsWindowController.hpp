// The one Settings window: a toolbar of the six tabs over a plain container,
// scrolling when a tab is taller than the window, that holds one tab's view
// at a time. Closing hides it; the window and the
// views built so far are kept for the next present. The bookkeeping of which
// pane is shown lives in the Qt-free SettingsWindow; this is its view.
#pragma once
#include "settings/SettingsWindow.hpp"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

class QActionGroup;
class QScrollArea;
class QToolBar;
class QVBoxLayout;

namespace shell::qt {

// The content of one tab.
struct SettingsPane {
  std::function<QWidget*()> make;  // called at most once
  std::function<void()> didShow;
  std::function<void()> didHide;
};

class SettingsWindowController : public QMainWindow, private SettingsWindowView {
  Q_OBJECT

 public:
  explicit SettingsWindowController(std::map<SettingsTab, SettingsPane> panes, QWidget* parent = nullptr);
  ~SettingsWindowController() override;

  void present(std::optional<SettingsTab> tab);
  void select(SettingsTab tab);
  // Scrolls the shown tab to its widget of this object name and focuses it.
  void reveal(const QString& objectName);
  // The window it opens over, when it opens; may be null.
  void setOwner(QWidget* owner) { owner_ = owner; }
  SettingsTab selected() const { return core_->selected(); }
  std::optional<SettingsTab> showing() const { return core_->showing(); }
  QToolBar* toolbar() const { return toolbar_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void showWindow() override;
  bool isOnScreen() const override;
  void build(SettingsTab tab) override;
  void install(SettingsTab tab) override;
  void setTitle(const std::string& title) override;
  void selectToolbarItem(const std::string& identifier) override;

  std::map<SettingsTab, SettingsPane> panes_;
  std::map<SettingsTab, QWidget*> views_;
  QWidget* container_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* containerLayout_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QActionGroup* group_ = nullptr;
  bool created_ = false;
  QPointer<QWidget> owner_;
  std::unique_ptr<SettingsWindow> core_;
};

}  // namespace shell::qt
