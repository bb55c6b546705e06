// The library page of the stand-in web process as a person uses it: the real
// VeskYorvShell on a real X server (Xvfb with the openbox window manager)
// over its real helper, which brings the library to ready and starts the
// stand-in web process, with GNOME Keyring unlocked on a private session
// bus. From the first page the Library link; Choose folder…, the folder typed
// into the folder panel and the offer to print the key put off; Back up now,
// its answer kept beside it while its phase and progress bar show in place
// (no load of the page) as it runs, and the backup listed once it ends, its folder in the chosen one; "Next
// backup" the same after two more loads; Print the
// recovery key…, printed to a PDF through the print panel; Restore…, that
// backup chosen and the printed key typed, and the restored library waiting
// to be switched to, all of it said with no internal word or UTC stamp.
// Every click on the page is trusted input through the
// page engine's DevTools endpoint, every dialog is answered with keys
// (xdotool); pictures of the page and of each dialog are kept in the build
// folder.
#include "HelperProcess.hpp"
#include "PgCluster.hpp"
#include "e2e/GnomeKeyring.hpp"
#include "e2e/PrivateBus.hpp"
#include "e2e/ShellProcess.hpp"
#include "e2e/XDisplay.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

std::string quoted(const std::string& text) { return yorv::Json(text).dump(); }

// The text of the answer beside one action's button.
std::string resultText(const std::string& action) {
  return "(document.querySelector('[data-answer-for=\"" + action + "\"]') || {}).textContent";
}
// Loads the page again and waits for the window's facts to fill it.
yorv::Json reloaded() {
  return yorv::Json::array({
      {{"evaluate", "window.__loaded = true; setTimeout(function () { location.reload(); }, 0); true"}},
      {{"waitFor", "window.__loaded === undefined && !!document.getElementById('measured-at')"}, {"timeout", 60}},
  });
}
std::string textOf(const std::string& id) { return "(document.getElementById('" + id + "') || {}).textContent"; }

// The shell on the display, its dialogs answered with keys.
struct PageDesk {
  const XDisplay& display;
  pid_t shell;
  std::string grabs;

