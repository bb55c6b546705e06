// The diagnostics archive, the window's text and report, and its controls'
// decisions against the fake helper.
#include "diagnostics/Diagnostics.hpp"
#include "diagnostics/DiagnosticsBundle.hpp"

#include "support/FakeHelper.hpp"
#include "support/ScratchFolder.hpp"

#include "ForeignWords.hpp"
#include "YorvBackgroundItem.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace shell;
namespace fs = std::filesystem;
using yorv::YorvBackgroundItem;

namespace {

// Stands for a helper that answered with a build the summaries accept and the socket as its
// transport. Tests change single fields of the result afterwards, so a new default here shifts the
// exact texts compared below, such as `phase: ready`.
yorv::YorvStatus statusWith(std::vector<yorv::YorvService> services) {
  yorv::YorvStatus s;
  s.helperPID = 4242;
  s.helperBuild = "1.2.3";
  s.transport = "socket";
  s.phase = yorv::YorvPhase::ready;
  s.libraryRoot = "/lib";
  s.appHome = "/home";
  s.services = std::move(services);
  return s;
}

// `restarts` keeps "not known" apart from zero: no value is written as `unknown` in the health
// summary, while 0 adds no restart line to the copied report.
yorv::YorvService service(yorv::YorvRole role, yorv::YorvHealth health, std::optional<std::int64_t> restarts) {
  yorv::YorvService s;
  s.role = role;
  s.lane.health = health;
  s.lane.restarts = restarts;
  return s;
}

// Three separate folders, so each can be checked alone: `app` is read from, `stage` must be empty
// again after a save, and `out` shows what was left beside the archive. The members are built
// before the constructor's body runs, so their paths can be used there although they are declared
// last.
struct Home {
  Home() {
    fs::create_directories(app.path() + "/logs");
    fs::create_directories(stage.path());
  }
  // Sets the staging folder and leaves the other options at their defaults. A test that needs
  // another clock, move or replace rule changes the copy it gets back.
  DiagnosticsBundle::Options options() const {
    DiagnosticsBundle::Options o;
    o.stagingParent = stage.path();
    return o;
  }
  shelltest::ScratchFolder app, stage, out;
};

// Reads the names back with Python's zipfile, so the archive is judged by a reader other than the
// code that wrote it. `tail` drops the heading and `awk` keeps the first column, so entry names
// must hold no spaces, and the path no single quote. The listing is written next to the archive
// and stays there.
std::string zipListing(const std::string& zip) {
  const std::string listing = zip + ".listing";
  std::string command = "python3 -m zipfile -l '" + zip + "' | tail -n +2 | awk '{print $1}' > '" + listing + "'";
  if (std::system(command.c_str()) != 0) return "python3 failed";
  std::ifstream in(listing);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// Each input carries something that must not get out: a key nobody asked for, a private path, a
// project name, a linked log. The archive is saved first and its entry names compared; then the
// summary functions are called directly on the same inputs, so their exact texts can be compared
// without unpacking.
TEST(DiagnosticsBundleTest, AnArchiveHoldsExactlySixSummariesAndNoFreeText) {
  Home h;
  // `1.2.3-beta` is not a plain dotted number, so `version` is left out of the summary below even
  // though it is asked for; `x` is left out because it is not asked for.
  h.app.write("init.json", R"({"phase":"ready","complete":true,"version":"1.2.3-beta","schema_version":4,"x":"y"})");
  // `state` is asked for below but holds an object, and objects are not written out. `managedRoot`
  // is not asked for, so its path stays behind.
  h.app.write("library.json", R"({"mode":"managed","state":{"a":1},"managedRoot":"/secret/path"})");
  h.app.write("logs/shell.log", "one\ntwo\n");
  // The link leads to a readable log in the same folder, so it is being a link that rules it out,
  // not where it points. It accounts for the manifest's last sentence, which names no file.
  fs::create_symlink(h.app.path() + "/logs/shell.log", h.app.path() + "/logs/helper.log.1");
  h.app.write("logs/helper.log", "x\n");
  yorv::YorvSourcesReport sources;
  sources.version = 3;
  // The approval state is not copied as it comes: this word ends up as `unknown` in the summary.
  // The excluded project below is counted and not named.
  sources.approvalState = "moved";
  sources.excludedProjects = {"private-project"};
  // Given as codex, claude, claude and expected as `kind claude: 2` before `kind codex: 1`, so the
  // kinds are counted and put in order, not listed as found. The roots' paths do not appear.
  for (auto k : {yorv::YorvSourceKind::codex, yorv::YorvSourceKind::claude, yorv::YorvSourceKind::claude}) {
    yorv::YorvDiscoveredRoot r;
    r.kind = k;
    r.path = "/home/someone/.claude";
    sources.roots.push_back(r);
  }
  auto status = statusWith({service(yorv::YorvRole::postgres, yorv::YorvHealth::ready, 2),
                            service(yorv::YorvRole::web, yorv::YorvHealth::failed, std::nullopt)});
  // Five parts are one more than a version may have, so the health summary says `helper_build:
  // unknown`.
  status.helperBuild = "1.2.3.4.5";
  const std::string dest = h.out.path() + "/vesk-memory-diagnostics.zip";
  auto saved = DiagnosticsBundle::save(dest, h.app.path(), status, "42", YorvBackgroundItem::on, sources, h.options());
  ASSERT_TRUE(saved.has_value()) << saved.error().description;
  EXPECT_EQ(saved->path, dest);
  EXPECT_EQ(saved->manifest,
            "Ombrel Viraro diagnostics\nformat: 1\nRaw log text, corpus text, paths, project names, and free-form "
            "reasons were omitted.\nOne or more known log slots were unsafe or oversized and were omitted.\n");
  // The whole listing is compared, so an added entry fails here as surely as a missing one. The
  // manifest is one of the six.
  EXPECT_EQ(zipListing(dest),
            "MANIFEST.txt\nhealth.txt\ninit-summary.txt\nlibrary-summary.txt\nlogs-summary.txt\nsources-summary.txt\n");
  // The archive must be readable and writable by its owner and closed to everybody else.
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_empty(h.stage.path()));
  // Looks for the partial file by name and does not count entries, since `zipListing` has left its
  // own file in this folder.
  for (const auto& e : fs::directory_iterator(h.out.path()))
    EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos);

