// The Settings panes and the library page's backup actions, their logic
// without widgets, against the real helper (the settings-panes subcommand of
// yorv-test-shell-client). Each step prints one line; the dialogs answer as
// the test script says, and the print panel writes the sheet to a file.
#include "queues/GlobalQueue.hpp"
#include "queues/MainQueue.hpp"
#include "queues/SerialQueue.hpp"
#include "helperclient/HelperClient.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "provider/ProviderSettingsModel.hpp"
#include "settings/LibraryBackupUI.hpp"
#include "settings/PRSyncToggle.hpp"
#include "settings/PagesPane.hpp"
#include "topics/TopicsPane.hpp"
#include "window/WindowPorts.hpp"

#include "../window/FakeWindowPorts.hpp"

#include "YorvBackup.hpp"
#include "YorvPages.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Dialogs answered from a script; the print panel writes the sheet.
struct ScriptedDialogs : windowtest::FakeDialogs {
  // Scripted replies, taken from the front, one per dialog. A step has to push its replies before
  // the action that opens the dialog, because an empty queue counts as a cancelled folder or
  // field.
  std::deque<std::optional<std::string>> folders, fields;
  std::deque<int> answers;
  std::string sheetPath;

  // With no scripted reply an alert gets 1, the index the steps below use for "Later", rather than
  // 0, which they use for "Switch". The callback runs before alert returns, so the action goes on
  // inside the call.
  void alert(const std::string&, const std::string&, const std::vector<std::string>&,
             std::function<void(int)> done) override {
    // The reply is copied and popped before the callback runs, so a dialog opened from inside that
    // callback takes the next entry and not this one again.
    int a = answers.empty() ? 1 : answers.front();
    if (!answers.empty()) answers.pop_front();
    done(a);
  }
  void chooseFolderWith(const FolderPanel&, std::function<void(std::optional<std::string>)> done) override {
    auto a = folders.empty() ? std::nullopt : folders.front();
    if (!folders.empty()) folders.pop_front();
    done(a);
  }
  void askField(const std::string&, const std::string&, const std::vector<std::string>&, const TextField&,
                std::function<void(std::optional<std::string>)> done) override {
    auto a = fields.empty() ? std::nullopt : fields.front();
    if (!fields.empty()) fields.pop_front();
    done(a);
  }
  void printText(const std::string& text, const std::string&, std::function<void(Printed)> done) override {
    // The stream is a temporary and closes at the end of this statement, so the sheet is complete
    // on disk before the callback hears its path.
    std::ofstream(sheetPath, std::ios::binary) << text;
    done({Printed::Kind::file, sheetPath});
  }
};

}  // namespace