  // The dialog titled `title` that the last click brought up (a window of
  // the shell's that is none of `before`; the window manager may add the
  // app's name to the title): given the focus, pictured with the whole
  // screen (the dialog over the window, as the person sees it), then given
  // the keys. Nothing when none came, or when it is still there once
  // answered. Other windows that come and go meanwhile (a completion list
  // under a typed path) are not taken for it.
  std::optional<std::string> answer(const std::set<std::string>& before, const std::string& title,
                                    const std::string& picture,
                                    const std::vector<std::vector<std::string>>& keys) const {
    std::optional<std::string> dialog;
    for (int i = 0; i < 2400 && !dialog; ++i) {
      for (const auto& id : display.shown(shell)) {
        if (before.contains(id)) continue;
        std::string name = display.tool({"/usr/bin/xdotool", "getwindowname", id});
        if (name.ends_with('\n')) name.pop_back();
        if (name == title || name.starts_with(title + " \u2014 ")) dialog = id;
      }
      if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!dialog) return std::nullopt;
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", *dialog});
    display.tool({built(YORV_TEST_X_SHOT), grabs + "/" + picture + ".png", "0", "0", "1280", "900"});
    for (const auto& step : keys) {
      std::vector<std::string> argv{"/usr/bin/xdotool"};
      argv.insert(argv.end(), step.begin(), step.end());
      display.tool(argv);
    }
    for (int i = 0; i < 1200; ++i) {
      if (!display.shown(shell).contains(*dialog)) return dialog;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

// The value of the driver's last "evaluate" step.
std::optional<yorv::Json> lastValue(const std::string& lines) {
  std::optional<yorv::Json> value;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    if (auto parsed = yorv::parseJson(line); parsed && parsed->is_object() && parsed->contains("value"))
      value = (*parsed)["value"];
  return value;
}

}  // namespace

TEST(BackupPageEndToEnd, APersonBacksUpSeesTheBackupPrintsTheRecoveryKeyAndRestoresWithIt) {
  pgtest::requireUnprivileged();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop",
                           "/usr/bin/gnome-keyring-daemon", "/usr/bin/pdftotext"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup --tests";
  World world;
  stageBuiltShell(world);
  // Sources approved before: the window goes straight to the library's pages.
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
  const std::string dest = world.home() + "/Backups";
  fs::create_directories(dest);
  PrivateBus session(world, "session-bus");
  auto keyring = std::make_unique<GnomeKeyring>(world, session.address, "keyring", true);
  XDisplay display(world.root());

  const int devtools = pgtest::freeLoopbackPort();
  ASSERT_GT(devtools, 0);
  auto env = display.x(world.environment(false));
  for (auto& e : env)
    if (e.starts_with("LSAN_OPTIONS=")) e = "LSAN_OPTIONS=detect_leaks=0";  // Qt unloads the platform plugin
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(devtools));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address);
  const std::string log = world.appHome() + "/logs/shell.log";
  RunningShell shell;
  LoggedHelper helper;
  const ShellWithKeyringEnd end{shell, helper, keyring};
  // Started from a folder in the home, as from a checkout: the print panel
  // still starts in the home itself.
  const std::string startedIn = world.home() + "/checkout";
  fs::create_directories(startedIn);
  shell.pid = start({"/usr/bin/env", "-C", startedIn, world.shell()}, env, -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, " helper pid ", 240)) << shellDetails(world);
  EXPECT_TRUE(helper.find(world, log)) << shellDetails(world);
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240)) << shellDetails(world);

  const std::string grabs = grabFolder("backup-page-grabs");
  const PageDesk desk{display, shell.pid, grabs};
  const auto page = [&](const yorv::Json& steps) {
    const Driven driven = drive(world, devtools, steps);
    EXPECT_TRUE(driven.ok) << driven.lines << shellDetails(world);
    return driven;
  };
  // The windows on screen before a click: any other window of the shell's
  // afterwards is the dialog the click brought up, and once that is
  // answered, the next one the action shows.
  std::set<std::string> windows;
  const auto clickOpensDialog = [&](const std::string& action, const std::string& title, const std::string& picture,
                                    const std::vector<std::vector<std::string>>& keys) {
    windows = display.shown(shell.pid);
    if (!page(yorv::Json::array({{{"click", "[data-vesk-library-action=\"" + action + "\"]"}}})).ok) return false;
    return desk.answer(windows, title, picture, keys).has_value();
  };
  const std::vector<std::string> typeInto{"type", "--delay", "20"};
  const auto typing = [&](const std::string& text) {
    auto step = typeInto;
    step.push_back(text);
    return step;
  };

  // The first page links the library page; the window sends it its facts.
  ASSERT_TRUE(page(yorv::Json::array({
                       {{"waitFor", "!!document.querySelector('a[href=\"/library\"]')"}, {"timeout", 120}},
                       {{"click", "a[href=\"/library\"]"}},
                       {{"waitFor", "location.pathname === '/library' && " + textOf("measured-at") + " !== undefined"},
                        {"timeout", 120}},
                       {{"expect", "document.getElementById('outside').hidden"}, {"equals", true}},
                       {{"expect", textOf("backup-dest")}, {"equals", "None chosen yet"}},
                       {{"expect", "document.querySelector('button.primary').getAttribute('data-vesk-library-action')"},
                        {"equals", "backup-folder"}},
                       {{"screenshot", grabs + "/library-page.png"}},
                   }))
                  .ok);
  // The page's script came with the session cookie; without it, neither the
  // page nor its script is given out.
  const std::string webLog = world.appHome() + "/logs/web.log";
  EXPECT_TRUE(waitForText(webLog, "access GET /library.js 200 bearer=none header=none cookie=ok\n", 30))
      << readAll(webLog);
  const std::string loaded = readAll(log);
  const auto portAt = loaded.rfind("webview loaded http://127.0.0.1:");
  ASSERT_NE(portAt, std::string::npos);
  const std::string origin = loaded.substr(portAt + 15, loaded.find('/', portAt + 32) - portAt - 15);
  for (const char* path : {"/library", "/library.js"}) {
    const auto asked = run({"/usr/bin/python3", "-c",
                            "import sys, urllib.request, urllib.error\n"
                            "try:\n  urllib.request.urlopen(sys.argv[1], timeout=10); print(200)\n"
                            "except urllib.error.HTTPError as e: print(e.code)",
                            origin + path},
                           world.environment(false), 30);
    EXPECT_EQ(asked.out, "401\n") << path << " " << origin << asked.err;
  }

  // Choose folder…: the folder typed into the panel; the offer to print the
  // key now is put off (Escape answers its last button, Later).
  ASSERT_TRUE(clickOpensDialog("backup-folder", "Use for Backups", "folder-panel",
                               {{"key", "ctrl+a"}, typing(dest), {"key", "Return"}}))
      << shellDetails(world);
  ASSERT_TRUE(desk.answer(windows, "Ombrel Viraro", "print-offer", {{"key", "Escape"}})) << shellDetails(world);
  ASSERT_TRUE(page(yorv::Json::array({
                       {{"waitFor", resultText("backup-folder") + " === " + quoted("Backups go to " + dest + ".")},
                        {"timeout", 60}},
                       {{"waitFor", textOf("backup-dest") + " === " + quoted(dest)}, {"timeout", 60}},
                       {{"expect", textOf("backup-key")}, {"equals", "Kept in this computer's keyring"}},
                   }))
                  .ok);

  // Back up now: the page says so beside the button, and shows the backup's
  // phase and progress bar in place while it runs (its dump read slowly);
  // it lists the backup once it has ended.
  writeTextFile(world.appHome() + "/run/payload-control.json",
                R"({"library_backup": {"pace": 8, "verbs": ["backup"]}})");
  const std::string listed = "document.querySelector('#backups li[data-backup-id]')";
  const std::string working = quoted("Backing up. This page shows the result when it ends.");
  const Driven backedUp = page(yorv::Json::array({
      {{"click", "[data-vesk-library-action=\"backup-now\"]"}},
      {{"waitFor", resultText("backup-now") + " === " + working}, {"timeout", 60}},
      {{"evaluate", "window.__sameLoad = true"}},
      {{"waitFor", "!document.getElementById('backup-progress').hidden"}, {"timeout", 60}},
      {{"expect", textOf("backup-progress-text") + ".indexOf('Backing up the database') === 0"}, {"equals", true}},
      {{"expect", "document.getElementById('backup-progress-bar').max > 1"}, {"equals", true}},
      {{"expect", "window.__sameLoad === true && " + textOf("backup-running") + " !== undefined"},
       {"equals", true}},
      {{"expect", resultText("backup-now") + " === " + working}, {"equals", true}},
      {{"screenshot", grabs + "/backing-up-progress.png"}},
      {{"waitFor", "!!" + listed + " && " + listed + ".getAttribute('data-backup-id') !== '' && !" +
                       textOf("backup-running")},
       {"timeout", 300}},
      {{"waitFor", resultText("backup-now") + " === " + quoted("Backed up: it is now the latest backup.")},
       {"timeout", 60}},
      {{"screenshot", grabs + "/backup-listed.png"}},
      {{"evaluate", "JSON.stringify({id: " + listed + ".getAttribute('data-backup-id'), ok: " + listed +
                        ".className, text: " + listed + ".textContent})"}},
  }));
  ASSERT_TRUE(backedUp.ok);
  const auto shownBackup = lastValue(backedUp.lines);
  ASSERT_TRUE(shownBackup && shownBackup->is_string()) << backedUp.lines;
  const auto backup = yorv::parseJson(shownBackup->get<std::string>());
  ASSERT_TRUE(backup && backup->is_object()) << backedUp.lines;
  const std::string id = (*backup)["id"].get<std::string>();
  EXPECT_EQ((*backup)["ok"], "ok") << backup->dump();
  // Its folder by name, the backup folder not said again.
  EXPECT_NE((*backup)["text"].get<std::string>().find(id), std::string::npos) << backup->dump();
  EXPECT_EQ((*backup)["text"].get<std::string>().find(dest), std::string::npos) << backup->dump();
  EXPECT_TRUE(fs::is_directory(dest + "/" + id)) << id;

  // "Next backup" is read from the schedule: the same after two more loads.
  yorv::Json again = yorv::Json::array({
      {{"waitFor", textOf("next-backup") + " !== undefined"}, {"timeout", 60}},
      {{"evaluate", "sessionStorage.setItem('veskTestNext', " + textOf("next-backup") + "); true"}},
  });
  for (int i = 0; i < 2; ++i) {
    for (const auto& step : reloaded()) again.push_back(step);
    again.push_back({{"expect", textOf("next-backup") + " === sessionStorage.getItem('veskTestNext')"},
                     {"equals", true}});
  }
  ASSERT_TRUE(page(again).ok);

  // Print the recovery key…: the print panel prints to a file in the home
  // under the app's name, readable by the person only, whose sheet holds the
  // key on one line.
  ASSERT_TRUE(clickOpensDialog("recovery-key", "Print", "print-panel", {{"key", "Return"}})) << shellDetails(world);
  ASSERT_TRUE(page(yorv::Json::array({
                       {{"waitFor", resultText("recovery-key") + " === " +
                                        quoted("The recovery key was saved to " + world.home() +
                                               "/Ombrel Viraro recovery key.pdf.")},
                        {"timeout", 60}},
                   }))
                  .ok);
  std::vector<std::string> pdfs;
  for (const auto& entry : fs::recursive_directory_iterator(world.home()))
    if (entry.path().extension() == ".pdf") pdfs.push_back(entry.path().string());
  const std::string printed = world.home() + "/Ombrel Viraro recovery key.pdf";
  ASSERT_EQ(pdfs, std::vector<std::string>{printed});
  EXPECT_EQ(fs::status(printed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto sheet = run({"/usr/bin/pdftotext", "-layout", printed, "-"}, world.environment(false), 60);
  // The key as the person reads it off the sheet: the line from "VESK1" on,
  // with the blank line after it (not a wrapped rest).
  std::string key;
  std::istringstream lines(sheet.out);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \f");
    if (first == std::string::npos || line.compare(first, 6, "VESK1 ") != 0) continue;
    key = line.substr(first, line.find_last_not_of(' ') + 1 - first);
    std::string next;
    std::getline(lines, next);
    EXPECT_EQ(next.find_first_not_of(" \f"), std::string::npos) << "the key goes on: " << next;
    break;
  }
  ASSERT_TRUE(key.starts_with("VESK1 ")) << sheet.out << sheet.err;
  EXPECT_EQ(key.size(), 82u) << key;
  EXPECT_NE(sheet.out.find("backup recovery key"), std::string::npos) << sheet.out;

  // Restore…: as the printed sheet says, the backup folder picked in the
  // panel and the printed key typed; its newest backup, that one, is restored.
  ASSERT_TRUE(clickOpensDialog("restore", "Restore", "restore-panel",
                               {{"key", "ctrl+a"}, typing(dest), {"key", "Return"}}))
      << shellDetails(world);
  ASSERT_TRUE(desk.answer(windows, "Restore into a new library", "restore-key", {typing(key), {"key", "Return"}}))
      << shellDetails(world);
  ASSERT_TRUE(page(yorv::Json::array({
                       {{"waitFor", textOf("pending-switch") + " !== undefined && " + textOf("pending-switch") +
                                        ".indexOf(" + quoted("backup " + id) + ") >= 0"},
                        {"timeout", 300}},
                       {{"expect", textOf("last-restore") + ".indexOf('Finished') === 0"}, {"equals", true}},
                       // In a person's words: no record's own word, no UTC stamp.
                       {{"expect", "/wrong_key|\\bmanaged\\b|\\bpresent\\b|\\d{4}-\\d\\d-\\d\\dT\\d\\d:/"
                                   ".test(document.body.innerText)"},
                        {"equals", false}},
                       {{"expect", "document.querySelector('button.primary').getAttribute('data-vesk-library-action')"},
                        {"equals", "switch"}},
                       {{"screenshot", grabs + "/restored.png"}},
                   }))
                  .ok);

  // The key went from the page's dialog to the helper and nowhere else.
  EXPECT_EQ(readAll(log).find(key), std::string::npos);
  EXPECT_EQ(readAll(world.helperLog()).find(key), std::string::npos);
}
