// A whole update cycle against a real HTTP server on loopback, a key made
// here, the fake helper for the hold and a bundle in a scratch folder.
#include "updates/UpdateEngine.hpp"

#include "product/ShellBuild.hpp"

#include "support/FakeHelper.hpp"
#include "../../PlatformTests/support/Ed25519Key.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"
#include "../../PlatformTests/support/TarGz.hpp"

#include "Crypto.hpp"
#include "FileTree.hpp"

#include "ArchiveExtract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace shell;
using testsupport::TarEntry;
namespace fs = std::filesystem;

namespace {

const char* productID = "net.ombrel.vesk.yorv";
// The reply that grants the hold. In the default script of EngineWorld it answers the first
// request of a cycle, prepare.update, and the step after it ends the helper on the second,
// shutdown.
const char* held = R"({"ok": true, "phase": "held-for-update"})";

// The short version is "1." followed by the build, the same form publish() gives a feed item, so
// build "6" reads as version 1.6 in both places. Both arguments are pasted in as they are and must
// hold no XML special characters.
std::string plist(const std::string& id, const std::string& build) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + id + "</string>\n"
         "  <key>CFBundleVersion</key>\n  <string>" + build + "</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>1." + build + "</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>VeskYorvShell</string>\n</dict>\n</plist>\n";
}

// Binary mode keeps the bytes exact, since the result is signed, served and hashed. A file that
// can't be opened reads as an empty string, so a missing file shows up as a failed comparison.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below `root` with its type, mode and contents or link target.
std::string treeDigest(const std::string& root) {
  // One line is built for each path, and the digest is taken over all of them. Two equal digests
  // therefore mean that no path was added, removed, retyped, given another mode or changed in
  // content.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    // The lstat below describes a link itself and does not follow it, so links whose targets don't
    // exist on the test machine are recorded as well. The zeroed struct gives mode 0 if the call
    // fails.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // Paths are taken relative to the root, so the digest doesn't depend on where the scratch
    // folder lies. st_mode carries the file type as well as the permission bits.
    std::string line = fs::relative(it->path(), root).string() + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) line += fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) line += platform::sha256Hex(readAll(p));
    lines.push_back(line);
  }
  // The order in which a directory is walked is unspecified, so without sorting the same tree
  // could give two different digests.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return platform::sha256Hex(all);
}

// Lists direct children only, hidden ones included, so a leftover staging folder beside the bundle
// is noticed even if its name starts with a dot.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Folders come before what they hold. The one link is relative and stays inside the bundle: from
// Contents/Resources, "../MacOS/VeskYorvShell" leads to Contents/MacOS. There are no pgsql or
// runtime links here, so finding those after an update shows that they were carried over from the
// installed bundle.
std::vector<TarEntry> newBundle(const std::string& id = productID, const std::string& build = "6") {
  return {TarEntry::folder("Ombrel Viraro.app/"), TarEntry::folder("Ombrel Viraro.app/Contents"),
          TarEntry::file("Ombrel Viraro.app/Contents/Info.plist", plist(id, build)),
          TarEntry::folder("Ombrel Viraro.app/Contents/MacOS"),
          TarEntry::file("Ombrel Viraro.app/Contents/MacOS/VeskYorvShell", "#!/bin/sh\necho new build\n", 0755),
          TarEntry::folder("Ombrel Viraro.app/Contents/Resources"),
          TarEntry::link("Ombrel Viraro.app/Contents/Resources/shell", "../MacOS/VeskYorvShell")};
}