  EXPECT_EQ(DiagnosticsBundle::healthSummary(status, "42", YorvBackgroundItem::on),
            "app_build: 42\nbackground: on\nhelper_build: unknown\nphase: ready\nlibrary_mode: managed\n"
            "service_postgres: ready\nservice_postgres_restarts: 2\nservice_web: failed\nservice_web_restarts: "
            "unknown\n");
  // The keys are asked for in one order and written in alphabetical order, and `true` becomes 1.
  EXPECT_EQ(DiagnosticsBundle::structuredSummary(h.app.path(), "init.json",
                                                 {"version", "phase", "complete", "schema_version"}),
            "complete: 1\nphase: ready\nschema_version: 4\n");
  // `version` is not in this file at all: a missing key gives no line, not an `unknown`.
  EXPECT_EQ(DiagnosticsBundle::structuredSummary(h.app.path(), "library.json", {"version", "mode", "state"}),
            "mode: managed\n");
  EXPECT_EQ(DiagnosticsBundle::sourceSummary(sources),
            "schema: 3\napproval: unknown\nroots: 3\nexcluded projects: 1\nkind claude: 2\nkind codex: 1\n");
  std::vector<std::string> notes;
  // Sizes and line counts stand in for the text: "one\ntwo\n" is 8 bytes and 2 lines. The shell's
  // log comes before the helper's, so the order is not alphabetical.
  EXPECT_EQ(DiagnosticsBundle::logSummary(h.app.path(), notes),
            "shell.log: bytes=8 lines=2\nhelper.log: bytes=2 lines=1\n");
}