// Runs the panes one after another on the calling thread, which plays the main thread. The result
// is 0 whatever the steps gave: their outcome is in the printed lines, and those are what a caller
// has to compare.
int settingsPanes(const std::string& dest, const std::string& sheetPath) {
  // Tasks posted to the main queue wait in this executor until pump runs them on this thread, so a
  // callback that goes through the main queue cannot arrive in a step that does not pump.
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  shell::HelperClient client;
  // Holds the client by reference, so the client has to outlive the panes and models that are
  // given this function.
  auto send = [&client](const yorv::YorvRequest& request, double timeout) {
    return shell::HelperClient::checkVersion(client.transport(request, timeout));
  };
  auto send20 = [&send](const yorv::YorvRequest& request) { return send(request, 20); };
  // Runs main-queue tasks until the condition holds or the time is up. It sleeps 5 ms just when a
  // round ran nothing, so a chain of tasks goes through without pauses. The condition is asked
  // once more at the end, so a change made in the last round still counts.
  auto pump = [&](const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (main->runPending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  auto line = [](const std::string& text) {
    std::printf("%s\n", text.c_str());
    // Flushed line by line, so a reader on a pipe sees the steps as they finish and keeps them if
    // a later one hangs.
    std::fflush(stdout);
  };

  // Pages: Atlas off.
  shell::PagesPane::Ports pagesPorts;
  pagesPorts.appHome = shell::AppHomePath::root();
  pagesPorts.mode = [] { return std::optional(yorv::YorvLibraryMode::managed); };
  auto pages = shell::PagesPane::make(std::move(pagesPorts));
  pages->toggle(yorv::YorvFeature::atlas, false);
  line("pages: " + pages->shown().note);
  // Loaded anew from the app home instead of taken from the pane, so this line shows what was
  // stored and the one above what was displayed.
  line(std::string("atlas: ") + (yorv::YorvPages::load(shell::AppHomePath::root()).atlas ? "on" : "off"));

  // The pull-request switch: on.
  std::optional<shell::PRSyncToggle::Display> shownPR;
  auto pr = shell::PRSyncToggle::make(send20, shell::GlobalQueue::userInitiated(),
                                      [&](const shell::PRSyncToggle::Display& d) { shownPR = d; });
  pr->switched(true);
  // The wait is for the switch to be usable, not for it to be on: one that comes back off ends the
  // wait and is printed as off.
  pump([&] { return shownPR && shownPR->enabled; }, 60);
  line(std::string("pr: ") + (shownPR && shownPR->on ? "on" : "off"));

  // The OpenAI key: saved, region eu, removed. Test is never pressed.
  shell::ProviderSettingsModel provider(send20, [](const std::string& l) { shell::AppLog::write(l); });
  // These calls give their outcome as a return value, so this section has nothing to pump for.
  provider.refresh();
  // The key is handed over with blanks and a newline around it, as a paste may bring them.
  const auto stored = provider.store("  sk-e2e-0123456789abcdefghijKLMN\n");
  line("key: " + std::string(shell::ActionResult::rawValue(stored.kind)) + ": " + stored.headline);
  line(std::string("configured: ") + (provider.current() && provider.current()->configured ? "yes" : "no"));
  line("region: " + provider.setRegion(yorv::YorvProviderRegion::eu).headline);
  line("remove: " + provider.clear().headline);

  // Topics on, then off.
  std::optional<std::string> topicsLine;
  // Counts draws, because the text alone cannot tell a new draw from an old one that said the
  // same.
  int topicsDrawn = 0;
  auto topics = shell::TopicsPane::make(
      shell::TopicsSettingsModel{send}, std::make_shared<shell::SerialQueue>(shell::TopicsSettingsModel::queueLabel),
      [] {},
      [&](const yorv::YorvEntitiesPaneState& state, const std::string& note) {
        ++topicsDrawn;
        topicsLine = state.line + (note.empty() ? "" : " | " + note);
      });
  for (bool on : {true, false}) {
    // Taken before the toggle, so a draw made inside toggled itself counts as well.
    const int before = topicsDrawn;
    topics->toggled(on);
    pump([&] { return topicsDrawn > before; }, 60);
    // A dash in place of the line means that nothing has been drawn at all.
    line(std::string("topics ") + (on ? "on: " : "off: ") + topicsLine.value_or("-") + " | enabled " +
         (topics->last() && topics->last()->enabled.value_or(false) ? "yes" : "no"));
  }

  // The library page's backup actions.
  ScriptedDialogs dialogs;
  dialogs.sheetPath = sheetPath;
  std::vector<std::string> posted;
  int refreshed = 0;
  shell::LibraryBackupUI::Ports ports;
  ports.dialogs = &dialogs;
  ports.background = shell::GlobalQueue::userInitiated();
  ports.now = [] { return static_cast<double>(std::time(nullptr)); };
  ports.home = "/nonexistent-home";
  // The returned function shares ownership of a client of its own, so that client lives as long as
  // some copy of the function does, apart from the one used above.
  ports.makeClient = []() -> shell::LibraryBackupUI::Send {
    auto own = std::make_shared<shell::HelperClient>();
    return [own](const yorv::YorvRequest& request, double timeout) {
      return shell::HelperClient::checkVersion(own->transport(request, timeout));
    };
  };
  // Runs one action, waits up to 240 seconds for its answer and prints it. Posts of earlier
  // actions stay in the list, so everything here is counted from the size it had at the start.
  auto act = [&](shell::LibraryBridge::Action action) {
    const auto before = posted.size();
    shell::LibraryBackupUI::run(
        action, shell::AppHomePath::root(),
        [&](shell::LibraryBridge::Action on, bool ok, const std::string& text) {
          posted.push_back(std::string(shell::LibraryBridge::rawValue(on)) + ": " + (ok ? "ok" : "refused") + ": " +
                           text);
        },
        [&] { ++refreshed; }, ports);
    // The folder's choice may first say that the keyring is about to ask:
    // that notice is said, and the action's own answer waited for.
    const std::string notice = std::string(shell::LibraryBridge::rawValue(action)) + ": ok: Saving the folder\u2026";
    // The size is compared first, which also keeps back() from being called on an empty list.
    const auto answered = [&] { return posted.size() > before && !posted.back().starts_with(notice); };
    // With 0 posts before, a notice makes the size 1 and the wait goes on; the next post makes it
    // 2 and ends the wait, whatever it says.
    pump([&] { return answered() || posted.size() > before + 1; }, 240);
    // The notice is cut to its fixed words, so text that follows them does not reach the output.
    for (auto i = before; i < posted.size(); ++i)
      if (posted[i].starts_with(notice)) line("notice " + posted[i].substr(0, notice.size()));
    line(answered() ? "post " + posted.back() : "post none");
  };
  // Polls up to 2400 times with 100 ms between, so about 240 seconds plus the requests' own time.
  // A failed request or a reply without a backup status just uses up one try. The main queue is
  // not pumped meanwhile.
  auto backupStatus = [&](const std::function<bool(const yorv::YorvBackupStatus&)>& done) {
    for (int i = 0; i < 2400; ++i) {
      auto r = send(yorv::YorvRequest(yorv::YorvOp::libraryBackupStatus), 20);
      if (r && r->backup && !r->backup->running && done(*r->backup)) return std::optional(*r->backup);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Typed in full because both returns of the lambda must have the same type for it to be
    // deduced.
    return std::optional<yorv::YorvBackupStatus>();
  };

  // From here the steps build on one another: the restore needs the ID of the backup made here and
  // the key from the printed sheet.
  dialogs.folders.push_back(dest);
  dialogs.answers.push_back(1);  // "Later" to printing the key now
  act(shell::LibraryBridge::Action::backupFolder);
  act(shell::LibraryBridge::Action::backupNow);
  // The posted answer is not taken as the end of the backup; the status is polled until it records
  // one and nothing is running.
  auto backedUp = backupStatus([](const auto& b) { return b.lastBackup.has_value(); });
  line("backup: " + (backedUp && backedUp->lastBackup ? backedUp->lastBackup->state : std::string("none")));
  act(shell::LibraryBridge::Action::recoveryKey);

  // The key as printed: the sheet's sixth line.
  std::ifstream sheet(sheetPath);
  std::string key;
  // The body is empty because the reading is in the condition: the pass with i at 5 leaves the
  // sixth line in key.
  for (int i = 0; i < 6 && std::getline(sheet, key); ++i) {
  }
  // The folder chosen for the restore is the backup's own, named by its ID inside the destination.
  dialogs.folders.push_back(dest + "/" + (backedUp && backedUp->lastBackup ? backedUp->lastBackup->backupID.value_or("")
                                                                          : std::string()));
  dialogs.fields.push_back(key);
  act(shell::LibraryBridge::Action::restore);
  auto restored = backupStatus([](const auto& b) { return b.lastRestore.has_value(); });
  line("restore: " + (restored && restored->lastRestore ? restored->lastRestore->state : std::string("none")));

  dialogs.answers.push_back(0);  // "Switch"
  act(shell::LibraryBridge::Action::switchLibrary);
  auto switched = backupStatus([](const auto& b) { return b.lastSwitch.has_value(); });
  line("switch: " + (switched && switched->lastSwitch ? switched->lastSwitch->state : std::string("none")));
  line("refreshed: " + std::to_string(refreshed));
  return 0;
}
