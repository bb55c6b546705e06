/*
 * Pins what a client's row in the Integrations settings says and which buttons it offers. A Found
 * holds what the last scan saw, read from snapshot text or built by hand, and it goes together
 * with a state name into the functions for the headline, actions, notes and removal instructions.
 * The current time and the home folder are passed in as arguments, so results don't depend on the
 * machine. Sentences are mostly compared word for word and button lists in order, so a change of
 * wording or order has to be made here too.
 */
#include <gtest/gtest.h>

#include "YorvFormat.hpp"
#include "YorvJSON.hpp"
#include "integrations/scan/ConnectionRowPlan.hpp"

using shell::ConnectionEntryKind;
using shell::ConnectionRowPlan;
using shell::ConnectionScanEntry;
using yorv::Json;
using Action = ConnectionRowPlan::Action;
using Found = ConnectionRowPlan::Found;
using Scope = ConnectionScanEntry::Scope;

namespace {

// All ages below are measured from this fixed noon, not from the real clock.
const double kNow = *yorv::parseISO8601("2026-12-15T12:00:00Z");

// Builds a finding that was read successfully. Counts, completeness and times keep their defaults,
// and the counts are not worked out from the entries, so tests that need them set them by hand.
Found ok(std::vector<ConnectionScanEntry> entries = {}) {
  Found f;
  f.status = "ok";
  f.configPath = "/home/u/.claude.json";
  f.entries = std::move(entries);
  return f;
}

// The default code selects the sentence about a checkout's bridge in the instructions test. The
// folder comes before the code, so a user entry with another code has to pass an explicit nullopt.
ConnectionScanEntry e(std::string name, ConnectionEntryKind kind, Scope scope = Scope::user,
                      std::optional<std::string> dir = std::nullopt, std::string code = "legacy_checkout_script") {
  return {std::move(name), kind, std::move(code), scope, "/home/u/.claude.json", std::move(dir)};
}

TEST(ConnectionRowPlanTest, HeadlinesAndSummaries) {
  Found counted = ok();
  counted.kindCounts = {{"ours", 1}};
  EXPECT_EQ(ConnectionRowPlan::headline(std::nullopt, "Codex", std::nullopt, kNow), "Checking…");
  // With no state yet, what the last scan found is added behind the waiting word.
  EXPECT_EQ(ConnectionRowPlan::headline(std::nullopt, "Codex", counted, kNow),
            "Checking… The configuration starts Ombrel Viraro.");
  EXPECT_EQ(ConnectionRowPlan::updating("Codex", std::nullopt), "Updating…");

  Found mixed = ok();
  // The kinds that are not ours are summed, so 1 foreign and 1 stale give "2 other entries",
  // although no entries are listed in this finding. A count of zero for ours reads as none.
  mixed.kindCounts = {{"ours", 0}, {"foreign", 1}, {"stale-ours", 1}};
  mixed.complete = false;
  EXPECT_EQ(ConnectionRowPlan::scanSummary(mixed, "Codex"),
            "No entry starts Ombrel Viraro. 2 other entries to look at. Not everything could be checked.");
  // Here the counts are left unset and the number comes from the entry list; with 1 the wording
  // turns singular.
  Found one = ok({e("a", ConnectionEntryKind::foreign)});
  EXPECT_EQ(ConnectionRowPlan::scanSummary(one, "Codex"), "No entry starts Ombrel Viraro. 1 other entry to look at.");
  Found unknown;
  unknown.status = "unknown";
  unknown.errorCode = "cli_timeout";
  EXPECT_EQ(ConnectionRowPlan::scanSummary(unknown, "Codex"),
            "Codex's configuration couldn't be checked: `codex mcp list` took too long.");

  struct Row {
    std::string state, headline;
  };
  // Every row is tried with the same timed-out finding. The two scan_unknown states take their
  // cause from it, while the others keep their fixed sentence. A state name that isn't known gives
  // the waiting word instead of an error.
  const std::vector<Row> rows = {
      {"unsupported", "This copy of Ombrel Viraro can't check Codex's connection."},
      {"credential_unknown",
       "Ombrel Viraro can't read Codex's credential. Unlock your keyring (for example in Passwords and Keys), then "
       "click Refresh."},
      {"scan_unknown", "Codex's configuration couldn't be checked: `codex mcp list` took too long."},
      {"scan_unknown_unconfigured",
       "Codex's configuration couldn't be checked: `codex mcp list` took too long. If you don't use Codex, choose "
       "Not now / I don't use this."},
      {"scan_incomplete", "Couldn't check everything: part of the check didn't finish. Click Refresh."},
      {"name_conflict", "Not connected. Another program already uses the name vesk-memory in Codex."},
      {"fault_unreachable",
       "Connected, but Codex hasn't reached Ombrel Viraro in 7 days although you used Codex on this computer. Click "
       "Test launcher. If that works, check whether Codex's sandbox blocks local app connections, then start a new "
       "Codex session."},
      {"connected_idle", "Connected. Codex hasn't been used on this computer in the last 7 days."},
      {"something_new", "Checking…"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(ConnectionRowPlan::headline(row.state, "Codex", unknown, kNow), row.headline);
  }
  // Without a finding there is no error code to explain, so the general cause is used.
  EXPECT_EQ(ConnectionRowPlan::headline("scan_unknown", "Codex", std::nullopt, kNow),
            "Codex's configuration couldn't be checked: it could not be read.");

  // Codex not checked yet: nothing failed, and it is said once (the row's
  // note says how it gets checked).
  Found unchecked;
  unchecked.status = "unknown";
  unchecked.errorCode = "not_checked";
  const std::vector<Row> notYet = {
      {"scan_unknown", "Codex's configuration hasn't been checked yet."},
      {"scan_unknown_unconfigured",
       "Codex's configuration hasn't been checked yet. If you don't use Codex, choose Not now / I don't use this."},
  };
  for (const auto& row : notYet) {
    SCOPED_TRACE(row.state);
    const auto line = ConnectionRowPlan::headline(row.state, "Codex", unchecked, kNow);
    EXPECT_EQ(line, row.headline);
    EXPECT_EQ(line.find("Refresh"), std::string::npos);
  }
  EXPECT_EQ(ConnectionRowPlan::headline(std::nullopt, "Codex", unchecked, kNow),
            "Checking… Codex's configuration hasn't been checked yet.");
  // The line shown while waiting for the library follows the same rule: an unchecked client has
  // not failed, so nothing may say it couldn't be checked.
  EXPECT_EQ(ConnectionRowPlan::awaitingLibrary("Codex", unchecked).find("couldn't"), std::string::npos);
}

TEST(ConnectionRowPlanTest, ActionsByStateAndFindings) {
  // The findings differ in what a user could do about them: a proven old entry can be removed by
  // instructions, while a mere clue can't.
  Found legacyInProject = ok({e("old", ConnectionEntryKind::provenLegacy, Scope::project, "/w")});
  Found clue = ok({e("x", ConnectionEntryKind::possibleLegacy)});
  Found conflict = ok();
  conflict.conflictsOurName = true;
  Found userOurs = ok({e("vesk-memory", ConnectionEntryKind::ours), e("s", ConnectionEntryKind::staleOurs)});
  // Differs from userOurs just in the scope of the stale entry. That alone takes Remove away and
  // offers the config file instead, as the two unregistered rows below show.
  Found projectOurs = ok({e("vesk-memory", ConnectionEntryKind::ours),
                          e("s", ConnectionEntryKind::staleOurs, Scope::project, "/w")});
  Found repoOnly = ok({e("r", ConnectionEntryKind::foreign, Scope::repo, "/w")});
  Found fileError;
  fileError.status = "unknown";
  fileError.errorCode = "invalid_json";
  Found unchecked;
  unchecked.status = "unknown";
  unchecked.errorCode = "not_checked";
  using A = Action;
  struct Row {
    std::string why;
    ConnectionRowPlan::State state;
    // No finding is not the same as a finding without entries. A registered, active row with
    // nullopt is not offered Connect, because it is unknown whether our entry exists. With an
    // empty ok() it is known to be missing, and Connect comes first.
    std::optional<Found> found;
    bool registered;
    std::vector<Action> expected;
  };
  // Registration mostly decides between Connect and the trio of test, rotate and remove, and the
  // state decides what stands around them. A stale scan offers Refresh alone, even when
  // registered. Copying instructions appears with a proven old entry or a file error, but not with
  // a possible one.
  const std::vector<Row> rows = {
      {"no state", std::nullopt, std::nullopt, false, {A::connect, A::refresh}},
      {"starting, registered", "starting", std::nullopt, true, {A::testLauncher, A::rotate, A::remove, A::refresh}},
      {"stale", "scan_stale", std::nullopt, true, {A::refresh}},
      {"active, not connected", "not_connected_active", std::nullopt, false, {A::connect, A::notNow, A::refresh}},
      {"opted out", "opted_out", std::nullopt, false, {A::connect, A::refresh}},
      {"unknown, unconfigured", "scan_unknown_unconfigured", fileError, false, {A::notNow, A::revealConfig, A::refresh}},
      {"unknown, a file code", "scan_unknown", fileError, false, {A::revealConfig, A::copyInstructions, A::refresh}},
      {"unknown, no findings", "scan_unknown", std::nullopt, false, {A::revealConfig, A::refresh}},
      // Not checked yet: Connect, or the connected row's buttons, check it on their way.
      {"not checked yet", "scan_unknown", unchecked, false, {A::connect, A::revealConfig, A::refresh}},
      {"not checked yet, registered", "scan_unknown", unchecked, true,
       {A::testLauncher, A::rotate, A::remove, A::revealConfig, A::refresh}},
      {"not checked yet, unconfigured", "scan_unknown_unconfigured", unchecked, false,
       {A::connect, A::notNow, A::revealConfig, A::refresh}},
      {"unreachable, registered", "fault_unreachable", std::nullopt, true,
       {A::testLauncher, A::refresh, A::rotate, A::remove}},
      {"unreachable, not registered", "fault_unreachable", std::nullopt, false, {A::testLauncher, A::refresh, A::connect}},
      {"review clue, registered, removable", "review_clue", legacyInProject, true,
       {A::revealConfig, A::copyInstructions, A::refresh, A::testLauncher, A::rotate, A::remove}},
      {"review clue, nothing removable", "review_clue", clue, true,
       {A::revealConfig, A::refresh, A::testLauncher, A::rotate, A::remove}},
      {"name conflict", "name_conflict", conflict, false, {A::revealConfig, A::refresh}},
      {"legacy, not registered", "legacy_detected", legacyInProject, false,
       {A::revealConfig, A::copyInstructions, A::connect, A::refresh}},
      {"repo entries only", "config_note", repoOnly, true,
       {A::revealInFinder, A::refresh, A::testLauncher, A::rotate, A::remove}},
      {"unregistered entry, user scope", "fault_unregistered_entry", userOurs, false, {A::connect, A::remove, A::refresh}},
      {"unregistered entry, a project one", "fault_unregistered_entry", projectOurs, false,
       {A::connect, A::revealConfig, A::refresh}},
      {"other", "connected_active", std::nullopt, true, {A::testLauncher, A::rotate, A::remove, A::refresh}},
      // Registered by the helper, but no entry of ours in the file: a Connect
      // that ended before it wrote one. Connect again finishes it.
      {"registered, no entry, no state yet", std::nullopt, clue, true,
       {A::connect, A::testLauncher, A::rotate, A::remove, A::refresh}},
      {"registered, no entry", "connected_active", ok(), true,
       {A::connect, A::testLauncher, A::rotate, A::remove, A::refresh}},
      {"registered, the entry there", "connected_active", userOurs, true,
       {A::testLauncher, A::rotate, A::remove, A::refresh}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Compares whole lists, so the order of the buttons counts as well as the choice.
    EXPECT_EQ(ConnectionRowPlan::actions(row.state, row.found, row.registered), row.expected);
  }
  // Names are matched exactly, including case; another spelling gives no action.
  EXPECT_EQ(ConnectionRowPlan::action("notNow"), Action::notNow);
  EXPECT_FALSE(ConnectionRowPlan::action("notnow"));
}

TEST(ConnectionRowPlanTest, WordsForTimeCausesAndSkips) {
  struct Age {
    double seconds;
    std::string words;
  };
  // Ages are rounded down to the largest whole unit: 119.9 s is still 1 minute and 86399 s is 23
  // hours, one second short of a day. A negative age, as after a clock is set back, falls into the
  // shortest wording.
  for (const auto& [seconds, words] : std::vector<Age>{{59, "less than a minute"}, {60, "1 minute"}, {119.9, "1 minute"},
                                                       {120, "2 minutes"}, {3600, "1 hour"}, {86399, "23 hours"},
                                                       {86400, "1 day"}, {172800, "2 days"}, {-5, "less than a minute"}})
    EXPECT_EQ(ConnectionRowPlan::ageWords(seconds), words) << seconds;

  Found f = ok();
  // An observation exactly 7200 s old still passes the two-hour limit, so the sentence goes on to
  // the scan time, which is 8 days and 0.75 s back.
  f.observedAt = yorv::iso8601(kNow - 7200);
  f.scannedAt = "2026-12-07T11:59:59.250Z";  // eight days ago, with a fraction
  EXPECT_EQ(ConnectionRowPlan::staleWords("Codex", f, kNow),
            "Codex was last checked 8 days ago, and a check over 7 days old isn't relied on. Click Refresh to check "
            "it again.");
  // One second more and the two-hour sentence wins, though the scan time is unchanged, so the
  // observation is looked at first.
  f.observedAt = yorv::iso8601(kNow - 7201);
  EXPECT_EQ(ConnectionRowPlan::staleWords("Codex", f, kNow), "Not checked in the last two hours. Click Refresh.");
  // A time that can't be parsed is treated like one that is too old, not like a fresh one.
  f.observedAt = "yesterday";
  EXPECT_EQ(ConnectionRowPlan::staleWords("Codex", f, kNow), "Not checked in the last two hours. Click Refresh.");

  // The first code doesn't decide the words here; the cap is what gets explained.
  EXPECT_EQ(ConnectionRowPlan::repoSkipWhy({"outside_approved_roots", "cap_reached"}),
            "a file was too large, or there were too many");
  EXPECT_EQ(ConnectionRowPlan::repoSkipWhy({"bad_shape"}), "a settings file couldn't be read");
  // This code is not about a project folder, so there is no reason to show, and the caller has to
  // cope with none.
  EXPECT_FALSE(ConnectionRowPlan::repoSkipWhy({"cli_failed"}));
  // An unknown code still gives words, the same general cause the headline uses.
  EXPECT_EQ(ConnectionRowPlan::causeWords("nope"), "it could not be read");

  Found partial = ok();
  partial.complete = true;
  // The client's own configuration was read in full and just the project folders fell short. The
  // sentence therefore names the reason from the skip codes and suggests picking fewer folders.
  partial.repoComplete = false;
  partial.repoCoverage = std::make_shared<const Json>(Json::parse(R"({"skip_codes":["deadline_reached"]})"));
  EXPECT_EQ(ConnectionRowPlan::incompleteWords("Codex", partial),
            "some project folders weren't checked (ran out of time). Click Refresh. If it happens again, click "
            "Choose project folders… and pick fewer folders.");
  // Now both parts are unfinished. The client's own configuration takes precedence, and the advice
  // about folders is left out.
  partial.complete = false;
  EXPECT_EQ(ConnectionRowPlan::incompleteWords("Codex", partial),
            "the check ran out of time before it had read all of Codex's configuration. Click Refresh.");
}

TEST(ConnectionRowPlanTest, FindingsReadBackFromTheSnapshot) {
  // Several fields have a wrong type on purpose: the generation is a boolean, the link flag is
  // text, the project list is an object, one entry has an unknown kind and another is a number.
  // Each of these is dropped or set to its default without losing the rest.
  const std::string snapshot =
      R"({"schema":2,"scan_gen":true,"scanned_at":"2026-12-15T11:00:00Z","clients":{"codex":{"status":"ok",)"
      R"("via_symlink":"yes","profile":{"config_path":"/h/.codex/config.toml"},"observed_at":"2026-12-15T11:00:00Z",)"
      R"("user_entries":[{"name":"a","kind":"ours","code":"our_launcher","config_path":"/c"},{"name":"b","kind":"odd"},5],)"
      R"("project_entries":{},"facts":{"complete":true,"kinds":{"user":{"ours":2,"foreign":true},"repo":{"ours":1}}}}}})";
  auto found = Found::from(snapshot, "codex");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->envSource, "default");
  EXPECT_FALSE(found->viaSymlink);
  EXPECT_FALSE(found->scanGen);
  // Of the three user entries just "a" is usable.
  ASSERT_EQ(found->entries.size(), 1u);
  // Counts are added up over the scopes, 2 from user and 1 from repo. They come from the facts and
  // not from the entries, of which one was read, and the boolean count for foreign is left out.
  EXPECT_EQ(found->kindCounts, (std::map<std::string, std::int64_t>{{"ours", 3}}));
  EXPECT_EQ(found->complete, true);
  // The snapshot has no repo_complete, and its absence does not read as true.
  EXPECT_FALSE(found->repoComplete);
  EXPECT_FALSE(Found::from(snapshot, "claude-code"));
  // The status is the one field tested here whose wrong type refuses the whole finding.
  EXPECT_FALSE(Found::from(std::string(R"({"clients":{"codex":{"status":1}}})"), "codex"));
  EXPECT_FALSE(Found::from(std::nullopt, "codex"));

  Found a = ok(), b = ok();
  // Coverage is held through a pointer but compared by content. One that was never set equals an
  // empty object, so a plain comparison of pointers would report a change where there is none.
  b.repoCoverage = std::make_shared<const Json>(Json::object());
  EXPECT_EQ(a, b);
  b.repoCoverage = std::make_shared<const Json>(Json::parse(R"({"mode":"complete"})"));
  EXPECT_NE(a, b);
}

TEST(ConnectionRowPlanTest, Notes) {
  const std::string home = "/home/u";
  EXPECT_EQ(ConnectionRowPlan::tilde("/home/u", home), "~");
  EXPECT_EQ(ConnectionRowPlan::tilde("/home/u/.claude.json", home), "~/.claude.json");
  // This path begins with the same letters as the home folder but lies outside it, so the match
  // must end at a slash or at the end of the path.
  EXPECT_EQ(ConnectionRowPlan::tilde("/home/user2/x", home), "/home/user2/x");

  Found codex = ok();
  codex.configPath = "/home/u/.codex-work/config.toml";
  // An override names the variable the path came from, here CODEX_HOME; the default profile
  // further down gets a different sentence.
  codex.envSource = "env_override";
  EXPECT_EQ(ConnectionRowPlan::profileNote(codex, "codex", home), "Checked ~/.codex-work/config.toml, from CODEX_HOME.");
  codex.viaSymlink = true;
  EXPECT_EQ(ConnectionRowPlan::profileNote(codex, "codex", home),
            "Checked ~/.codex-work/config.toml, from CODEX_HOME. ~/.codex-work/config.toml is a link; the file it "
            "points to was checked.");
  Found claude = ok();
  // The tab in the file name is shown as a question mark, so a path can't disturb the line it is
  // shown in.
  claude.configPath = "/home/u/od\td.json";
  EXPECT_EQ(ConnectionRowPlan::profileNote(claude, "claude-code", home),
            "Checked default ~/od?d.json. If your shell sets CLAUDE_CONFIG_DIR, Integrations cannot see that profile.");

  // Exactly two hours before the fixed noon, which gives the note.
  codex.observedAt = "2026-12-15T10:00:00Z";
  EXPECT_EQ(ConnectionRowPlan::checkedNote(codex, "codex", kNow),
            "Codex was last checked 2 hours ago. It is checked again when you click Refresh, Connect, Rotate or Remove.");
  // Half a second later the age is 7199.5 s, just short of two hours, and there is no note.
  codex.observedAt = "2026-12-15T10:00:00.5Z";
  EXPECT_FALSE(ConnectionRowPlan::checkedNote(codex, "codex", kNow));
  EXPECT_FALSE(ConnectionRowPlan::checkedNote(codex, "claude-code", kNow));
  // The unchecked code brings a note of its own, although the observation time is still the one
  // that just gave none.
  codex.errorCode = "not_checked";
  EXPECT_EQ(ConnectionRowPlan::checkedNote(codex, "codex", kNow),
            "Checking Codex runs the codex command, so it happens only when you click Refresh, Connect, Rotate or "
            "Remove. Click Refresh to check it.");

  struct Cover {
    std::string json;
    std::optional<std::string> note;
  };
  // The number picks the wording, "1 project folder" but "0 project folders". With no skip codes
  // the brackets disappear while the number skipped stays. A mode that is not text gives no note.
  const std::vector<Cover> covers = {
      {R"({"mode":"complete","checked":1})", "Checked the settings in 1 project folder."},
      {R"({"mode":"partial","checked":3,"skipped":2,"skip_codes":["cap_reached"]})",
       "Checked the settings in 3 project folders; skipped 2 (a file was too large, or there were too many)."},
      {R"({"mode":"partial","checked":0,"skipped":1,"skip_codes":[]})",
       "Checked the settings in 0 project folders; skipped 1."},
      {R"({"mode":"not_configured"})",
       "Settings kept inside project folders aren't checked. Choose project folders to check them."},
      {R"({"mode":1})", std::nullopt},
  };
  for (const auto& c : covers) {
    auto json = Json::parse(c.json);
    EXPECT_EQ(ConnectionRowPlan::coverageNote(&json), c.note) << c.json;
  }
  // The coverage is passed as a pointer because a finding may have none; null then simply gives no
  // note.
  EXPECT_FALSE(ConnectionRowPlan::coverageNote(nullptr));

  // Holds, for each client, the state whose notification did not go out, and for one of them a
  // reason.
  auto notice = Json::parse(R"({"undelivered":{"codex":{"state":"fault_config"},"claude-code":{"state":"name_conflict","why":"not_determined"}}})");
  EXPECT_EQ(ConnectionRowPlan::undeliveredNote(notice, "codex", std::string("fault_config")),
            "Ombrel Viraro couldn't show a notification about this: the notification service didn't take it. It tries "
            "again at the next check.");
  // The note appears just while the row is still in the state that went unannounced. Once the
  // state has changed, or there is none, the old failure no longer concerns the row.
  EXPECT_FALSE(ConnectionRowPlan::undeliveredNote(notice, "codex", std::string("config_note")));
  EXPECT_FALSE(ConnectionRowPlan::undeliveredNote(notice, "codex", std::nullopt));
  // One client is enough: its state matches the undelivered one and the reason is not_determined.
  // The other client having no state doesn't prevent it.
  EXPECT_TRUE(ConnectionRowPlan::wantsPermission(notice, {{"claude-code", "name_conflict"}, {"codex", std::nullopt}}));
  // The same client in another state no longer matches, so permission is not asked for.
  EXPECT_FALSE(ConnectionRowPlan::wantsPermission(notice, {{"claude-code", "fault_config"}}));
  // The zero-width space takes three bytes but becomes a single question mark, as does the control
  // character, while the accented letter stays. The literal is split after \x01 because the
  // following "c" would otherwise be read as part of the hex escape.
  EXPECT_EQ(ConnectionRowPlan::visible("a\u200Bb\x01" "c\u00E9"), "a?b?c\u00E9");
}

TEST(ConnectionRowPlanTest, InstructionsQuoteEveryNameAndRefuseHiddenCharacters) {
  // Each entry takes a different path through the instructions: a quote in the name, a folder with
  // a space, a folder that looks like an option, a relative folder, a repo file, a hidden
  // character, and a clue that must not be listed for removal.
  Found f = ok({e("it's", ConnectionEntryKind::provenLegacy),
                e("proj", ConnectionEntryKind::provenLegacy, Scope::project, "/w/my app"),
                e("rel", ConnectionEntryKind::provenLegacy, Scope::project, "-rf"),
                e("relative", ConnectionEntryKind::provenLegacy, Scope::project, "work/app"),
                e("repo", ConnectionEntryKind::provenLegacy, Scope::repo, "/w/r"),
                e("tab\tname", ConnectionEntryKind::provenLegacy, Scope::user, std::nullopt, "legacy_env_loopback"),
                e("maybe", ConnectionEntryKind::possibleLegacy)});
  // Index 4 is the repo entry. It lives in a file of its own, and the text has to name that file
  // instead of the client's main one.
  f.entries[4].configPath = "/w/r/.mcp.json";
  auto text = ConnectionRowPlan::instructions(std::nullopt, f, "claude-code", "Claude Code", "/home/u");
  ASSERT_TRUE(text);
  // A command is given where it can be pasted as it stands. The quote in the name is closed,
  // escaped and reopened, and "--" ends the options. Folders that are not absolute get just the
  // key to delete, since "cd" would take "-rf" for options and "work/app" would depend on the
  // current folder. The clue at the end is counted but not named.
  EXPECT_EQ(*text,
            "Ombrel Viraro did not change any file. To tidy Claude Code's configuration yourself:\n"
            "\n"
            "• \"it's\" runs a vesk-memory checkout's bridge against the retired local address. Run `claude mcp remove "
            "--scope user -- 'it'\\''s'`, or delete the \"it's\" key from the top-level \"mcpServers\" object in "
            "/home/u/.claude.json.\n"
            "• \"proj\" runs a vesk-memory checkout's bridge against the retired local address. Run `cd '/w/my app' && "
            "claude mcp remove --scope local -- 'proj'`, or delete the \"proj\" key from \"projects\" › \"/w/my app\" › "
            "\"mcpServers\" in /home/u/.claude.json.\n"
            "• \"rel\" runs a vesk-memory checkout's bridge against the retired local address. Delete the \"rel\" key "
            "from \"projects\" › \"-rf\" › \"mcpServers\" in /home/u/.claude.json.\n"
            "• \"relative\" runs a vesk-memory checkout's bridge against the retired local address. Delete the "
            "\"relative\" key from \"projects\" › \"work/app\" › \"mcpServers\" in /home/u/.claude.json.\n"
            "• \"repo\" runs a vesk-memory checkout's bridge against the retired local address. Delete the \"repo\" key "
            "from \"mcpServers\" in /w/r/.mcp.json.\n"
            "• An entry whose name or folder holds hidden characters points at the retired local address (port 8484 "
            "or 8486). Use Reveal config file and remove it in an editor; no command is given for it.\n"
            "\n"
            "1 other entry may not be an old memory setup. Use Reveal config file to look; these steps leave it alone.\n"
            "\n"
            "Leave everything else as it is. Then click Connect in Settings › Integrations if Claude Code isn't "
            "connected, and start a new Claude Code session.");

  Found codex = ok({e("x", ConnectionEntryKind::provenLegacy)});
  codex.configPath = "/home/u/.codex work/config.toml";
  // The helper gives each entry the other client's path, so it has to be set to match the finding.
  codex.entries[0].configPath = codex.configPath;
  codex.envSource = "env_override";
  auto codexText = ConnectionRowPlan::instructions(std::nullopt, codex, "codex", "Codex", "/home/u");
  ASSERT_TRUE(codexText);
  // The override has to be repeated in the command, or it would act on the default profile. Its
  // value is the folder of the config file, quoted because of the space.
  EXPECT_NE(codexText->find("Run `CODEX_HOME='/home/u/.codex work' codex mcp remove -- 'x'`, or delete the "
                            "[mcp_servers.x] table in /home/u/.codex work/config.toml."),
            std::string::npos)
      << *codexText;

  // A foreign entry is nothing to tidy up, so there is no text at all instead of an empty list.
  EXPECT_FALSE(ConnectionRowPlan::instructions(std::nullopt, ok({e("x", ConnectionEntryKind::foreign)}), "codex",
                                               "Codex", "/home/u"));
  Found broken;
  broken.status = "unknown";
  // The file couldn't be read, so there are no entries to list. The text explains the cause and
  // how to mend the file instead.
  broken.errorCode = "symlink_in_path";
  broken.configPath = "/home/u/.claude.json";
  EXPECT_EQ(ConnectionRowPlan::instructions(std::nullopt, broken, "claude-code", "Claude Code", "/home/u"),
            "Ombrel Viraro couldn't check /home/u/.claude.json: it's reached through a link this app won't follow. "
            "Open it in an editor, or move it back to a regular local file, then click Refresh in Settings › "
            "Integrations.");
  // A failed command is not a fault in the file, so there are no steps to give.
  broken.errorCode = "cli_failed";
  EXPECT_FALSE(ConnectionRowPlan::instructions(std::nullopt, broken, "codex", "Codex", "/home/u"));
}

}  // namespace
