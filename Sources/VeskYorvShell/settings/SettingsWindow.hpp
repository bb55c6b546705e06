// The Settings window's bookkeeping without its widgets: which tab is
// selected, which one has been told it is shown, and the order of the
// panes' didShow and didHide as the window is presented, switched and
// closed. The Qt window implements the view; the calls come on the main
// thread.
#pragma once
#include "location/SettingsTab.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace shell {

class SettingsWindowView {
 public:
  virtual ~SettingsWindowView() = default;
  // Show the window, key and in front.
  virtual void showWindow() = 0;
  virtual bool isOnScreen() const = 0;
  // Build the tab's view: the pane's own, or the note for a missing pane.
  // Called once per tab.
  virtual void build(SettingsTab tab) = 0;
  // Make the built view of the tab the only one in the window.
  virtual void install(SettingsTab tab) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void selectToolbarItem(const std::string& identifier) = 0;
};

// What a tab does when it is shown and hidden; both may be empty.
struct SettingsPaneHooks {
  std::function<void()> didShow;
  std::function<void()> didHide;
};

class SettingsWindow {
 public:
  static constexpr const char* missingPane = "This setting is not available in this build.";

  SettingsWindow(SettingsWindowView& view, std::map<SettingsTab, SettingsPaneHooks> hooks);

  // Shows the window on a tab (none: the last selected one). Presenting the
  // tab already shown runs its didShow again.
  void present(std::optional<SettingsTab> tab);
  void select(SettingsTab tab);
  void windowWillClose();
  // A toolbar item's identifier; an unknown one is ignored.
  void choose(const std::string& identifier);

  SettingsTab selected() const { return selected_; }
  std::optional<SettingsTab> showing() const { return showing_; }

 private:
  void run(SettingsTab tab, bool show);

  SettingsWindowView& view_;
  std::map<SettingsTab, SettingsPaneHooks> hooks_;
  std::set<SettingsTab> built_;
  std::optional<SettingsTab> installed_;
  SettingsTab selected_ = SettingsTab::general;
  std::optional<SettingsTab> showing_;
};

struct SettingsPanes {
  enum class Mode { managed, existing, unknown };
  // The sentence naming the library in use; an empty root counts as none.
  static std::string libraryLine(Mode mode, const std::optional<std::string>& root);
};

}  // namespace shell