// The installed bundle (build 5) with this machine's links, a loopback feed
// and the fake helper.
struct EngineWorld {
  // The script lists the fake helper's answers in order, one step for each request. A test that
  // wants a refusal passes its own list.
  explicit EngineWorld(const std::string& helperScript = std::string("[") + held + R"(, {"exit": true}])")
      : fake(helperScript), client(HelperClient::noManager, fake.target()) {
    apps = fake.home().home() + "/apps";
    bundle = apps + "/Ombrel Viraro.app";
    tmp = fake.home().home() + "/private-tmp";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources/pgsql/bin");
    fs::create_directories(bundle + "/Contents/Resources/pgsql/lib");
    fs::create_directories(bundle + "/Contents/Resources/runtime/bin");
    // The mode of a newly created folder depends on the umask, so the chmod that follows makes it
    // private to its owner in every environment.
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 0700);
    std::ofstream(bundle + "/Contents/Info.plist") << plist(productID, "5");
    // Plain marker text that tells the old bundle from the new one after a swap.
    std::ofstream(bundle + "/Contents/MacOS/VeskYorvShell") << "old build";
    // A link can be made without its target existing, and the tests compare only the link text, so
    // PostgreSQL and Python need not be installed at these places.
    fs::create_symlink("/usr/lib/postgresql/15/bin/postgres", bundle + "/Contents/Resources/pgsql/bin/postgres");
    fs::create_symlink("/usr/lib/postgresql/15/lib", bundle + "/Contents/Resources/pgsql/lib/postgresql");
    fs::create_symlink("/usr/bin/python3", bundle + "/Contents/Resources/runtime/bin/python3");
    // Each world starts with a valid build 6 on offer and with its bytes in `archive`. The refusal
    // rows then spoil one thing at a time.
    serve(newBundle());
  }

  // Serves `entries` as the archive of a feed item (build 6 unless changed).
  void serve(const std::vector<TarEntry>& entries, const std::string& build = "6") {
    // The archive goes through a file because writeTarGz writes to a path. It is read back and
    // removed, so the bytes signed are the bytes served and no stray file stays in the home
    // folder. `build` goes into the feed alone: serve(newBundle(), "4") offers build 4 while the
    // plist inside still says 6.
    const std::string path = fake.home().home() + "/archive.tar.gz";
    testsupport::writeTarGz(path, entries);
    archive = readAll(path);
    fs::remove(path);
    publish(archive, build, archive.size(), key.sign(archive));
  }
  // Length and signature are passed separately from the body, so a test can make one of them
  // disagree with the rest. Calling it again has to replace both routes, as the constructor has
  // already published a good item by the time a row does so.
  void publish(const std::string& body, const std::string& build, std::size_t length, const std::string& signature) {
    server.route("/a.tar.gz", 200, body);
    server.route("/feed.json", 200,
                 R"({"items":[{"version":"1.)" + build + R"(","build":")" + build + R"(","url":")" + server.baseURL() +
                     R"(/a.tar.gz","length":)" + std::to_string(length) + R"(,"ed25519":")" +
                     platform::base64(signature) + R"("}]})");
  }

  // Runs one cycle on the calling thread, with a fresh delegate and engine each time but with the
  // world's client, seam and executor. What the engine and delegate report through their ports is
  // collected in the vectors below, so a test can check it after the return.
  UpdateEngine::Outcome cycle() {
    YorvUpdaterDelegate::Ports d = YorvUpdaterDelegate::standardPorts(client, seam);
    d.background = background;
    d.announce = [this](const std::string& v) { announced.push_back(v); };
    d.standardError = [this](const std::string& t) { stderrText += t; };
    d.presentAlert = nullptr;
    YorvUpdaterDelegate delegate(d);
    UpdateEngine::Ports p;
    // The test has no main loop to hand tasks to, so each one runs in place before the call
    // returns.
    p.onMain = [](const Task& t) { t(); };
    p.confirm = [this](const UpdateFeed::Item& item) {
      confirmed.push_back(item.build);
      return true;
    };
    // The helper has exited at the hold; by the time the swap fails the
    // service manager would have it back for the next connection.
    if (swapFails)
      p.swap = [this](const std::string&, const std::string&) {
        fake.restart();
        // A text stands for failure and nullopt for success, as with the real swapBundles. The
        // text comes back at the end of the outcome's message.
        return std::optional<std::string>("injected");
      };
    p.relaunch = [this](const std::string& path) { relaunched.push_back(path); };
    // The current build "5" matches the plist the constructor wrote, and the public key belongs to
    // the pair that serve() signs with.
    UpdateEngine engine({bundle, productID, "5", server.baseURL() + "/feed.json", platform::base64(key.publicKey()), tmp},
                        p);
    auto outcome = engine.runCycle(delegate, true);
    // Work given to this executor waits until it is run here. Without this call a test would look
    // at requests and logs before that work had happened.
    background->runPending();
    return outcome;
  }

  // Declaration order matters: `client` is built from fake.target(), so `fake` has to come first.
  // It is also destroyed after the client that points at it.
  shelltest::FakeHelper fake;
  HelperClient client;
  std::shared_ptr<UpdateSeam> seam = std::make_shared<UpdateSeam>();
  testsupport::LoopbackHttpServer server;
  testsupport::Ed25519Key key;
  std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
  // `archive` keeps the bytes last packed by serve(), which some rows cut short, sign differently
  // or publish with another length.
  std::string apps, bundle, tmp, archive, stderrText;
  std::vector<std::string> announced, confirmed, relaunched;
  bool swapFails = false;
};