TEST(DiagnosticsBundleTest, SummariesTurnWhatCannotBeReadSafelyIntoFixedWords) {
  Home h;
  h.app.write("real.json", R"({"phase":"ready"})");
  // The target is valid JSON with the very key asked for, so `unavailable` can come only from the
  // refusal to follow the link.
  fs::create_symlink(h.app.path() + "/real.json", h.app.path() + "/init.json");
  EXPECT_EQ(DiagnosticsBundle::structuredSummary(h.app.path(), "init.json", {"phase"}), "unavailable\n");
  std::vector<std::string> notes;
  // An empty logs folder is a normal state: it gives `none` and no note, unlike the linked folder
  // at the end of this test, which gives `unavailable`.
  EXPECT_EQ(DiagnosticsBundle::logSummary(h.app.path(), notes), "none\n");
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(DiagnosticsBundle::healthSummary(std::nullopt, "1.2.3-beta", YorvBackgroundItem::missing),
            "app_build: unknown\nbackground: missing\nhelper: unknown\n");
  EXPECT_EQ(DiagnosticsBundle::sourceSummary(std::nullopt), "unavailable\n");
  // The two lists mark the limits from both sides: eight digits in a part pass and nine do not,
  // four parts pass and five do not, and an empty part or a letter is refused.
  for (const char* yes : {"1.2.3", "42", "12345678.0.0.1"}) EXPECT_TRUE(DiagnosticsBundle::versionLike(yes)) << yes;
  for (const char* no : {"1.2.3.4.5", "123456789", "1..2", "", "1.2.", "v1"})
    EXPECT_FALSE(DiagnosticsBundle::versionLike(no)) << no;

  // Two 20 MiB logs: the first is listed, the scan stops at the second.
  fs::resize_file((h.app.write("logs/shell.log", ""), h.app.path() + "/logs/shell.log"), 20u << 20);
  // The left side of the comma creates the file, then `resize_file` grows it with zero bytes,
  // which is why the first log has 20971520 bytes and 0 lines. Together the two make 40 MiB, over
  // the 32 MiB cap, though each alone is under it.
  fs::resize_file((h.app.write("logs/helper.log", ""), h.app.path() + "/logs/helper.log"), 20u << 20);
  // Neither the summary nor the notes may show a trace of this link. Both are compared whole, and
  // the cap's note is the only one expected.
  fs::create_symlink("/etc/passwd", h.app.path() + "/logs/web.log");
  notes.clear();
  EXPECT_EQ(DiagnosticsBundle::logSummary(h.app.path(), notes), "shell.log: bytes=20971520 lines=0\n");
  EXPECT_EQ(notes, std::vector<std::string>{"Stopped log scan at the 32 MiB input cap."});

  fs::remove_all(h.app.path() + "/logs");
  // Now the folder itself is the link. Refusing linked files would not be enough if the folder
  // holding them could lead elsewhere.
  fs::create_symlink(h.out.path(), h.app.path() + "/logs");
  EXPECT_EQ(DiagnosticsBundle::logSummary(h.app.path(), notes), "unavailable\n");
}

