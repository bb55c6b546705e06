// What each row says about the client's real connection: the scan snapshot
// and the health reading merged, the entry lines, the "~" rule and the dates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Text.hpp"
#include "YorvFormat.hpp"
#include "integrations/pane/ConnectionFindings.hpp"

using shell::AgentConnectionsReading;
using shell::ConnectionFindings;
using shell::ConnectionRowPlan;
using yorv::Json;
using yorv::YorvMCPClient;

namespace findingstest {

// Every input takes its time from this constant rather than the machine's clock, so headlines that
// depend on the current time come out the same on each run.
constexpr double kNow = 1'797'000'000;  // 2026-12-13

// One entry as the scan writes it, of a server that isn't this app's. It carries no "project" key;
// a test that needs a project entry adds the key itself.
Json entry(const std::string& name, const std::string& path = "/home/me/.claude.json") {
  return Json{{"name", name}, {"kind", "foreign"}, {"code", "foreign_server"}, {"config_path", path}};
}

// A published scan of generation `gen` with the given user entries per client.
std::string snapshot(std::int64_t gen, const std::map<std::string, Json>& entries,
                     const std::map<std::string, Json>& kinds = {}) {
  // Only clients named in `entries` get a record. One left out stands for a client the scan says
  // nothing of, and its row must still be computed.
  Json clients = Json::object();
  for (const auto& [client, list] : entries) {
    Json c = {{"status", "ok"}, {"profile", {{"config_path", "/home/me/.claude.json"}}}, {"user_entries", list}};
    // The scan's own totals per kind are written just for the clients passed in `kinds`, because
    // they may differ from the length of the entry list and the "more entries" line depends on
    // both.
    if (auto k = kinds.find(client); k != kinds.end()) c["facts"] = {{"kinds", {{"user", k->second}}}};
    clients[client] = c;
  }
  return Json{{"schema", 2}, {"scan_gen", gen}, {"scanned_at", "2026-12-13T10:00:00Z"}, {"clients", clients}}.dump();
}

// Both clients get the same state, severity and times, so a difference between the two rows of a
// result must come from the other inputs. `gen` is compared with the snapshot's `scan_gen`: lower
// means the reading was made from an older scan.
AgentConnectionsReading readingOf(std::optional<std::int64_t> gen, const std::string& state = "connected",
                                  shell::AgentConnectionSeverity severity = shell::AgentConnectionSeverity::green) {
  AgentConnectionsReading r;
  r.scanGen = gen;
  for (const char* client : {"claude-code", "codex"}) {
    shell::AgentConnectionClientReading c;
    c.client = client;
    c.state = state;
    c.severity = severity;
    // One time has a fraction of a second and the other has none, so both written forms pass
    // through the row's date lines.
    c.lastReachedAt = "2026-12-13T09:30:00.250Z";
    c.lastToolOkAt = "2026-12-13T09:31:00Z";
    r.clients[client] = c;
  }
  return r;
}

// The starting point of each test: nothing registered, no launcher start, and no snapshot,
// reading, state callback or notice. A test sets just the parts it is about, so `compute` has to
// accept all of those being absent.
ConnectionFindings::Inputs inputs() {
  ConnectionFindings::Inputs in;
  in.home = "/home/me";
  in.now = kNow;
  in.registered = [](YorvMCPClient) { return false; };
  in.launcherLastStarted = [](YorvMCPClient) { return std::nullopt; };
  return in;
}

// Splits on newlines and adds whatever follows the last one, so the result is never empty: "a\nb"
// gives "a" and "b", and "" gives one empty string. Thus [0] and back() can be used on any text,
// while higher indexes rely on the row having that many lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// With neither a scan nor a reading there are still two rows, Claude Code and Codex; the wiki
// client gets none here.
TEST(ConnectionFindingsTest, NothingKnownShowsTheBareRowAndAsksForNoReading) {
  auto result = ConnectionFindings::compute(inputs());
  ASSERT_EQ(result.rows.size(), 2u);
  for (auto& [client, row] : result.rows) {
    const auto display = yorv::YorvMCPClients::display(client);
    // The expected headline comes from the plan's own function, with no state and no findings, so
    // this checks which arguments are passed on and not the wording.
    EXPECT_EQ(row.headline, ConnectionRowPlan::headline(std::nullopt, display, std::nullopt, kNow));
    EXPECT_EQ(row.profile, "Not checked yet.");
    // The first two times come from the library's reading, so without one they are unknown. The
    // launcher's start comes from its own callback, where no value means it never started.
    EXPECT_EQ(lines(row.times)[0], "Last bridge check-in: not known yet");
    EXPECT_EQ(lines(row.times)[1], "Last memory call: not known yet");
    EXPECT_EQ(lines(row.times)[2], "Launcher last started: never");
    EXPECT_TRUE(row.entries.empty());
    EXPECT_FALSE(row.updating);
  }
  EXPECT_EQ(result.rows[YorvMCPClient::claudeCode].coverage,
            std::optional<std::string>("Settings kept inside project folders aren't checked yet."));
  EXPECT_FALSE(result.rows[YorvMCPClient::codex].coverage);
  // There is no scan that a reading could be behind, so there is nothing to ask for.
  EXPECT_FALSE(result.freshReadingWanted);
  // A missing notice record counts as notifications on; the last test of this file covers a record
  // that says false.
  EXPECT_TRUE(result.notify);
}

TEST(ConnectionFindingsTest, AReadingBehindTheScanMakesBothRowsUpdateAndAsksOnceForAFreshOne) {
  auto in = inputs();
  // The scan is generation 8 and the reading below was made from 7, so what the library says may
  // describe a configuration that has since changed.
  in.snapshot = snapshot(8, {{"claude-code", Json::array()}, {"codex", Json::array()}});
  in.reading = readingOf(7);
  auto result = ConnectionFindings::compute(in);
  for (auto& [client, row] : result.rows) {
    EXPECT_TRUE(row.updating);
    // The stale reading is dropped as a whole: the row holds no client reading, and the check-in
    // time that `readingOf` filled in shows as not known yet.
    EXPECT_FALSE(row.reading);
    EXPECT_EQ(row.headline, ConnectionRowPlan::updating(yorv::YorvMCPClients::display(client), row.found));
    EXPECT_EQ(lines(row.times)[0], "Last bridge check-in: not known yet");
  }
  EXPECT_TRUE(result.freshReadingWanted);

  // Findings without any reading: updating, but nothing to ask a fresh one of.
  in.reading.reset();
  result = ConnectionFindings::compute(in);
  // `readingAwaited` is left as `inputs()` made it, and the row keeps updating. Generation 8 has
  // nothing to be compared with now, so the request for a fresh reading goes away.
  EXPECT_TRUE(result.rows[YorvMCPClient::codex].updating);
  EXPECT_FALSE(result.freshReadingWanted);

  // Same generation: the reading counts and its times are shown as dates.
  in.reading = readingOf(8, "fault_config", shell::AgentConnectionSeverity::fault);
  result = ConnectionFindings::compute(in);
  const auto& codex = result.rows[YorvMCPClient::codex];
  EXPECT_FALSE(codex.updating);
  ASSERT_TRUE(codex.reading);
  EXPECT_EQ(codex.state, std::optional<std::string>("fault_config"));
  EXPECT_TRUE(codex.fault);
  // The expected date is made by `when` itself, so the check holds in whatever zone and locale the
  // test runs.
  EXPECT_EQ(lines(codex.times)[0],
            "Last bridge check-in: " + ConnectionFindings::when("2026-12-13T09:30:00.250Z", true));
  EXPECT_FALSE(result.freshReadingWanted);
}

// A client whose credential the keyring keeps locked: its row says so in one
// sentence, whatever the last reading said; the other row is untouched.
TEST(ConnectionFindingsTest, ALockedCredentialIsSaidAtItsRowOverAnyReading) {
  // Scan and reading are both of generation 8 and the reading says connected and green. It would
  // normally decide the headline, which is what makes the locked sentence a real override.
  auto in = inputs();
  in.snapshot = snapshot(8, {{"claude-code", Json::array()}, {"codex", Json::array()}});
  in.reading = readingOf(8);
  // Computed before the state callback is set, to have Codex's row without any client state to
  // compare with.
  const auto before = ConnectionFindings::compute(in);
  // Codex is reported as connected rather than left out, which shows that this state leaves the
  // headline and fault mark taken from the reading alone.
  in.state = [](YorvMCPClient c) {
    return c == YorvMCPClient::claudeCode ? shell::AgentClientState::Kind::locked
                                          : shell::AgentClientState::Kind::connected;
  };
  auto result = ConnectionFindings::compute(in);
  EXPECT_EQ(result.rows[YorvMCPClient::claudeCode].headline,
            "Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it (for example "
            "in Passwords and Keys), then try Claude Code again.");
  // The row counts as a fault although the reading's severity is green; the lock decides this as
  // well as the words.
  EXPECT_TRUE(result.rows[YorvMCPClient::claudeCode].fault);
  EXPECT_EQ(result.rows[YorvMCPClient::codex].headline, before.rows.at(YorvMCPClient::codex).headline);
  EXPECT_EQ(result.rows[YorvMCPClient::codex].fault, before.rows.at(YorvMCPClient::codex).fault);
}

// Findings without a reading: while one is on its way the rows update; with
// none coming they settle on what the scan found, never asking for a reading
// no library will give, and say the library's own check waits only while the
// library is stopped, not yet open or did not answer.
TEST(ConnectionFindingsTest, FindingsWithoutAReadingSettleOnTheScanUnlessOneIsOnItsWay) {
  const Json ours = Json::array(
      {{{"name", "vesk-memory"}, {"kind", "ours"}, {"code", "our_launcher"}, {"config_path", "/home/me/.claude.json"}}});
  // Each case pairs what the library is doing with what the scan found. The same findings give
  // "Updating…" while a reading is awaited, a settled sentence with a note about the library's
  // check when none is coming, and the bare sentence once the library has answered.
  struct Case {
    const char* what;
    bool awaited;
    Json claudeEntries;
    bool updating;
    std::string claudeHeadline;
    bool answered = false;  // the library runs and answered, without a reading
  } cases[] = {
      {"a reading on its way", true, ours, true, "Updating\u2026 The configuration starts Ombrel Viraro."},
      {"none coming, our entry", false, ours, false,
       "The configuration starts Ombrel Viraro. The library's own check of the connection follows once the library "
       "answers."},
      {"none coming, no entry", false, Json::array(), false,
       "No entry starts Ombrel Viraro. The library's own check of the connection follows once the library answers."},
      // A removed client while the library runs: no word of waiting for it.
      {"the library answered without one, no entry", false, Json::array(), false, "No entry starts Ombrel Viraro.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = inputs();
    in.snapshot = snapshot(4, {{"claude-code", c.claudeEntries}, {"codex", Json::array()}});
    in.readingAwaited = c.awaited;
    in.libraryAnswered = c.answered;
    auto result = ConnectionFindings::compute(in);
    const auto& claude = result.rows[YorvMCPClient::claudeCode];
    EXPECT_EQ(claude.updating, c.updating);
    // The row waits for the library just when it has settled and the library has not answered. The
    // first case is still updating and the last has its answer, so neither waits.
    EXPECT_EQ(claude.waitsForLibrary, !c.updating && !c.answered);
    EXPECT_EQ(claude.headline, c.claudeHeadline);
    EXPECT_FALSE(claude.state);
    EXPECT_FALSE(claude.fault);
    // The buttons of a row with no state: Connect (not registered), Refresh.
    EXPECT_EQ(claude.actions, (std::vector{ConnectionRowPlan::Action::connect, ConnectionRowPlan::Action::refresh}));
    EXPECT_EQ(lines(claude.times)[0], "Last bridge check-in: not known yet");
    EXPECT_FALSE(result.freshReadingWanted);
  }
  // A reading, even one behind the scan, is not replaced by the scan alone.
  auto in = inputs();
  // The reading is of generation 3 and the scan of 4. Although none is awaited, a reading that
  // exists keeps the row updating and a fresh one is asked for, unlike the cases above that had no
  // reading at all.
  in.snapshot = snapshot(4, {{"claude-code", ours}, {"codex", Json::array()}});
  in.reading = readingOf(3);
  in.readingAwaited = false;
  auto result = ConnectionFindings::compute(in);
  EXPECT_TRUE(result.rows[YorvMCPClient::claudeCode].updating);
  EXPECT_TRUE(result.freshReadingWanted);
}

// Generations match and both clients say "connected", so `unavailable` is the one thing that can
// turn the rows to "unsupported". Claude Code is missing from the scan and must get the same
// state.
TEST(ConnectionFindingsTest, AnUnavailableReadingMakesEveryRowUnsupported) {
  auto in = inputs();
  in.snapshot = snapshot(3, {{"codex", Json::array()}});
  in.reading = readingOf(3, "connected");
  in.reading->unavailable = true;
  auto result = ConnectionFindings::compute(in);
  for (auto& [client, row] : result.rows) {
    EXPECT_EQ(row.state, std::optional<std::string>("unsupported"));
    EXPECT_FALSE(row.reading) << "a client reading of another state does not survive";
    EXPECT_EQ(row.headline, ConnectionRowPlan::headline(std::string("unsupported"), yorv::YorvMCPClients::display(client),
                                                        row.found, kNow));
  }
}

// Eight entries are listed and a ninth line counts the rest, taken from the larger of the list's
// length and the scan's own total. Ten listed with a total of 12 leave 12 - 8 = 4; nine listed
// with no total, or with a lower total of 3, leave 9 - 8 = 1, which also needs the singular
// "entry".
TEST(ConnectionFindingsTest, EntryLinesStopAtEightAndCountTheRest) {
  struct Row {
    int entries;
    Json kinds;
    std::string last;
  } rows[] = {
      {10, Json{{"foreign", 12}}, "\u2026 and 4 more entries in the same files."},
      {9, Json::object(), "\u2026 and 1 more entry in the same files."},
      {9, Json{{"foreign", 3}}, "\u2026 and 1 more entry in the same files."},
  };
  for (const auto& row : rows) {
    Json list = Json::array();
    for (int i = 0; i < row.entries; ++i) list.push_back(entry("server-" + std::to_string(i)));
    auto in = inputs();
    in.snapshot = snapshot(1, {{"codex", list}}, {{"codex", row.kinds}});
    auto result = ConnectionFindings::compute(in);
    const auto& shown = result.rows[YorvMCPClient::codex].entries;
    // Stops the test on a wrong size, since index 8 is read below.
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown[0], "\u2022 server-0 " + ConnectionRowPlan::entryWords("foreign_server") + " \u2014 ~/.claude.json");
    EXPECT_EQ(shown[8], row.last);
  }
}

TEST(ConnectionFindingsTest, EntriesStayOnOneLineAndPathsOutsideHomeStayAsStored) {
  // A tab, a newline and the delete character each become "?", so a name can't break its line.
  // "\xc2\x85" is a single control character in two UTF-8 bytes and must give one "?", not two.
  // The doubled slash in "/srv//conf" must survive, and a path equal to the home folder becomes a
  // bare "~".
  Json list = Json::array({entry("tab\there\nnext\x7f"), entry("outside", "/srv//conf/mcp.json"),
                           entry("home", "/home/me"), entry("c1\xc2\x85x")});
  Json project = entry("proj", "/home/me/work/app/.mcp.json");
  project["project"] = "/home/me/work/app";
  auto in = inputs();
  // `snapshot` writes user entries alone, so its text is parsed, given a project entry and written
  // out again.
  auto bytes = Json::parse(snapshot(1, {{"claude-code", list}}));
  bytes["clients"]["claude-code"]["project_entries"] = Json::array({project});
  in.snapshot = bytes.dump();
  // Copies the lines out, because the computed result is gone at the end of this statement and a
  // reference into it would dangle.
  const auto shown = ConnectionFindings::compute(in).rows[YorvMCPClient::claudeCode].entries;
  ASSERT_EQ(shown.size(), 5u);
  const auto words = ConnectionRowPlan::entryWords("foreign_server");
  EXPECT_EQ(shown[0], "\u2022 tab?here?next? " + words + " \u2014 ~/.claude.json");
  EXPECT_EQ(shown[1], "\u2022 outside " + words + " \u2014 /srv//conf/mcp.json");
  EXPECT_EQ(shown[2], "\u2022 home " + words + " \u2014 ~");
  EXPECT_EQ(shown[3], "\u2022 c1?x " + words + " \u2014 ~/.claude.json");
  // Project entries follow the user entries, and the folder they belong to is shortened by the
  // same "~" rule.
  EXPECT_EQ(shown[4], "\u2022 proj " + words + " \u2014 ~/work/app/.mcp.json, project " +
                          ConnectionRowPlan::tilde("/home/me/work/app", "/home/me"));

  // The rule compares normalised forms but shows an outside path untouched.
  EXPECT_EQ(ConnectionFindings::shownPath("/home//me/a/./b", "/home/me/"), "~/a/./b");
  // "/home/meadow" begins with the letters of "/home/me" but is another folder, so the match has
  // to end at a path separator.
  EXPECT_EQ(ConnectionFindings::shownPath("/home/meadow/x", "/home/me"), "/home/meadow/x");
}

TEST(ConnectionFindingsTest, WhenFormatsISOTimesWithAndWithoutFractionsAndPassesAnythingElse) {
  // The reference text is formatted straight from the parsed instant, with locale and zone fixed,
  // so the calls below can be compared exactly.
  const double instant = *yorv::parseISO8601("2026-03-05T14:07:00Z");
  const auto formatted = platform::formatMediumDateShortTime(instant, "en_US", "UTC");
  EXPECT_NE(formatted.find("Mar 5, 2026"), std::string::npos) << formatted;
  EXPECT_EQ(ConnectionFindings::when("2026-03-05T14:07:00Z", true, "en_US", "UTC"), formatted);
  // The fraction changes nothing in the shown text, and text that is no ISO time is handed back as
  // it came.
  EXPECT_EQ(ConnectionFindings::when("2026-03-05T14:07:00.123456Z", true, "en_US", "UTC"), formatted);
  EXPECT_EQ(ConnectionFindings::when("yesterday", true), "yesterday");
  // The second argument says whether the times are known at all. When it is true, an absent or
  // empty time means "never"; when false, even a valid time reads "not known yet".
  EXPECT_EQ(ConnectionFindings::when(std::nullopt, true), "never");
  EXPECT_EQ(ConnectionFindings::when("", true), "never");
  EXPECT_EQ(ConnectionFindings::when("2026-03-05T14:07:00Z", false), "not known yet");
  // The zone is the user's: the same instant on another clock.
  EXPECT_NE(ConnectionFindings::when("2026-03-05T14:07:00Z", true, "en_US", "Asia/Tokyo"), formatted);
}

TEST(ConnectionFindingsTest, APublicationFailureAndAnUnconfiguredScanShowInTheirLines) {
  auto in = inputs();
  in.publishFailure = "no reason given";
  // The return type is spelled out because the two returns have different types, which a lambda
  // can't deduce on its own.
  in.launcherLastStarted = [](YorvMCPClient c) -> std::optional<std::string> {
    if (c == YorvMCPClient::codex) return "not a date";
    return std::nullopt;
  };
  in.snapshot = snapshot(5, {{"codex", Json::array()}});
  in.reading = readingOf(5, "scan_unknown_unconfigured", shell::AgentConnectionSeverity::unknown);
  auto result = ConnectionFindings::compute(in);
  for (auto& [client, row] : result.rows) {
    // The failure line comes last in both rows, also in Claude Code's, which this scan has no
    // record of.
    EXPECT_EQ(lines(row.times).back(),
              "The last check couldn't save its result: no reason given. What is shown is from the check before it.");
  }
  // A start time that can't be parsed is shown as stored instead of being hidden or read as
  // "never".
  EXPECT_EQ(lines(result.rows[YorvMCPClient::codex].times)[2], "Launcher last started: not a date");
  EXPECT_EQ(result.rows[YorvMCPClient::codex].notNowTitle, "Not now / I don't use this");
  EXPECT_EQ(result.rows[YorvMCPClient::claudeCode].notNowTitle, "Not now / I don't use this");

  in.notice = Json{{"notify", false}};
  EXPECT_FALSE(ConnectionFindings::compute(in).notify);
}

}  // namespace findingstest
