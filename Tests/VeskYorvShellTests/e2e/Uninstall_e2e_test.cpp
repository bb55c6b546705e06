// The built VeskYorvShell's removal modes against the real helper, started
// the way the service manager starts it, with the session's secret service;
// and without any of them, as in a container or for a copy never opened.
#include "HelperProcess.hpp"
#include "OtherUser.hpp"
#include "e2e/ShellProcess.hpp"
#include "support/ShellScratch.hpp"

#include "uninstall/Uninstall.hpp"

#include "SecretStore.hpp"
#include "YorvLibraryConfig.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <csignal>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace e2e;
using shelltest::lines;

namespace {

// Each test has a bundle ID of its own: the tests share one keyring and may
// run at the same time, and an uninstall clears its bundle's provider items.
const std::string kBundleID = "net.ombrel.vesk.yorv.uninstalling";
const std::string kKeptBundleID = "net.ombrel.vesk.yorv.uninstalling-kept";
const std::string kProviders = kKeptBundleID + ".providers";

// A world whose shell slot holds the built shell, and its helper on a socket
// the test holds. Once the helper has exited the socket goes too: nothing
// starts the helper again, as after an uninstall.
struct UninstallWorld {
  explicit UninstallWorld(const std::string& bundleID = kBundleID) : world(bundleID) {
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      extra.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  }
  ~UninstallWorld() { stopWatching(); }