// The steps share one destination and depend on their order: each failure must leave "old archive"
// in place for the next one, and the save that replaces it comes after them.
TEST(DiagnosticsBundleTest, FailuresLeaveTheDestinationAsItWas) {
  Home h;
  const std::string dest = h.out.path() + "/d.zip";
  h.out.write("d.zip", "old archive");
  auto o = h.options();
  // With replacing turned off the existing file is an error with its own code, 3, and the staging
  // folder is left empty.
  o.replacingExisting = false;
  auto exists = DiagnosticsBundle::save(dest, h.app.path(), std::nullopt, "1", YorvBackgroundItem::on, std::nullopt, o);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().code, 3);
  EXPECT_EQ(exists.error().description,
            "a file already exists at " + dest + ", and this save was not asked to replace it");
  EXPECT_TRUE(fs::is_empty(h.stage.path()));

  // The zip's deadline passes while it is written.
  double now = 100;
  // Fresh options, so that the refusal to replace does not carry over and end the save before it
  // reaches the clock.
  o = h.options();
  // Each reading moves the clock on by 20, so the deadline passes after a few readings without any
  // real waiting.
  o.uptime = [&] { return now += 20; };
  auto late = DiagnosticsBundle::save(dest, h.app.path(), std::nullopt, "1", YorvBackgroundItem::on, std::nullopt, o);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().domain, "DiagnosticsBundle");
  EXPECT_EQ(late.error().code, 5);
  EXPECT_EQ(late.error().description, "creating the zip timed out");

  // A failed move keeps the old archive, and no partial file stays behind.
  o = h.options();
  // Stands in for the final move and fails as a rename between two file systems does. The caller
  // reads `errno`, so it has to be set before returning -1.
  o.rename = [](const std::string&, const std::string&, bool) {
    errno = EXDEV;
    return -1;
  };
  auto moved = DiagnosticsBundle::save(dest, h.app.path(), std::nullopt, "1", YorvBackgroundItem::on, std::nullopt, o);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(testsupport::readFile(dest), "old archive");
  // Exactly one entry, the old archive, may be left. Counting works here because this test never
  // calls `zipListing`.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.out.path()), fs::directory_iterator()), 1);

  // Replacing: the new archive takes the old one's place.
  auto replaced =
      DiagnosticsBundle::save(dest, h.app.path(), std::nullopt, "1", YorvBackgroundItem::on, std::nullopt, h.options());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().description;
  EXPECT_NE(testsupport::readFile(dest), "old archive");

  // A missing app home is an error of its own, 6. Missing files inside an existing home are not:
  // the save just above succeeded with no JSON files or logs there.
  auto noHome = DiagnosticsBundle::save(dest, h.app.path() + "/missing", std::nullopt, "1", YorvBackgroundItem::on,
                                        std::nullopt, h.options());
  EXPECT_EQ(noHome.error().code, 6);
}

TEST(DiagnosticsTest, TheWindowTextAndTheReport) {
  StatusItemModel model{"Library ready", std::nullopt,
                        {{"web", "failed", std::string(""), std::string("Restart the library.")}}};
  EXPECT_EQ(Diagnostics::presentation(model, YorvBackgroundItem::missing),
            "Library ready\n\nweb: failed\nRestart the library.\n\nBackground item: not installed\nTurn the background "
            "item on below; until then the app starts the helper itself while it runs.\n\nCopy diagnostics includes the "
            "full status and reasons.");
  // The optional second line goes directly under the first. With the item on, the state is
  // followed at once by the closing sentence, with no step to take.
  auto on = Diagnostics::presentation({"x", "y", {}}, YorvBackgroundItem::on);
  EXPECT_TRUE(on.starts_with("x\ny\n\nBackground item: on\n\nCopy")) << on;

  // Neither a status nor a connection error is given, so the report has to say that no reason was
  // recorded. The zoom factor 1.25 is written as 125%.
  const auto noStatus = Diagnostics::report(std::nullopt, std::nullopt, YorvBackgroundItem::on, "7", "/h", "/",
                                            1.25, std::nullopt);
  EXPECT_NE(noStatus.find("\nbackground     on\nwindow         /, dark, zoom 125%\n\nhelper         unknown \u2014 no "
                          "reason recorded\n\nNothing below could be measured."),
            std::string::npos)
      << noStatus;
  EXPECT_TRUE(noStatus.ends_with("report describes the app and not the runtime."));
  EXPECT_EQ(noStatus.find("helper pid"), std::string::npos);

  // The two lanes show both forms: zero restarts leave postgres a single line, while ingest gets
  // its reason and then its restart count, each on a line indented to the value column.
  auto lanes = statusWith({service(yorv::YorvRole::postgres, yorv::YorvHealth::ready, 0),
                           service(yorv::YorvRole::ingest, yorv::YorvHealth::failed, 2)});
  lanes.services[1].lane.reason = "exited 1";
  const auto r = Diagnostics::report(lanes, std::nullopt, YorvBackgroundItem::on, "7", "/h", "/", 1.0, std::nullopt);
  EXPECT_TRUE(r.ends_with("\npostgres       ready\ningest         failed\n               exited 1\n               2 "
                          "restart(s)"))
      << r;
  // An empty list of services gets a sentence of its own, so that silence is not read as health.
  EXPECT_TRUE(Diagnostics::report(statusWith({}), std::nullopt, YorvBackgroundItem::on, "7", "/h", "/",
                                  1.0, std::nullopt)
                  .ends_with("services       none reported \u2014 this is not a healthy runtime, it is one\n"
                             "               that said nothing"));
}