std::size_t countOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

}  // namespace

// The full path: read the feed, confirm, download, verify, unpack, hold the runtime, swap,
// relaunch. The checks cover the bundle on disk, the requests the helper saw and the order of the
// log lines.
TEST(UpdateEngineTest, ANewerSignedBuildIsSwappedInWithThisMachinesLinks) {
  EngineWorld w;
  auto outcome = w.cycle();
  ASSERT_EQ(outcome.kind, UpdateEngine::Outcome::Kind::installed) << outcome.message << "\n" << w.fake.logText();
  EXPECT_EQ(readAll(w.bundle + "/Contents/Info.plist"), plist(productID, "6"));
  EXPECT_EQ(readAll(w.bundle + "/Contents/MacOS/VeskYorvShell"), "#!/bin/sh\necho new build\n");
  // The served archive holds none of these three links, so they can only have come from the old
  // bundle.
  EXPECT_EQ(fs::read_symlink(w.bundle + "/Contents/Resources/pgsql/bin/postgres"), "/usr/lib/postgresql/15/bin/postgres");
  EXPECT_EQ(fs::read_symlink(w.bundle + "/Contents/Resources/pgsql/lib/postgresql"), "/usr/lib/postgresql/15/lib");
  EXPECT_EQ(fs::read_symlink(w.bundle + "/Contents/Resources/runtime/bin/python3"), "/usr/bin/python3");
  // The old bundle is gone, nothing is left beside the new one or in the
  // private temporary folder.
  EXPECT_EQ(names(w.apps), std::vector<std::string>{"Ombrel Viraro.app"});
  EXPECT_TRUE(names(w.tmp).empty());
  // The hold came before the swap, and nothing released it afterwards.
  EXPECT_EQ(w.fake.requests(), (std::vector<std::string>{"prepare.update", "shutdown"}));
  // A successful update keeps its hold in flight. Only the paths that give up send update.release.
  EXPECT_EQ(w.seam->inFlight(), yorv::YorvHoldPurpose::update);
  EXPECT_EQ(w.relaunched, std::vector<std::string>{w.bundle});
  EXPECT_EQ(w.announced, std::vector<std::string>{"1.6"});
  EXPECT_EQ(w.confirmed, std::vector<std::string>{"6"});
  const std::string log = w.fake.logText();
  const auto swapped = log.find("update: build 6 is in place at " + w.bundle + "\n");
  ASSERT_NE(swapped, std::string::npos) << log;
  // A missing hold line fails here too, because find then returns npos, the largest value there
  // is, which is not less than `swapped`.
  EXPECT_LT(log.find("update seam: runtime held for an update to build 6"), swapped);
  EXPECT_NE(log.find("] update: cycle finished\n"), std::string::npos) << log;
}

