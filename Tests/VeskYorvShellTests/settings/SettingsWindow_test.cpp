// The Settings window's bookkeeping on a recording view: which pane hears
// didShow and didHide, in which order, and what is built once.
#include "settings/SettingsWindow.hpp"

#include <gtest/gtest.h>

namespace {

using shell::SettingsPanes;
using shell::SettingsTab;
using shell::SettingsWindow;

// Writes the calls whose order matters into a log that the pane hooks share, so one list shows how
// window and panes interleave. Title and toolbar item are only stored, as just their last value is
// checked.
class RecordingView : public shell::SettingsWindowView {
 public:
  // Only a reference is kept, so the log must outlive the view.
  explicit RecordingView(std::vector<std::string>& log) : log_(log) {}
  void showWindow() override {
    onScreen = true;
    log_.push_back("show window");
  }
  // Nothing in the view sets this back to false. A test that closes the window has to clear
  // onScreen itself.
  bool isOnScreen() const override { return onScreen; }
  void build(SettingsTab tab) override { log_.push_back("build " + std::string(shell::rawValue(tab))); }
  void install(SettingsTab tab) override { log_.push_back("install " + std::string(shell::rawValue(tab))); }
  void setTitle(const std::string& t) override { title = t; }
  void selectToolbarItem(const std::string& id) override { item = id; }

  bool onScreen = false;
  std::string title, item;

 private:
  std::vector<std::string>& log_;
};

TEST(SettingsWindowTest, ShowsHidesAndBuildsInTheRightOrder) {
  std::vector<std::string> log;
  RecordingView view(log);
  std::map<SettingsTab, shell::SettingsPaneHooks> hooks;
  // Only three tabs get hooks. The semantic tab has none, which later shows that a tab without
  // hooks can be selected and presented.
  for (auto tab : {SettingsTab::general, SettingsTab::sources, SettingsTab::library}) {
    const std::string name(shell::rawValue(tab));
    // The name is captured by value because it ends with each round of the loop, while the log is
    // shared by reference.
    hooks[tab] = {[&log, name] { log.push_back("didShow " + name); }, [&log, name] { log.push_back("didHide " + name); }};
  }
  SettingsWindow window(view, hooks);

  // With no tab asked for and none selected before, the window opens on general. The pane is built
  // and installed before it hears didShow.
  window.present(std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"show window", "build general", "install general", "didShow general"}));
  EXPECT_EQ(view.title, "General");
  EXPECT_EQ(view.item, "net.ombrel.vesk.settings.general");

  log.clear();
  window.present(SettingsTab::general);  // already shown: refresh only
  EXPECT_EQ(log, (std::vector<std::string>{"show window", "didShow general"}));

  log.clear();
  window.select(SettingsTab::sources);
  window.choose("net.ombrel.vesk.settings.library");
  // Sources was built two steps earlier, so this time it is only installed. The old pane hears
  // didHide before the new one is touched.
  window.select(SettingsTab::sources);
  EXPECT_EQ(log, (std::vector<std::string>{"didHide general", "build sources", "install sources", "didShow sources",
                                           "didHide sources", "build library", "install library", "didShow library",
                                           "didHide library", "install sources", "didShow sources"}));
  EXPECT_EQ(view.title, "Sources");

  log.clear();
  // An identifier needs the full prefix and the exact case. Anything else is ignored completely,
  // so the current pane does not even hear didHide.
  window.choose("net.ombrel.vesk.settings.Library");
  window.choose("sources");
  EXPECT_TRUE(log.empty());

  // didHide comes from this call, while the view still counts as on screen.
  window.windowWillClose();
  view.onScreen = false;
  EXPECT_EQ(log, std::vector<std::string>{"didHide sources"});
  EXPECT_FALSE(window.showing());
  log.clear();
  window.select(SettingsTab::semantic);  // hidden: no didShow; no hooks for it
  EXPECT_EQ(log, (std::vector<std::string>{"build semantic", "install semantic"}));
  log.clear();
  window.present(std::nullopt);  // reopens on the last selected tab
  // The tab was installed while the window was hidden, so reopening does not repeat that.
  EXPECT_EQ(log, std::vector<std::string>{"show window"});
  EXPECT_EQ(window.showing(), SettingsTab::semantic);
  EXPECT_EQ(view.title, "Semantic Search");
}

TEST(SettingsWindowTest, TabNamesAndTheLibraryLine) {
  EXPECT_EQ(shell::settingsTab("semantic"), SettingsTab::semantic);
  EXPECT_FALSE(shell::settingsTab("Semantic"));
  EXPECT_EQ(shell::settingsTabFromIdentifier("net.ombrel.vesk.settings.updates"), SettingsTab::updates);
  EXPECT_FALSE(shell::settingsTabFromIdentifier("net.ombrel.vesk.settings.other"));
  EXPECT_EQ(shell::iconName(SettingsTab::integrations), "application-x-addon");
  using M = SettingsPanes::Mode;
  EXPECT_EQ(SettingsPanes::libraryLine(M::managed, "/home/me/lib"), "Now: this app's own library, at /home/me/lib.");
  // An empty path is treated like a missing one: the part that names the place is dropped and the
  // sentence still ends properly.
  EXPECT_EQ(SettingsPanes::libraryLine(M::managed, ""), "Now: this app's own library.");
  EXPECT_EQ(SettingsPanes::libraryLine(M::existing, "/srv/lib"),
            "Now: an existing installation at /srv/lib. This app reads it and never changes it.");
  EXPECT_EQ(SettingsPanes::libraryLine(M::existing, std::nullopt),
            "Now: an existing installation. This app reads it and never changes it.");
  // While the mode is unknown, a given path is not shown.
  EXPECT_EQ(SettingsPanes::libraryLine(M::unknown, "/x"), "Not known yet: the app is still checking.");
}

}  // namespace