// A copy whose path systemd cannot start a program from goes on as where no
// user service manager runs: the box is locked and the note says which
// character is the cause and that the app starts its helper itself, and the
// copied report says the same.
TEST(DiagnosticsTest, AHelperSystemdCannotStartIsSaidBesideTheLockedBox) {
  // Both paths in this test contain a space, in `Ombrel Viraro.app`, but this one alone has a
  // single quote. The note must therefore blame the quote and not the space.
  const std::string odd = "/home/ann/Bob's Apps/Ombrel Viraro.app/Contents/MacOS/vesk-yorv-helper";
  const std::string said = "The path of this copy holds a single quote ('), and systemd cannot start a program from "
                           "such a path, so Ombrel Viraro starts its helper itself while it runs.";
  struct Row {
    std::string helper;
    std::string note;
  };
  // The second row is the control: with an ordinary path the general note about the missing
  // manager is expected. The check after the loop makes sure the two notes differ, since otherwise
  // the rows would prove nothing.
  for (const Row& row : {Row{odd, said}, Row{"/home/ann/Apps/Ombrel Viraro.app/Contents/MacOS/vesk-yorv-helper",
                                             Diagnostics::noManagerNote()}}) {
    SCOPED_TRACE(row.helper);
    HelperClient client(HelperClient::noManager, {row.helper, "net.ombrel.vesk.yorv.helper", "net.ombrel.vesk.yorv"});
    DiagnosticsController c(client, "/home/ann/Apps/Ombrel Viraro.app");
    // This turns a missing item from `not installed` into `not available`; the tests further down
    // that leave it out get the first wording.
    c.setManagerRuns(false);
    EXPECT_EQ(c.reflect(YorvBackgroundItem::missing),
              (DiagnosticsController::Switch{false, "Background item: not available", false, row.note}));
    const auto text = Diagnostics::presentation({"x", std::nullopt, {}}, YorvBackgroundItem::missing, false, row.helper);
    // Why is said beside the switch: the text does not say it again.
    EXPECT_EQ(text, "x\n\nBackground item: not available\n\nCopy diagnostics includes the full status and reasons.");
    EXPECT_EQ(text.find(row.note), std::string::npos);
    const auto report = Diagnostics::report(statusWith({}), std::nullopt, YorvBackgroundItem::missing, "7", "/h", "/",
                                            1.0, std::nullopt, false, row.helper);
    // The fifteen spaces are the width of the label column, `background` and five blanks, so the
    // note lines up under the value.
    EXPECT_NE(report.find("\nbackground     not available\n" + std::string(15, ' ') + row.note + "\n"),
              std::string::npos)
        << report;
  }
  EXPECT_NE(Diagnostics::noManagerNote(), said);
}

// Where no user service manager runs, the background item's box is greyed as
// not available: the report says so, and gives no step to turn it on. The
// transport is the helper's socket.
TEST(DiagnosticsTest, WithoutAServiceManagerTheReportGivesNoStepToTurnTheItemOn) {
  const auto status = statusWith({service(yorv::YorvRole::postgres, yorv::YorvHealth::ready, 0)});
  const auto without = Diagnostics::report(status, std::nullopt, YorvBackgroundItem::missing, "7", "/h", "/",
                                           1.0, std::nullopt, false);
  EXPECT_NE(without.find("\nbackground     not available\n" + std::string(15, ' ') + Diagnostics::noManagerNote() +
                         "\n"),
            std::string::npos)
      << without;
  EXPECT_EQ(without.find("Diagnostics window"), std::string::npos) << without;
  EXPECT_NE(without.find("\ntransport      socket\n"), std::string::npos) << without;
  EXPECT_EQ(yorvtest::foreignWordsIn(without), std::vector<std::string>()) << without;

  // The same status and item as above with just the last argument changed, so the step to turn the
  // item on is tied to the manager and to nothing else.
  const auto with = Diagnostics::report(status, std::nullopt, YorvBackgroundItem::missing, "7", "/h", "/",
                                        1.0, std::nullopt, true);
  EXPECT_NE(with.find("\nbackground     not installed\n" + std::string(15, ' ') +
                      *yorv::YorvBackgroundItems::recovery(YorvBackgroundItem::missing)),
            std::string::npos)
      << with;
}