  std::vector<std::string> env(bool underManager) const {
    auto e = world.environment(underManager);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Starts the helper; what it wrote to standard error when it did not come up.
  std::optional<std::string> startHelper() {
    if (auto failed = helper.start(world, {.environment = extra})) return failed;
    watcher = std::thread([this] {
      while (!stop) {
        int status = 0;
        if (::waitpid(helper.pid, &status, WNOHANG) == helper.pid) {
          exited = true;
          helper.pid = -1;
          helper.closeSocket();
          ::unlink(world.socketPath().c_str());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return std::nullopt;
  }
  void stopWatching() {
    stop = true;
    if (watcher.joinable()) watcher.join();
  }

  Finished shell(std::vector<std::string> args) {
    args.insert(args.begin(), world.shell());
    return run(args, env(false), 300);
  }

  World world;
  std::vector<std::string> extra;
  // Declared after the world: it ends before the world's folder goes.
  RunningHelper helper;
  std::thread watcher;
  std::atomic<bool> stop{false}, exited{false};
};

bool hasLine(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }
bool hasLineStarting(const std::string& text, const std::string& start) {
  for (const auto& l : lines(text))
    if (l.starts_with(start)) return true;
  return false;
}

std::string afterWord(const std::string& line, const std::string& word) {
  auto at = line.find(word + " ");
  if (at == std::string::npos) return "";
  auto from = at + word.size() + 1;
  return line.substr(from, line.find(' ', from) - from);
}

// The first line of what the command printed on standard error. At exit,
// GLib now and then adds a warning of its own after it ("Trying to construct
// an instance of an invalid type"), as Qt's D-Bus layer may.
std::string firstLine(const std::string& err) { return err.substr(0, err.find('\n') + 1); }

}  // namespace

TEST(UninstallEndToEnd, KeepingTheAppRemovesTheKeyStopsTheHelperAndItsCommandRemovesTheLibrary) {
  UninstallWorld u(kKeptBundleID);
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store) << "run inside scripts/with-secret-service";
  store->remove(kProviders, "openai.embeddings");
  ASSERT_EQ(store->add(kProviders, "openai.embeddings", "OpenAI", "sk-test-0123456789abcdef"), 0);
  ASSERT_EQ(u.startHelper(), std::nullopt);

  auto refused = u.shell({"--uninstall"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  const std::string c = "    \"" + u.world.bundle() + "/Contents/MacOS/VeskYorvShell\" ";
  EXPECT_TRUE(hasLine(refused.out, c + "--uninstall --export <directory>")) << refused.out;
  EXPECT_TRUE(hasLine(refused.out, c + "--uninstall --skip-export")) << refused.out;
  EXPECT_EQ(firstLine(refused.err), "REFUSED: no export taken and none declined \u2014 nothing was removed\n");

  auto kept = u.shell({"--uninstall", "--skip-export", "--keep-app"});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  // No final line; Qt's D-Bus layer may print its own warnings there.
  for (const char* prefix : {"REFUSED: ", "STOPPED PART-WAY: ", "INCOMPLETE: "})
    EXPECT_EQ(kept.err.find(prefix), std::string::npos) << kept.err;
  EXPECT_TRUE(hasLine(kept.out, "openai key   removed")) << kept.out;
  // The keyring holds no region item: none is named.
  EXPECT_EQ(kept.out.find("openai.region"), std::string::npos) << kept.out;
  EXPECT_TRUE(hasLineStarting(kept.out, "runtime      runtime held and the helper exited (")) << kept.out;
  EXPECT_TRUE(hasLineStarting(kept.out, "background   ")) << kept.out;
  EXPECT_TRUE(hasLine(kept.out, "app          kept (--keep-app)"));
  auto l = lines(kept.out);
  ASSERT_GE(l.size(), 3u);
  const std::string first = l[l.size() - 3], second = l[l.size() - 2], third = l[l.size() - 1];
  EXPECT_EQ(first, "    '" + u.world.shell() + "' --remove-library \\");
  EXPECT_TRUE(second.starts_with("        --path ")) << second;
  EXPECT_TRUE(third.starts_with("        --confirm-bytes ") && third.ends_with(" --skip-export")) << third;
  EXPECT_EQ(store->copyData(kProviders, "openai.embeddings").error(), platform::SecretStatusCode::itemNotFound);
  for (int i = 0; i < 1000 && !u.exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(u.exited);
  EXPECT_FALSE(std::filesystem::exists(u.world.appHome() + "/logs/shell.log"));
  EXPECT_TRUE(std::filesystem::exists(u.world.bundle()));

  // The printed command.
  const std::string root = afterWord(second, "--path");
  ASSERT_EQ(afterWord(second, "--typed"), root);
  std::vector<std::string> removal{"--remove-library", "--path",         root, "--typed", root, "--confirm-bytes",
                                   afterWord(third, "--confirm-bytes"), "--skip-export"};
  // A live server named by the library's postmaster.pid: nothing is deleted.
  std::filesystem::create_directories(root + "/db");
  {
    std::ofstream(root + "/db/postmaster.pid") << ::getpid() << "\n" << root << "/db\n1796944298\n";
  }
  auto live = u.shell(removal);
  EXPECT_EQ(live.status, 2) << live.out << live.err;
  EXPECT_EQ(firstLine(live.err),
            "REFUSED: the library's services could not be confirmed stopped, so nothing was removed: " + root +
                "/db/postmaster.pid names the live process " + std::to_string(::getpid()) + "\n")
      << live.err;
  EXPECT_TRUE(std::filesystem::exists(root + "/logs/helper.log"));
  std::filesystem::remove(root + "/db/postmaster.pid");
  std::error_code ec;
  std::filesystem::remove(root + "/db", ec);  // made for the case above; the size confirmed was taken without it

  auto removed = u.shell(removal);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(hasLine(removed.out, "removed      " + root)) << removed.out;
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(UninstallEndToEnd, AnUninstallThatDeclinesTheExportRemovesTheBundleAndKeepsTheLibrary) {
  UninstallWorld u;
  ASSERT_EQ(u.startHelper(), std::nullopt);
  auto done = u.shell({"--uninstall", "--skip-export"});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "removed      " + u.world.bundle())) << done.out;
  EXPECT_FALSE(std::filesystem::exists(u.world.bundle()));
  EXPECT_TRUE(std::filesystem::exists(u.world.appHome() + "/logs/helper.log"));
  EXPECT_TRUE(hasLine(done.out, "This app is gone, so the command that removes the library is gone with it."));
}

namespace {

// A copy of the world's bundle (its Info.plist, the built shell and the
// helper) at `bundle`, as an install or a person's move would put it.
void copyBundle(const World& world, const std::string& bundle) {
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(world.bundle() + "/Contents/Info.plist", bundle + "/Contents/Info.plist");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", bundle + "/Contents/MacOS/VeskYorvShell", "");
  detail::copyWithTail(world.helper(), bundle + "/Contents/MacOS/vesk-yorv-helper", "");
}

// The world's environment without a session bus: no user service manager
// answers, as in a container, under su or from cron.
std::vector<std::string> withoutBus(const World& world, const std::string& home = "") {
  auto env = world.environment(false);
  if (!home.empty())
    for (auto& e : env)
      if (e.starts_with("HOME=")) e = "HOME=" + home;
  return env;
}

bool printsPathsRewritten(const std::string& out) { return out.find("a folder of its own") != std::string::npos; }

}  // namespace

TEST(UninstallEndToEnd, AnExportNeverWritesThroughALinkPlantedAtItsFolderName) {
  UninstallWorld u;
  // A folder others may write to, and links at every export name of the
  // next minutes, all leading to another person's folder.
  const std::string shared = u.world.root() + "/shared", victim = u.world.root() + "/victim";
  fs::create_directories(shared);
  fs::create_directories(victim);
  ::chmod(shared.c_str(), 01777);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (std::int64_t t = now - 5; t < now + 600; ++t)
    fs::create_directory_symlink(victim, shared + "/vesk-yorv-export-" + shell::Uninstall::stamp(t));
  fs::create_directories(u.world.appHome());
  std::ofstream(u.world.appHome() + "/library.db") << "the library";
  ASSERT_EQ(u.startHelper(), std::nullopt);

  auto exported = u.shell({"--export-library", shared});
  EXPECT_EQ(exported.status, 2) << exported.out << exported.err;
  EXPECT_TRUE(firstLine(exported.err).starts_with("REFUSED: copying " + u.world.appHome() + " to " + shared +
                                                  "/vesk-yorv-export-"))
      << exported.err;
  EXPECT_NE(firstLine(exported.err).find(": File exists\n"), std::string::npos) << exported.err;
  EXPECT_TRUE(fs::is_empty(victim));
}

TEST(UninstallEndToEnd, TheRemovalRefusesALibraryRecordedAtTheSshFolder) {
  World world;
  const std::string ssh = world.home() + "/.ssh";
  fs::create_directories(ssh);
  std::ofstream(ssh + "/id_ed25519") << "a private key";
  fs::create_directories(world.appHome());
  yorv::YorvLibraryConfig config;
  config.managedRoot = ssh;
  config.recordedAt = "2026-12-12T22:51:38Z";
  std::ofstream(world.appHome() + "/library.json") << yorv::YorvCoder::encode(config);
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");

  // The size the removal measures, then the removal confirmed with it.
  auto removal = [&](const std::string& bytes) {
    return run({world.shell(), "--remove-library", "--path", ssh, "--typed", ssh, "--confirm-bytes", bytes,
                "--skip-export"},
               withoutBus(world), 120);
  };
  auto first = removal("0");
  std::string measured;
  for (const auto& l : lines(first.out))
    if (l.starts_with("measured     ")) measured = afterWord(l, "measured    ");
  ASSERT_FALSE(measured.empty()) << first.out << first.err;
  auto confirmed = removal(measured);
  EXPECT_EQ(confirmed.status, 2) << confirmed.out << confirmed.err;
  EXPECT_EQ(firstLine(confirmed.err), "REFUSED: " + ssh + " is " + ssh + " or contains it \u2014 refusing.\n");
  EXPECT_EQ(readAll(ssh + "/id_ed25519"), "a private key");
}

TEST(UninstallEndToEnd, ABundleUnderAnApplicationsFolderIsPrintedByItsRealPath) {
  World world;
  const std::string bundle = world.root() + "/Applications/Ombrel Viraro.app";
  copyBundle(world, bundle);
  auto refused = run({bundle + "/Contents/MacOS/VeskYorvShell", "--uninstall"}, withoutBus(world), 120);
  EXPECT_EQ(refused.status, 2) << refused.err;
  const std::string c = "    \"" + bundle + "/Contents/MacOS/VeskYorvShell\" ";
  EXPECT_TRUE(hasLine(refused.out, "app          " + bundle)) << refused.out;
  EXPECT_TRUE(hasLine(refused.out, c + "--uninstall --export <directory>")) << refused.out;
  EXPECT_TRUE(hasLine(refused.out, c + "--uninstall --skip-export")) << refused.out;
  EXPECT_FALSE(printsPathsRewritten(refused.out)) << refused.out;
}

TEST(UninstallEndToEnd, WithoutAServiceManagerTheUnitsThisCopyWroteGoWithIt) {
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  const std::string units = world.home() + "/.config/systemd/user";
  const std::string label = world.bundleID() + ".helper";
  // The units and links a registration under a service manager left.
  auto plant = [&] {
    fs::create_directories(units + "/default.target.wants");
    fs::create_directories(units + "/sockets.target.wants");
    std::ofstream(units + "/" + label + ".service") << "[Service]\nExecStart=\"" << world.helper() << "\"\n";
    std::ofstream(units + "/" + label + ".socket") << "[Socket]\nListenStream=%t/" << label << "\n";
    fs::create_symlink(units + "/" + label + ".service", units + "/default.target.wants/" + label + ".service");
    fs::create_symlink(units + "/" + label + ".socket", units + "/sockets.target.wants/" + label + ".socket");
  };
  const std::vector<std::string> planted = {
      units + "/default.target.wants/" + label + ".service", units + "/sockets.target.wants/" + label + ".socket",
      units + "/" + label + ".socket", units + "/" + label + ".service"};
  // Another program's unit stays.
  fs::create_directories(units);
  std::ofstream(units + "/other.service") << "[Service]\nExecStart=/bin/true\n";

  plant();
  auto unregistered = run({world.shell(), "--unregister"}, withoutBus(world), 120);
  EXPECT_EQ(unregistered.status, 0) << unregistered.out << unregistered.err;
  for (const auto& p : planted) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_TRUE(hasLine(unregistered.out, "registration: no user service manager answers; removed " + p))
        << unregistered.out;
  }
  EXPECT_TRUE(hasLine(unregistered.out, "registration: not found -> not found")) << unregistered.out;

  plant();
  auto done = run({world.shell(), "--uninstall", "--skip-export"}, withoutBus(world), 300);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  for (const auto& p : planted) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_TRUE(hasLine(done.out, "background   no user service manager answers; removed " + p)) << done.out;
  }
  EXPECT_TRUE(hasLine(done.out, "background   not found -> missing")) << done.out;
  EXPECT_FALSE(fs::exists(world.bundle()));
  EXPECT_TRUE(fs::exists(units + "/other.service"));
}

TEST(UninstallEndToEnd, TheKeptAppsRemovalCommandNamesTheAppAndTheLibraryByTheirRealPaths) {
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  // The home is reached through a link, as with /home -> /var/home.
  const std::string linked = world.root() + "/linked-home";
  fs::create_directory_symlink(world.home(), linked);
  const std::string root = world.appHome();  // the real path
  fs::create_directories(root + "/data");
  std::ofstream(root + "/data/library.db") << std::string(10000, 'x');

  auto kept = run({world.shell(), "--uninstall", "--skip-export", "--keep-app"}, withoutBus(world, linked), 300);
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_TRUE(hasLine(kept.out, "library      " + linked + "/.local/share/" + world.bundleID() +
                                    "  (from this app's data root (no library.json yet))"))
      << kept.out;
  auto l = lines(kept.out);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[l.size() - 3], "    '" + world.shell() + "' --remove-library \\");
  EXPECT_EQ(l[l.size() - 2], "        --path " + root + " --typed " + root + " \\");
  const std::string bytes = afterWord(l[l.size() - 1], "--confirm-bytes");
  ASSERT_FALSE(bytes.empty()) << l.back();
  EXPECT_EQ(kept.out.find("<app>"), std::string::npos) << kept.out;
  EXPECT_EQ(kept.out.find("configuration at ,"), std::string::npos) << kept.out;

  // The printed command, run as printed, removes the library.
  auto removed = run({world.shell(), "--remove-library", "--path", root, "--typed", root, "--confirm-bytes", bytes,
                      "--skip-export"},
                     withoutBus(world, linked), 120);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(root));
}

TEST(UninstallEndToEnd, ACopyThatNeverRanIsRemovedWithWhatItsInstallPutBesideIt) {
  World world;
  // An installed copy, as `cmake --install` lays it out, that was never
  // opened: no app home, no keyring files, no units.
  const std::string prefix = world.root() + "/prefix";
  const std::string bundle = prefix + "/lib/Ombrel Viraro.app";
  const std::string program = bundle + "/Contents/MacOS/VeskYorvShell";
  copyBundle(world, bundle);
  const std::string entry = prefix + "/share/applications/" + world.bundleID() + ".desktop";
  const std::string link = prefix + "/bin/VeskYorvShell";
  fs::create_directories(prefix + "/share/applications");
  fs::create_directories(prefix + "/bin");
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Ombrel Viraro\nExec=env __CFBundleIdentifier="
                       << world.bundleID() << " \"" << program << "\"\nTerminal=false\n";
  fs::create_symlink("../lib/Ombrel Viraro.app/Contents/MacOS/VeskYorvShell", link);
  // Another entry and another link stay.
  std::ofstream(prefix + "/share/applications/other.desktop") << "[Desktop Entry]\nExec=other\n";
  fs::create_symlink("../lib/Other.app/Contents/MacOS/VeskYorvShell", prefix + "/bin/other");

  auto done = run({program, "--uninstall", "--skip-export"}, withoutBus(world), 300);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  for (const char* prefixWord : {"REFUSED: ", "STOPPED PART-WAY: ", "INCOMPLETE: "})
    EXPECT_EQ(done.err.find(prefixWord), std::string::npos) << done.err;
  EXPECT_FALSE(hasLineStarting(done.out, "    rm ")) << done.out;
  EXPECT_TRUE(hasLine(done.out, "library      none: there is nothing at " + world.appHome() +
                                    ", so nothing is left to remove"))
      << done.out;
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(hasLine(done.out, "removed      " + link)) << done.out;
  EXPECT_TRUE(hasLine(done.out, "removed      " + entry)) << done.out;
  EXPECT_TRUE(fs::exists(prefix + "/share/applications/other.desktop"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(prefix + "/bin/other")));
}

namespace {

// Every path below `root`, links not followed.
std::set<std::string> everythingBelow(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    out.insert(it->path().string());
  return out;
}

// Whether the report names `path` or a folder holding it, as a whole path.
bool namedIn(const std::string& report, std::string path) {
  for (;;) {
    for (const char* after : {"\n", "  (", " "})
      if (report.find(" " + path + after) != std::string::npos) return true;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    path.resize(slash);
  }
}

}  // namespace

// The app opened once on a fresh home (its window, its page engine, its
// helper), then quit and removed: afterwards everything it made in the home
// outside the library is gone or named by the report, and its own folders
// (the page engine's, the windows' places) are gone.
TEST(UninstallEndToEnd, AfterTheAppRanAndWasRemovedNothingItMadeOutsideTheLibraryIsLeftUnnamed) {
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  const auto before = everythingBelow(world.home());
  const std::string log = world.appHome() + "/logs/shell.log";
  LoggedHelper helper;
  pid_t shell = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell.out",
                      world.root() + "/shell.err");
  ASSERT_GT(shell, 0);
  const std::string web = world.home() + "/.local/share/" + world.bundleID() + ".web";
  bool opened = waitForText(log, "window shown (", 120) && waitForText(log, " helper pid ", 120) &&
                helper.find(world, log);
  // The page engine has made its folder once the window's page is in.
  for (int i = 0; i < 2400 && opened && !fs::exists(web + "/storage"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  opened = opened && fs::exists(web + "/storage");
  ::kill(shell, SIGTERM);
  EXPECT_EQ(waitFor(shell, 90), 0) << shellDiagnostics(world, log);
  for (const auto& left : helper.endWhatIsLeft(60)) ADD_FAILURE() << left;
  ASSERT_TRUE(opened) << shellDiagnostics(world, log);
  const std::string places = world.home() + "/.config/" + world.bundleID();
  ASSERT_TRUE(fs::exists(web)) << "the page engine kept nothing";

  auto done = run({world.shell(), "--uninstall", "--skip-export"}, world.environment(false), 300);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_FALSE(fs::exists(web));
  EXPECT_FALSE(fs::exists(places));
  EXPECT_TRUE(hasLine(done.out, "removed      " + web + "  (the page engine's storage and cache)")) << done.out;
  // The desktop's base folders, which every program shares, are made as the
  // parents of the app's own; what is in them is judged path by path.
  const std::set<std::string> shared{world.home() + "/.cache", world.home() + "/.config", world.home() + "/.local",
                                     world.home() + "/.local/share"};
  std::vector<std::string> unnamed;
  for (const auto& path : everythingBelow(world.home()))
    if (!before.contains(path) && !shared.contains(path) && !shell::Uninstall::relativePath(path, world.appHome()) &&
        !namedIn(done.out, path))
      unnamed.push_back(path);
  EXPECT_EQ(unnamed, std::vector<std::string>()) << done.out;
  EXPECT_TRUE(fs::exists(world.appHome() + "/logs/shell.log")) << "the library stays";
}

namespace {

// A backup folder chosen inside the app's configuration folder, as the
// helper records it, with one backup in it, and a note of the person's
// beside the windows' places.
struct BackupInConfig {
  explicit BackupInConfig(const World& world)
      : folder(world.home() + "/.config/" + world.bundleID()), backups(folder + "/backups") {
    fs::create_directories(backups + "/20261217T010000Z");
    std::ofstream(backups + "/.vesk-backup-dest") << "{}";
    std::ofstream(backups + "/20261217T010000Z/library.enc") << "sealed";
    std::ofstream(folder + "/window.ini") << "[General]\n";
    std::ofstream(folder + "/notes.txt") << "mine";
    fs::create_directories(world.appHome());
    std::ofstream(world.appHome() + "/backup.json")
        << "{\"chosen_at\":\"2026-12-17T00:00:00Z\",\"dest\":\"" << backups << "\"}";
  }
  std::string folder, backups;
};

}  // namespace

// The person's backups in the app's configuration folder keep that folder
// whole, with a file of theirs and what the app wrote there: the report
// names it as the folder holding the backup folder.
TEST(UninstallEndToEnd, WhatIsThePersonsInTheAppsConfigurationFolderStaysAndIsNamed) {
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  BackupInConfig planted(world);

  auto done = run({world.shell(), "--uninstall", "--skip-export"}, withoutBus(world), 300);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "kept         " + planted.folder + "  (the windows' places; it holds your backup "
                                "folder " + planted.backups + ")"))
      << done.out;
  EXPECT_FALSE(fs::exists(world.bundle()));
  EXPECT_TRUE(fs::exists(planted.backups + "/20261217T010000Z/library.enc"));
  EXPECT_TRUE(fs::exists(planted.folder + "/notes.txt"));
  EXPECT_TRUE(fs::exists(planted.folder + "/window.ini"));
  // With no keyring to look in, that is said once, and no item is named
  // as kept or removed that no one saw.
  std::size_t said = 0;
  for (std::size_t at = 0; (at = done.out.find("could not look in your keyring", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 1u) << done.out;
  EXPECT_FALSE(hasLineStarting(done.out, "openai region kept")) << done.out;
  EXPECT_FALSE(hasLineStarting(done.out, "backup key   kept")) << done.out;
}

// XDG_CACHE_HOME names a folder in a shared sticky folder that another user
// made a link to the person's ~/.local/share before the uninstall: the way
// to the cache folder goes through that link, so the app home it leads to
// stays, and the report says that folder was not looked at.
TEST(UninstallEndToEnd, AnotherUsersLinkAboveTheCacheFolderLeadsNothingAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root to make; not covered in this run";
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  const std::string shared = world.root() + "/shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string cache = shared + "/cache";
  fs::create_directories(world.appHome() + "/logs");
  std::ofstream(world.appHome() + "/logs/shell.log") << "earlier runs\n";
  std::ofstream(world.appHome() + "/sources.json") << "{}";
  fs::create_directories(world.home() + "/.cache/" + world.bundleID() + "/tmp");
  fs::create_symlink(world.home() + "/.local/share", cache);
  ASSERT_EQ(::lchown(cache.c_str(), testsupport::OtherUser::nobody, testsupport::OtherUser::nobody), 0);

  auto env = withoutBus(world);
  env.push_back("XDG_CACHE_HOME=" + cache);
  auto done = run({world.shell(), "--uninstall", "--skip-export"}, env, 300);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(fs::exists(world.appHome() + "/logs/shell.log"));
  EXPECT_TRUE(fs::exists(world.appHome() + "/sources.json"));
  EXPECT_TRUE(hasLine(done.out, "not checked  " + cache + "/" + world.bundleID() +
                                    "  (the app's private temporary files; the way to it goes through a link of "
                                    "another user's, so this app did not look there)"))
      << done.out;
}

// The app closed and no user service manager to start its helper: nothing
// answers on the helper's socket. The report says so once, then names each
// client once, with what the keyring holds of its credential.
TEST(UninstallEndToEnd, WithNoHelperToReachTheReportSaysSoOnceAndNamesEachClientOnce) {
  const std::string bundleID = "net.ombrel.vesk.yorv.uninstalling-unreached";
  const std::string mcp = bundleID + ".mcp.providers";
  UninstallWorld u(bundleID);
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store) << "run inside scripts/with-secret-service";
  for (const char* account : {"claude-code", "codex", "wiki"}) store->remove(mcp, account);
  // Codex's credential outlived the app; the others were never stored.
  ASSERT_EQ(store->add(mcp, "codex", "Codex", "mcp-test-credential"), 0);
  std::ofstream(u.world.home() + "/.claude.json") << "{\"mcpServers\":{}}\n";

  auto done = u.shell({"--uninstall", "--skip-export"});
  store->remove(mcp, "codex");
  ASSERT_EQ(done.status, 0) << done.out << done.err;

  const std::string reached = "The helper could not be reached";
  const auto at = done.out.find(reached);
  ASSERT_NE(at, std::string::npos) << done.out;
  EXPECT_EQ(done.out.find(reached, at + 1), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("cannot reach the helper"), std::string::npos) << done.out;
  EXPECT_TRUE(hasLine(done.out, "Reason: Cannot reach the helper on its socket; no user service manager runs, and "
                                "this app starts the helper itself."))
      << done.out;

  const std::map<std::string, std::string> said = {
      {"claude-code", "Nothing in " + u.world.home() +
                          "/.claude.json invokes this app's launcher, so it was left exactly as it was. Its "
                          "credential is not in the keyring."},
      {"codex", "Nothing in " + u.world.home() +
                    "/.codex/config.toml invokes this app's launcher, so it was left exactly as it was. Its "
                    "credential is still in the keyring; take it out with: secret-tool clear service " +
                    mcp + " account codex"},
      // Never turned on: nothing is said to have failed to turn it off.
      {"wiki", "off (its credential is not in the keyring)"}};
  std::size_t named = 0;
  for (const auto& l : lines(done.out)) {
    for (const auto& [client, words] : said)
      if (l.starts_with("mcp          " + client + ":")) {
        ++named;
        EXPECT_EQ(l, "mcp          " + client + ": " + words);
      }
    // Each display name appears once at most: no paragraph per client.
    for (const char* name : {"Claude Code", "Codex's"}) EXPECT_EQ(l.find(name), std::string::npos) << l;
  }
  EXPECT_EQ(named, said.size()) << done.out;
  EXPECT_EQ(done.out.find("Ombrel Viraro could not check"), std::string::npos) << done.out;
  EXPECT_TRUE(hasLine(done.out, "runtime      not checked: the helper could not be reached.")) << done.out;
  EXPECT_LE(lines(done.out).size(), 22u) << done.out;
  EXPECT_FALSE(fs::exists(u.world.bundle()));
}

// Without a session bus no keyring answers either: each credential is named
// once as not checked, with the command that takes it out.
TEST(UninstallEndToEnd, WithNoHelperAndNoKeyringEachCredentialIsNamedOnceAsNotChecked) {
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  auto done = run({world.shell(), "--uninstall", "--skip-export"}, withoutBus(world), 300);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const std::string reached = "The helper could not be reached";
  const auto at = done.out.find(reached);
  ASSERT_NE(at, std::string::npos) << done.out;
  EXPECT_EQ(done.out.find(reached, at + 1), std::string::npos) << done.out;
  const std::string mcp = world.bundleID() + ".mcp.providers";
  for (const char* client : {"claude-code", "codex", "wiki"}) {
    const std::string tail = "Whether its credential is in the keyring could not be checked (no keyring answers); "
                             "take it out with: secret-tool clear service " +
                             mcp + " account " + client;
    std::size_t named = 0;
    for (const auto& l : lines(done.out))
      if (l.starts_with("mcp          " + std::string(client) + ":")) {
        ++named;
        EXPECT_TRUE(l.ends_with(tail)) << l;
      }
    EXPECT_EQ(named, 1u) << done.out;
    EXPECT_EQ(done.out.find("account " + std::string(client)), done.out.rfind("account " + std::string(client)))
        << done.out;
  }
  EXPECT_EQ(done.out.find("cannot reach the helper"), std::string::npos) << done.out;
  EXPECT_FALSE(fs::exists(world.bundle()));
}
