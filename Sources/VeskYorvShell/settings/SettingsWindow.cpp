/*
 * Drives the window through its view and runs the panes' hooks, so that the tab last told it is
 * shown is told it is hidden before another takes its place. present goes through select unless
 * the tab is already showing, and select builds a tab on first use and installs it only on a
 * change. Closing clears showing_ but keeps selected_, so the next present runs didShow again
 * without rebuilding.
 */
#include "settings/SettingsWindow.hpp"

namespace shell {

SettingsWindow::SettingsWindow(SettingsWindowView& view, std::map<SettingsTab, SettingsPaneHooks> hooks)
    : view_(view), hooks_(std::move(hooks)) {}

void SettingsWindow::run(SettingsTab tab, bool show) {
  auto it = hooks_.find(tab);
  if (it == hooks_.end()) return;
  const auto& hook = show ? it->second.didShow : it->second.didHide;
  if (hook) hook();
}

void SettingsWindow::present(std::optional<SettingsTab> tab) {
  const SettingsTab target = tab.value_or(selected_);
  // The window comes up first because select runs didShow only for a window that is on screen.
  view_.showWindow();
  if (showing_ != target) select(target);
  else run(target, true);
}

void SettingsWindow::select(SettingsTab tab) {
  if (showing_ && *showing_ != tab) {
    const SettingsTab hidden = *showing_;
    // Cleared before the hook runs, so a windowWillClose from inside it returns at once and
    // didHide does not run twice.
    showing_.reset();
    run(hidden, false);
  }
  if (!built_.contains(tab)) {
    view_.build(tab);
    built_.insert(tab);
  }
  if (installed_ != tab) {
    view_.install(tab);
    installed_ = tab;
  }
  selected_ = tab;
  view_.setTitle(std::string(label(tab)));
  view_.selectToolbarItem(identifier(tab));
  if (showing_ != tab && view_.isOnScreen()) {
    showing_ = tab;
    run(tab, true);
  }
}

void SettingsWindow::windowWillClose() {
  if (!showing_) return;
  const SettingsTab hidden = *showing_;
  showing_.reset();
  run(hidden, false);
}

void SettingsWindow::choose(const std::string& id) {
  if (auto tab = settingsTabFromIdentifier(id)) select(*tab);
}

std::string SettingsPanes::libraryLine(Mode mode, const std::optional<std::string>& root) {
  const bool hasRoot = root && !root->empty();
  switch (mode) {
    case Mode::managed:
      return hasRoot ? "Now: this app's own library, at " + *root + "." : "Now: this app's own library.";
    case Mode::existing:
      return hasRoot ? "Now: an existing installation at " + *root + ". This app reads it and never changes it."
                     : "Now: an existing installation. This app reads it and never changes it.";
    case Mode::unknown: break;
  }
  return "Not known yet: the app is still checking.";
}

}  // namespace shell