TEST(DiagnosticsTest, TheReportKeepsPathsNamesAndTheHelpersSentencesAsTheyAre) {
  // An app home under ~/Applications, a library in a folder named after the
  // Keychain on "this Mac", and the helper's own sentence saying "macOS".
  const std::string appHome = "/home/ann/Applications/Ombrel Viraro.app/data";
  auto status = statusWith({service(yorv::YorvRole::postgres, yorv::YorvHealth::failed, 0)});
  status.libraryRoot = "/home/ann/Keychain/this Mac/library";
  status.appHome = appHome;
  status.services[0].lane.reason = "launchd said the macOS job is gone";
  const auto r = Diagnostics::report(status, std::nullopt, YorvBackgroundItem::on, "7", appHome, "/", 1.0, std::nullopt);
  EXPECT_NE(r.find("app home       " + appHome + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("data           " + appHome + "\n"), std::string::npos) << r;
  // Matching from " at " to the line's end makes sure the path is neither shortened nor reworded,
  // although it contains words that belong to another platform.
  EXPECT_NE(r.find(" at /home/ann/Keychain/this Mac/library\n"), std::string::npos) << r;
  EXPECT_NE(r.find("               launchd said the macOS job is gone"), std::string::npos) << r;
  EXPECT_EQ(r.find("a folder of its own"), std::string::npos) << r;

  // The connection's failure is shown as the helper client says it.
  const auto unreachable =
      Diagnostics::report(std::nullopt, "the helper could not be reached; its background item is not found",
                          YorvBackgroundItem::missing, "7", appHome, "/", 1.0, std::nullopt);
  EXPECT_NE(unreachable.find("helper         unknown \u2014 the helper could not be reached; its background item is not "
                             "found\n"),
            std::string::npos)
      << unreachable;
  // There is no status here, so the app home shown has to come from the argument.
  EXPECT_NE(unreachable.find("app home       " + appHome + "\n"), std::string::npos) << unreachable;
}

TEST(DiagnosticsTest, TheKeyringRoundTripLabelsAndRemovesItsOwnItem) {
  // Long enough to show the cuts: the label for success keeps 16 characters of the digest, and the
  // one for a mismatch keeps 12 of each.
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<std::string> wroteReadCleared{"secret.store", "secret.digest", "secret.clear"};
  struct Row {
    std::string script;
    std::string label;
    std::vector<std::string> requests;
  };
  // The replies are used in the order of the requests: store, digest, clear. The first row has one
  // reply for all three, so the digest written and the digest read agree; the second row's later
  // reply carries another digest, which makes the mismatch.
  const std::vector<Row> rows = {
      {R"([{"raw": "{\"v\":7,\"ok\":true,\"digest\":\")" + a + R"(\"}"}])",
       "keyring: round-trip ok, digest " + a.substr(0, 16) + "\u2026 (service " + yorv::YorvNames::bundleID() +
           ".test)",
       wroteReadCleared},
      {R"([{"raw": "{\"v\":7,\"ok\":true,\"digest\":\")" + a + R"(\"}"}, {"raw": "{\"v\":7,\"ok\":true,\"digest\":\")" +
           b + R"(\"}"}])",
       "keyring: DIGEST MISMATCH \u2014 wrote " + a.substr(0, 12) + "\u2026, read " + b.substr(0, 12) + "\u2026",
       wroteReadCleared},
      // Nothing was written, so nothing is removed.
      {R"([{"ok": false, "error": "locked"}])", "keyring: write failed \u2014 locked", {"secret.store"}},
      // A read that failed still removes the item; a removal that failed says so.
      {R"([{"raw": "{\"v\":7,\"ok\":true,\"digest\":\"d\"}"}, {"ok": false}, {"ok": false, "error": "refused"}])",
       "keyring: read failed \u2014 no reason; its test item stays in the keyring \u2014 refused", wroteReadCleared},
  };
  for (const auto& r : rows) {
    shelltest::FakeHelper fake(r.script);
    HelperClient client(HelperClient::noManager, fake.target());
    DiagnosticsController c(client, fake.home().home() + "/Fake.app");
    EXPECT_EQ(c.runKeychainRoundTrip(), r.label) << r.script;
    // The requests are compared whole and in order: a test item left behind after a mismatch or a
    // failed read would show as a missing `secret.clear`.
    EXPECT_EQ(fake.requests(), r.requests) << r.script;
  }
}