// Each row spoils one property of an otherwise good update. Whatever the reason, the refusal has
// to come before the helper is asked for anything and has to clean up after itself.
TEST(UpdateEngineTest, RefusedUpdatesLeaveTheBundleAndTheFoldersAsTheyWere) {
  struct Row {
    const char* what;
    std::function<void(EngineWorld&)> arrange;
    const char* says;
  };
  // Appends to a complete, valid bundle that serve() then signs properly, so the added entries are
  // the only ground for refusal.
  auto entries = [](std::vector<TarEntry> extra) {
    auto e = newBundle();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  const std::vector<Row> rows = {
      {"bad signature",
       [](EngineWorld& w) { w.publish(w.archive, "6", w.archive.size(), w.key.sign(w.archive + "x")); },
       "signature does not verify"},
      {"truncated body",
       [](EngineWorld& w) {
         // The feed states the full length and carries the signature of the full archive, while
         // the server sends seven bytes fewer.
         w.publish(w.archive.substr(0, w.archive.size() - 7), "6", w.archive.size(), w.key.sign(w.archive));
       },
       "not the feed's"},
      {"length longer than the feed's",
       [](EngineWorld& w) { w.publish(w.archive, "6", w.archive.size() - 1, w.key.sign(w.archive)); },
       "larger than"},
      {"older build in the feed", [](EngineWorld& w) { w.serve(newBundle(), "4"); }, "newest build"},
      {"same build in the feed", [](EngineWorld& w) { w.serve(newBundle(), "5"); }, "newest build"},
      {"older build inside", [](EngineWorld& w) { w.serve(newBundle(productID, "4")); }, "holds build 4"},
      {"another identifier", [](EngineWorld& w) { w.serve(newBundle("net.example.other", "6")); }, "net.example.other"},
      {"..", [&](EngineWorld& w) { w.serve(entries({TarEntry::file("Ombrel Viraro.app/../x", "x")})); }, "climbs out"},
      {"absolute", [&](EngineWorld& w) { w.serve(entries({TarEntry::file("/tmp/yorv-update-abs", "x")})); },
       "absolute name"},
      {"link out", [&](EngineWorld& w) { w.serve(entries({TarEntry::link("Ombrel Viraro.app/Contents/o", "../../x")})); },
       "points outside"},
      {"below a link",
       [&](EngineWorld& w) {
         // The link alone is harmless, as it leads to MacOS inside the bundle. The refusal is for
         // the next entry, which would be written through it.
         w.serve(entries({TarEntry::link("Ombrel Viraro.app/Contents/l", "MacOS"),
                          TarEntry::file("Ombrel Viraro.app/Contents/l/evil", "x")}));
       },
       "below a link"},
      {"link chain",
       [&](EngineWorld& w) {
         // Read as text from Contents, "d/up/../.." comes back to Contents and looks harmless.
         // Followed on disk, d/up is already Contents, the first ".." is the app folder and the
         // second is the folder around it, outside the bundle. A check on the text alone would
         // miss this.
         w.serve(entries({TarEntry::folder("Ombrel Viraro.app/Contents/d"),
                          TarEntry::link("Ombrel Viraro.app/Contents/d/up", ".."),
                          TarEntry::link("Ombrel Viraro.app/Contents/out", "d/up/../..")}));
       },
       "through other links"},
      {"unpacks beyond its bound",
       [&](EngineWorld& w) {
         // Zeros compress to very little, so the download stays small while the unpacked content
         // passes the allowance by at least one byte.
         const auto big = static_cast<std::size_t>(platform::minUnpackedAllowance) + 1;
         w.serve(entries({TarEntry::file("Ombrel Viraro.app/Contents/zeros", std::string(big, '\0'))}));
       },
       "unpacks to more than"},
      {"larger than any update may be",
       [](EngineWorld& w) {
         // Only the number in the feed is too large, one byte over 1 GiB. The body is the ordinary
         // small archive, so the test needs no huge download.
         w.publish(w.archive, "6", UpdateEngine::maxDownloadBytes + 1, w.key.sign(w.archive));
       },
       "more than the 1073741824 an update of this app may be"},
      {"hard link",
       [&](EngineWorld& w) {
         // The target lies inside the bundle, so the entry is refused for being a hard link and
         // not for where it points.
         w.serve(entries({TarEntry::hardLink("Ombrel Viraro.app/Contents/h", "Ombrel Viraro.app/Contents/Info.plist")}));
       },
       "hard link"},
  };
  for (const auto& r : rows) {
    // A fresh world for each row, so that no hold, request or file carries over from the row
    // before.
    EngineWorld w;
    r.arrange(w);
    // Taken after the row is arranged and just before the cycle, so any difference later is the
    // cycle's doing.
    const std::string before = treeDigest(w.bundle);
    auto outcome = w.cycle();
    // Only `installed` is ruled out, as the rows need not share one kind of outcome. The message
    // check below tells whether the expected rule did the refusing.
    EXPECT_NE(outcome.kind, UpdateEngine::Outcome::Kind::installed) << r.what;
    EXPECT_NE(outcome.message.find(r.says), std::string::npos) << r.what << ": " << outcome.message;
    EXPECT_EQ(treeDigest(w.bundle), before) << r.what;
    EXPECT_EQ(names(w.apps), std::vector<std::string>{"Ombrel Viraro.app"}) << r.what;
    EXPECT_TRUE(names(w.tmp).empty()) << r.what;
    // A refused update must not cost the user a stopped runtime, so the hold may not even be
    // requested.
    EXPECT_EQ(countOf(w.fake.requests(), "prepare.update"), 0u) << r.what;
    EXPECT_TRUE(w.relaunched.empty()) << r.what;
    EXPECT_EQ(w.seam->inFlight(), std::nullopt) << r.what;
  }
  // An entry unpacked under its absolute name would land outside the scratch folders, where the
  // digests above can't see it.
  EXPECT_FALSE(fs::exists("/tmp/yorv-update-abs"));
}

// Two failures after the archive has passed its checks: the helper says no, or it stops and the
// swap then fails. Both must end with the hold released, the old bundle untouched and the staged
// copy removed.
TEST(UpdateEngineTest, ARefusedHoldOrAFailedSwapLeavesTheBundleAndReleasesTheHold) {
  {
    // The first answer refuses prepare.update and the second accepts the update.release that
    // follows.
    EngineWorld w(R"([{"ok": false, "error": "a backup is running"}, {"ok": true}])");
    const std::string before = treeDigest(w.bundle);
    auto outcome = w.cycle();
    EXPECT_EQ(outcome.kind, UpdateEngine::Outcome::Kind::failed);
    EXPECT_EQ(outcome.message, "the helper refused to stop: a backup is running");
    EXPECT_EQ(treeDigest(w.bundle), before);
    EXPECT_EQ(names(w.apps), std::vector<std::string>{"Ombrel Viraro.app"});
    EXPECT_TRUE(names(w.tmp).empty());
    // There is no shutdown after a refusal, but a release is still sent.
    EXPECT_EQ(w.fake.requests(), (std::vector<std::string>{"prepare.update", "update.release"}));
    // The last value the helper recorded is this shell's own build number, not the "5" or "6" of
    // the bundles.
    EXPECT_EQ(w.fake.values().back(), ShellBuild::number());
    EXPECT_EQ(w.seam->inFlight(), std::nullopt);
    EXPECT_NE(w.fake.logText().find("update: aborted \u2014 the helper refused to stop: a backup is running"),
              std::string::npos);
  }
  {
    EngineWorld w;
    w.swapFails = true;
    const std::string before = treeDigest(w.bundle);
    auto outcome = w.cycle();
    EXPECT_EQ(outcome.kind, UpdateEngine::Outcome::Kind::failed);
    EXPECT_EQ(outcome.message, "the new build could not be put in place: injected");
    EXPECT_EQ(treeDigest(w.bundle), before);
    EXPECT_EQ(names(w.apps), std::vector<std::string>{"Ombrel Viraro.app"});
    EXPECT_TRUE(names(w.tmp).empty());
    // Here the helper had already shut down, so the release reaches it only because the injected
    // swap restarts it first.
    EXPECT_EQ(w.fake.requests(), (std::vector<std::string>{"prepare.update", "shutdown", "update.release"}));
    EXPECT_EQ(w.fake.values().back(), ShellBuild::number());
    EXPECT_EQ(w.seam->inFlight(), std::nullopt);
    EXPECT_TRUE(w.relaunched.empty());
  }
}

// Calls the swap directly, without a cycle, since the failure test above replaces it with a stub.
TEST(UpdateEngineTest, TheRealSwapExchangesTwoFolders) {
  EngineWorld w;
  fs::create_directories(w.apps + "/staged/Contents");
  std::ofstream(w.apps + "/staged/Contents/marker") << "new";
  ASSERT_EQ(UpdateEngine::swapBundles(w.apps + "/staged", w.bundle), std::nullopt);
  EXPECT_EQ(readAll(w.bundle + "/Contents/marker"), "new");
  // The old bundle now sits at the staged path: the two folders trade places and neither is
  // overwritten. The caller is left to remove the old one.
  EXPECT_EQ(readAll(w.apps + "/staged/Contents/MacOS/VeskYorvShell"), "old build");
  // A missing source gives an error text, and the bundle in place keeps its content.
  EXPECT_NE(UpdateEngine::swapBundles(w.apps + "/missing", w.bundle), std::nullopt);
  EXPECT_EQ(readAll(w.bundle + "/Contents/marker"), "new");
}