TEST(DiagnosticsTest, TheSwitchIgnoresItsOwnReflectionAndReportsTheResultingState) {
  shelltest::FakeHelper fake(R"([{"ok": true, "phase": "ready"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  DiagnosticsController c(client, fake.home().home() + "/Fake.app");
  std::optional<DiagnosticsController::Toggle> during;
  // Calls the toggle from inside `reflect`, as a switch does that signals a change when the
  // program sets it. Such a call must give no result and send nothing, or showing the state would
  // change it.
  auto shown = c.reflect(YorvBackgroundItem::on, [&](const auto&) { during = c.toggleBackgroundItem(false); });
  EXPECT_EQ(shown, (DiagnosticsController::Switch{true, "Background item: on"}));
  EXPECT_FALSE(during.has_value());
  EXPECT_TRUE(fake.requests().empty());
  // Once `reflect` has returned, the same call counts as the person's own. The controller's app
  // path matches the fake helper's `Fake.app`, so there is no refusal.
  auto t = c.toggleBackgroundItem(true);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->refusal.has_value());
  // A client without a service manager can change nothing: the item stays missing.
  EXPECT_EQ(t->shown, (DiagnosticsController::Switch{false, "Background item: not installed"}));
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"status"});
  // The log keeps what was asked for beside what came of it, so a switch that had no effect can be
  // seen there.
  EXPECT_NE(fake.logText().find("background item set to true \u2014 now missing ("), std::string::npos)
      << fake.logText();
}

TEST(DiagnosticsTest, AnotherCopysHelperRefusesTheSwitchWithAnAlertAndTheRealStateShown) {
  shelltest::FakeHelper fake(R"([{"ok": true, "phase": "ready"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  // A different app path from the one the fake helper belongs to is all that makes this copy a
  // stranger. The refusal has to name the copy that holds the item.
  DiagnosticsController c(client, fake.home().home() + "/Other.app");
  auto t = c.toggleBackgroundItem(false);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->refusal.has_value());
  EXPECT_EQ(t->refusal->message, "Another copy of Ombrel Viraro holds the background item.");
  EXPECT_NE(t->refusal->informative.find(fake.home().home() + "/Fake.app"), std::string::npos)
      << t->refusal->informative;
  EXPECT_EQ(t->shown, (DiagnosticsController::Switch{false, "Background item: not installed"}));
  // A refused switch must not be logged as if it had been carried out.
  EXPECT_EQ(fake.logText().find("background item set to"), std::string::npos);
}

TEST(DiagnosticsTest, TheReportNamesThePageTheWindowShows) {
  using Page = Diagnostics::ShownPage;
  // The library page alone is named by the path it shows; the others have fixed words, and the
  // `/today` passed along with them must not appear.
  const std::pair<Page, std::string> rows[] = {
      {Page::library, "/today"},
      {Page::setup, "the first-run setup page"},
      {Page::welcome, "the first-run welcome page"},
      {Page::sources, "the first-run sources page"},
      {Page::finish, "the Finish setting up page"},
  };
  for (const auto& [page, named] : rows) {
    SCOPED_TRACE(named);
    const auto place = Diagnostics::windowPlace(page, "/today");
    EXPECT_EQ(place, named);
    const auto report = Diagnostics::report(std::nullopt, std::nullopt, YorvBackgroundItem::on, "7", "/h", place, 1.0,
                                            std::nullopt);
    EXPECT_NE(report.find("\nwindow         " + named + ", dark, zoom 100%\n"), std::string::npos) << report;
  }
}
