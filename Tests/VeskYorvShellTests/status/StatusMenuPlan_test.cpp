/*
 * Checks the status menu as data: a model of the library, a health reading and a few optional
 * inputs go into StatusMenuPlan::entries, and the entries that come back are flattened to indented
 * text and compared with golden strings. Small builders make the ready model and the health lanes,
 * so a test changes only what it is about. The tray glyph is computed by a separate call from the
 * same inputs, which is why several tests assert both and must hand both the same credentials. The
 * remaining tests call the helpers behind the rows directly: problemRow, wrap, shortForm and
 * shortName.
 */
#include "status/StatusMenuPlan.hpp"

#include "connections/AgentCredentials.hpp"
#include "health/HealthReport.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

using namespace shell;
using EntryKind = StatusMenuEntry::Kind;

namespace {

// Turns a command into the words the goldens show in brackets. Only openPath, copy and sleep carry
// a payload, so only they print one; sleep prints the mode's raw value, such as "above-floor".
std::string smpCommand(const StatusMenuCommand& c) {
  using K = StatusMenuCommand::Kind;
  switch (c.kind) {
    case K::openPath: return "openPath " + c.text;
    case K::copy: return "copy " + c.text;
    case K::sleep: return "sleep " + std::string(KeepAwakeModes::rawValue(c.mode));
    case K::open: return "open";
    case K::start: return "start";
    case K::stop: return "stop";
    case K::settings: return "settings";
    case K::updates: return "updates";
    case K::refresh: return "refresh";
    case K::quit: return "quit";
    case K::storageSettings: return "storageSettings";
    case K::screenOn: return "screenOn";
    case K::integrations: return "integrations";
  }
  // Reached only when the kind equals none of the enumerators handled above. The switch has no
  // default, so a compiler with switch warnings on can point at a newly added kind.
  return "?";
}

// One line per entry, children indented: the golden form of a plan.
void smpDump(const std::vector<StatusMenuEntry>& entries, std::string& out, const std::string& indent = "") {
  for (const auto& e : entries) {
    out += indent;
    switch (e.kind) {
      case EntryKind::header: out += "header " + e.title + " | " + e.line; break;
      case EntryKind::section: out += "section " + e.title; break;
      case EntryKind::text: out += "text " + e.title; break;
      case EntryKind::separator: out += "---"; break;
      // The order of the brackets is part of every golden string: subtitle, badge, icon, command,
      // off, checked, key, tooltip. Moving one of these lines breaks comparisons although the plan
      // itself has not changed.
      case EntryKind::row: {
        const auto& r = e.row;
        out += "row " + r.title;
        // Optional parts print only when set, so an exact comparison also proves that a part is
        // absent. The reverse holds for enabled: the usual state prints nothing and a disabled row
        // prints [off].
        if (r.subtitle) out += " [sub " + *r.subtitle + "]";
        if (r.badge) out += " [badge " + *r.badge + "]";
        if (r.icon) out += " [icon " + std::string(rawValue(*r.icon)) + "]";
        if (r.command) out += " [" + smpCommand(*r.command) + "]";
        if (!r.enabled) out += " [off]";
        if (r.checked) out += " [checked]";
        if (!r.key.empty()) out += " [key " + r.key + "]";
        if (r.tooltip) out += " [tip " + *r.tooltip + "]";
        // A row ends its own line here, before its children, and the continue below skips the
        // newline shared by the other kinds. Without that, a blank line would follow each row.
        out += "\n";
        // Each level adds two spaces, so a search for "  row " or "  text " finds entries inside a
        // submenu and not those at the top.
        smpDump(r.children, out, indent + "  ");
        continue;
      }
    }
    out += "\n";
  }
}

// Fixes the product name to "Vesk" and leaves out the credentials argument, so locked clients come
// from the model alone. Tests that need another name or the helper's list call entries themselves.
std::string smpPlan(const StatusItemModel& model, const HealthReading& health,
                    const std::optional<StatusMenuPlan::Sleep>& sleep = std::nullopt,
                    const std::optional<std::string>& updatesOff = std::nullopt) {
  std::string out;
  smpDump(StatusMenuPlan::entries("Vesk", model, health, sleep, updatesOff), out);
  return out;
}

// The defaulted {} makes an empty optional, not an empty string: a check built without a reason
// has no reason at all, and its row then gets no tooltip.
HealthLane smpCheck(std::string key, HealthStatus status, std::string label, std::optional<std::string> reason = {},
                    std::optional<std::string> badge = {}, std::optional<std::string> command = {}) {
  HealthLane lane;
  lane.key = std::move(key);
  lane.status = status;
  lane.label = std::move(label);
  lane.reason = std::move(reason);
  lane.badge = std::move(badge);
  lane.command = std::move(command);
  return lane;
}

// The healthy baseline: glyph ready, four running lanes, and stopping allowed. canStart is not set
// here, and the goldens accordingly show Start Vesk as [off].
StatusItemModel smpReady() {
  StatusItemModel m;
  m.glyph = YorvGlyph::ready;
  m.stateLine = "Ready \u2014 saving new sessions";
  m.canStop = true;
  // The fields are name, state, detail and action. The detail comes back as the lane's tooltip; an
  // empty action means the lane has no advice, which matters because advice alone puts a library
  // under "Needs attention".
  for (auto name : {"your library", "reading new sessions", "search", "background updates"})
    m.lanes.push_back({name, "running", std::string("detail of ") + name, std::nullopt});
  return m;
}

// The end of the menu when no keep-awake state is passed and updates are on. It begins with its
// own separator, so a golden that ends in smpTail must not add one. A Sleep row or a reason for
// updates being off changes these lines.
const std::string smpTail =
    "---\n"
    "row Open Vesk [open] [key o]\n"
    "row Settings\u2026 [settings] [key ,]\n"
    "row Check for Updates\u2026 [updates]\n"
    "---\n"
    "row Quit Vesk [quit] [key q] [tip Quitting stops saving new sessions until Vesk starts again. Closing the "
    "window does not.]\n";

}  // namespace

TEST(StatusMenuPlanTest, AReadyLibraryWithAClearReportCountsItsLanesAndChecks) {
  // The badge counts lanes and checks together: four lanes plus three green checks give 7. The
  // lanes come first, with their first letter raised and their state added after a dash.
  const auto health = HealthReading::report(
      "All good", {smpCheck("a", HealthStatus::green, "Backups", "Last backup today."),
                   smpCheck("b", HealthStatus::green, "Disk"), smpCheck("c", HealthStatus::green, "Index")});
  // Compares the whole plan, so an extra or missing entry fails. The two separators in a row are
  // expected: nothing stands between them when there is no problem to list.
  EXPECT_EQ(smpPlan(smpReady(), health),
            "header Vesk | All good\n"
            "---\n"
            "---\n"
            "row All clear [badge 7 checks]\n"
            "  row Your library \u2014 running [icon green] [off] [tip detail of your library]\n"
            "  row Reading new sessions \u2014 running [icon green] [off] [tip detail of reading new sessions]\n"
            "  row Search \u2014 running [icon green] [off] [tip detail of search]\n"
            "  row Background updates \u2014 running [icon green] [off] [tip detail of background updates]\n"
            "  row Backups [icon green] [off] [tip Last backup today.]\n"
            "  row Disk [icon green] [off]\n"
            "  row Index [icon green] [off]\n"
            "  ---\n"
            "  row Stop Vesk [stop]\n"
            "  row Start Vesk [start] [off]\n" +
                smpTail);
  // The ready glyph needs both sides: a model that is ready and a report whose checks are all
  // green.
  EXPECT_EQ(StatusMenuPlan::glyph(smpReady(), health), YorvGlyph::ready);
}

// A keyring that keeps credentials locked: one row under "Needs attention",
// whatever the number of clients, never "All good" above it; the status's
// word stands only until the shell has the helper's list of clients.
TEST(StatusMenuPlanTest, ALockedKeyringIsOneRowThatNeedsAttention) {
  const auto health = HealthReading::report("All good", {smpCheck("a", HealthStatus::green, "Backups")});
  // The status names locked clients in this field. It is used here because smpPlan passes no
  // credential list of its own.
  auto locked = smpReady();
  locked.lockedCredentials = {"claude-code"};
  const std::string plan = smpPlan(locked, health);
  const std::string reason =
      "Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it (for example in "
      "Passwords and Keys), then try Claude Code again.";
  // The row's subtitle is compared through shortForm instead of a literal, so this test does not
  // depend on where the long sentence is cut.
  EXPECT_TRUE(plan.starts_with("header Vesk | Your keyring is locked\n---\nsection Needs attention\nrow Keyring "
                               "locked [sub " +
                               StatusMenuPlan::shortForm(reason) + "] [icon red]\n"))
      << plan;
  EXPECT_NE(plan.find("  row Open Integrations\u2026 [integrations]\n"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("All good"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("row All clear"), std::string::npos) << plan;
  // Five is the four lanes plus the one green check; the keyring row is not counted. The title
  // changes from "All clear" to "Services" because something above needs attention.
  EXPECT_NE(plan.find("row Services [badge 5 checks]"), std::string::npos) << plan;
  EXPECT_EQ(StatusMenuPlan::glyph(locked, health), YorvGlyph::degraded);

  locked.lockedCredentials = {"claude-code", "codex"};
  const std::string both = smpPlan(locked, health);
  // find and rfind give the same position only when the text does not occur twice, so two locked
  // clients still share one row. The next check proves that this row names both of them.
  EXPECT_EQ(both.find("row Keyring locked"), both.rfind("row Keyring locked")) << both;
  EXPECT_NE(both.find("  text Ombrel Viraro can't read the credentials of Claude Code\n  text and Codex because"),
            std::string::npos)
      << both;

  // The helper's list, heard the moment it changed, outranks a status of
  // half a minute ago either way: unlocked since, or locked since.
  std::string unlocked;
  // An empty list is an answer, not a missing one: the helper refuses nobody, so the model's two
  // locked clients are ignored. Leaving the argument out, as smpPlan does, would let them count.
  smpDump(StatusMenuPlan::entries("Vesk", locked, health, std::nullopt, std::nullopt, std::vector<HealthLane>{}),
          unlocked);
  EXPECT_TRUE(unlocked.starts_with("header Vesk | All good\n")) << unlocked;
  EXPECT_EQ(StatusMenuPlan::glyph(locked, health, std::vector<HealthLane>{}), YorvGlyph::ready);
  yorv::YorvMCPClientStatus claude;
  claude.client = "claude-code";
  claude.credential = "locked";
  std::string lockedSince;
  // The other direction: the model knows of no locked client, but the helper's list does.
  smpDump(StatusMenuPlan::entries("Vesk", smpReady(), health, std::nullopt, std::nullopt,
                                  AgentCredentialStore::lanes({claude})),
          lockedSince);
  // Compares everything up to the first wrapped line, so the header, section and row must be the
  // same whether the lock was learned from the status or from the helper.
  EXPECT_EQ(lockedSince.substr(0, lockedSince.find("  text")), plan.substr(0, plan.find("  text"))) << lockedSince;
}

// Each problem is one row under "Needs attention", and every row says what
// it is: the report's agent-connection check that names only clients the
// helper already refuses is not a second row for them; a check that counts
// another client, or does not say which, stays, in words of its own when it
// sent none. Matched by client: one locked client and one unrelated broken
// connection are two rows, though both count one.
TEST(StatusMenuPlanTest, ARefusedClientIsOneRowWithWordsWhateverTheReportCounts) {
  // A client with no credential word is one the helper has no complaint about; it yields no row,
  // as codex shows in the lists built below.
  auto client = [](const std::string& name, std::optional<std::string> credential) {
    yorv::YorvMCPClientStatus s;
    s.client = name;
    s.credential = std::move(credential);
    return s;
  };
  // The check as the web process sends it: its faults counted, and named
  // in its clients where it names them.
  auto agents = [](std::int64_t faults, std::vector<std::string> faulty, std::optional<std::string> reason) {
    // The fault count and the named clients are set separately, so a case can count a fault that
    // nobody is named for. The check goes through HealthReport::parse as JSON, not through
    // smpCheck, so that the client names are read the way a real body gives them.
    yorv::Json clients = yorv::Json::object();
    for (const auto& name : faulty) clients[name] = {{"state", "fault_unreachable"}, {"severity", "fault"}};
    // A client that is listed but not at fault is present in each body. It must not keep the check
    // on the menu when the clients that are at fault are already covered by the helper.
    clients["gemini"] = {{"state", "waiting_first_use"}, {"severity", "green"}};
    yorv::Json check{{"status", "red"}, {"label", "Agent connections"}, {"fault_count", faults}, {"clients", clients}};
    // Without a reason the key is left out altogether, which is the case where the menu has to
    // supply words of its own.
    if (reason) check["reason"] = *reason;
    const yorv::Json body{{"success", true},
                          {"data", {{"checks", {{"agent_connections", check}, {"db", {{"status", "green"},
                                                                                       {"label", "Database"}}}}},
                                    {"rollup", {{"headline", "All good"}}}}}};
    return HealthReport::parse(body.dump());
  };
  const std::vector<std::string> none;
  // One lane, not two, since codex has no credential word. The locked pair on the next line
  // becomes a single keyring row when planned.
  const auto lost = AgentCredentialStore::lanes({client("claude-code", "missing"), client("codex", std::nullopt)});
  const auto locked = AgentCredentialStore::lanes({client("claude-code", "locked"), client("codex", "locked")});
  const auto claudeLocked = AgentCredentialStore::lanes({client("claude-code", "locked"), client("codex", std::nullopt)});
  const std::string lostTitle = "Claude Code \u2014 not connected";
  // What decides is the names, not the numbers. With faults for claude-code and codex and only
  // claude-code lost, codex is uncovered, so the check stays and the header says 2 things. With
  // one fault for codex and one lost claude-code, the counts match but the clients differ, so both
  // rows stay.
  struct Case {
    const char* what;
    HealthReading health;
    std::vector<HealthLane> credentials;
    std::vector<std::string> rows;  // the titles under "Needs attention", in order
    // The header text after the product name. The keyring sentence appears only while the keyring
    // is the single problem; beside another row the header goes back to counting.
    std::string line;
  } cases[] = {
      {"a lost credential the report also counts", agents(1, {"claude-code"}, std::nullopt), lost, {lostTitle},
       "1 thing needs attention"},
      {"a locked keyring holding both clients the report counts", agents(2, {"claude-code", "codex"}, std::nullopt),
       locked, {"Keyring locked"}, "Your keyring is locked"},
      {"the report counts one more than the lost one", agents(2, {"claude-code", "codex"}, std::nullopt), lost,
       {lostTitle, "Agent connections"}, "2 things need attention"},
      {"a locked client and the wiki's broken connection, one each", agents(1, {"wiki"}, std::nullopt), claudeLocked,
       {"Keyring locked", "Agent connections"}, "2 things need attention"},
      {"a lost credential and an unrelated fault of the same count", agents(1, {"codex"}, std::nullopt), lost,
       {lostTitle, "Agent connections"}, "2 things need attention"},
      {"a report that counts a fault without naming it", agents(1, none, std::nullopt), lost,
       {lostTitle, "Agent connections"}, "2 things need attention"},
      {"the report alone, without words", agents(1, {"codex"}, std::nullopt), {}, {"Agent connections"},
       "1 thing needs attention"},
      {"the report alone, with words", agents(3, none, std::string("Codex can't reach the library.")), {},
       {"Agent connections"}, "1 thing needs attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = StatusMenuPlan::entries("Vesk", smpReady(), c.health, std::nullopt, std::nullopt,
                                                 c.credentials);
    std::string dump;
    smpDump(entries, dump);
    EXPECT_TRUE(dump.starts_with("header Vesk | " + c.line + "\n")) << dump;
    std::vector<std::string> rows;
    // Tracks whether the walk is inside the section, so rows further down, such as Services or
    // Open Vesk, are not taken for problems.
    bool under = false;
    for (const auto& e : entries) {
      // The section's rows run to the next separator or section.
      if (e.kind == EntryKind::section) under = e.title == "Needs attention";
      else if (e.kind == EntryKind::separator) under = false;
      else if (e.kind == EntryKind::row && under) {
        rows.push_back(e.row.title);
        // Words under the title, before the row's actions.
        ASSERT_FALSE(e.row.children.empty()) << e.row.title;
        // front() on an empty vector is undefined, which is why the line above is an ASSERT: it
        // ends the test before this one is reached.
        EXPECT_EQ(e.row.children.front().kind, EntryKind::text) << e.row.title << "\n" << dump;
        EXPECT_TRUE(e.row.subtitle.has_value()) << e.row.title;
      }
    }
    // Comparing the ordered lists catches a missing, extra or misplaced row at once.
    EXPECT_EQ(rows, c.rows) << dump;
  }
  std::string alone;
  smpDump(StatusMenuPlan::entries("Vesk", smpReady(), agents(1, none, std::nullopt), std::nullopt, std::nullopt),
          alone);
  // With no reason sent, the menu writes the sentence itself: singular for one fault here, and
  // with the number for three faults below.
  EXPECT_NE(alone.find("  text An agent client's connection to the library stopped\n  text working. Open "
                       "Integrations to see which one and what to\n  text do.\n"),
            std::string::npos)
      << alone;
  std::string three;
  smpDump(StatusMenuPlan::entries("Vesk", smpReady(), agents(3, none, std::nullopt), std::nullopt, std::nullopt),
          three);
  EXPECT_NE(three.find("  text 3 agent clients' connections to the library stopped"), std::string::npos) << three;
}

TEST(StatusMenuPlanTest, AReadyModelStillCheckingShowsTheUnknownGlyphAndTheModelsLine) {
  // While no report has arrived there is no headline to show, so the header falls back to the
  // model's own state line.
  const auto plan = smpPlan(smpReady(), HealthReading::checking());
  EXPECT_TRUE(plan.starts_with("header Vesk | Ready \u2014 saving new sessions\n")) << plan;
  EXPECT_EQ(StatusMenuPlan::glyph(smpReady(), HealthReading::checking()), YorvGlyph::unknown);
  EXPECT_EQ(StatusMenuPlan::glyph(smpReady(), HealthReading::unavailable("x")), YorvGlyph::unknown);
  // A red check makes a ready model degraded; an unmeasured one unknown.
  EXPECT_EQ(StatusMenuPlan::glyph(smpReady(), HealthReading::report("h", {smpCheck("d", HealthStatus::red, "Disk")})),
            YorvGlyph::degraded);
  EXPECT_EQ(StatusMenuPlan::glyph(smpReady(), HealthReading::report("h", {smpCheck("d", HealthStatus::unknown, "D")})),
            YorvGlyph::unknown);
  // A model that is not ready keeps its own glyph.
  auto failed = smpReady();
  // An empty report has nothing against the library, yet the glyph stays off: the health reading
  // can only change the glyph of a model that is ready.
  failed.glyph = YorvGlyph::off;
  EXPECT_EQ(StatusMenuPlan::glyph(failed, HealthReading::report("h", {})), YorvGlyph::off);
}

TEST(StatusMenuPlanTest, AFailedModelThatOffersStartListsItsLanesAndRecoveryUnderNeedsAttention) {
  // Covers a failed library together with a health reading that could not be taken. Both starting
  // and stopping are allowed, and the two commands end up in different places.
  StatusItemModel m;
  m.glyph = YorvGlyph::failed;
  m.stateLine = "Your library stopped.";
  m.recovery = "Open Vesk to see what to do, and if that does not help, quit it and open it again from the menu.";
  m.canStart = true;
  m.canStop = true;
  m.lanes = {{"your library", "failed", std::nullopt, std::string("Restart your computer.")},
             {"search", "waiting", std::nullopt, std::nullopt}};
  const auto health = HealthReading::unavailable("The library did not answer (connection refused).");
  // Once the model has failed, each lane is listed as text, even the one merely waiting, with its
  // advice indented below it. Services therefore has no badge and repeats no lane, and holds only
  // Stop, since Start has moved up beside the advice. The reading that failed becomes a row of its
  // own with a way to try again.
  EXPECT_EQ(smpPlan(m, health),
            "header Vesk | Your library stopped.\n"
            "---\n"
            "section Needs attention\n"
            "text Your library \u2014 failed\n"
            "text    Restart your computer.\n"
            "text Search \u2014 waiting\n"
            "text Open Vesk to see what to do, and if that does not help,\n"
            "text quit it and open it again from the menu.\n"
            "row Start Vesk [start]\n"
            "row Can't check the library [icon unknown]\n"
            "  text The library did not answer (connection refused).\n"
            "  ---\n"
            "  row Try again [refresh]\n"
            "---\n"
            "row Services\n"
            "  row Stop Vesk [stop]\n" +
                smpTail);
}

TEST(StatusMenuPlanTest, ProblemRowsNameTheProductAndOfferTheirOwnCommands) {
  const std::string longReason =
      "Backups are failing because the disk is nearly full; see `df -h /srv` for details and free some space soon.";
  // The two checks differ on purpose: the first has a badge and a command, the second has neither
  // but uses the agent-connection key, which leads to Integrations.
  const auto health = HealthReading::report(
      "Two problems",
      {smpCheck("disk", HealthStatus::red, "Disk space", longReason, std::string("3% free"), std::string("df -h /srv")),
       smpCheck(std::string(HealthReport::agentConnectionsKey), HealthStatus::yellow, "Agent connections",
                "Codex is not connected (no entry)")});
  const auto entries = StatusMenuPlan::entries("Vesk Viraro", smpReady(), health, std::nullopt, std::nullopt);
  std::string out;
  smpDump(entries, out);
  // The disk check has a badge: its reason is no subtitle, only wrapped text.
  EXPECT_NE(out.find("row Disk space [badge 3% free] [icon red]\n"
                     "  text Backups are failing because the disk is nearly full; see\n"
                     "  text `df -h /srv` for details and free some space soon.\n"
                     "  ---\n"
                     "  row Show in Vesk Viraro [openPath /today]\n"
                     "  row Open Library Folder\u2026 [storageSettings]\n"
                     "  row Copy Command [copy df -h /srv] [tip df -h /srv]\n"),
            std::string::npos)
      << out;
  // With no badge the reason also serves as subtitle, in its short form: the cut falls before "
  // (", which drops "(no entry)".
  EXPECT_NE(out.find("row Agent connections [sub Codex is not connected] [icon yellow]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  row Open Integrations\u2026 [integrations]\n"), std::string::npos) << out;
  // The Show row names whatever product it is given, never another.
  const auto other = StatusMenuPlan::problemRow(smpCheck("x", HealthStatus::red, "X"), "Other Name");
  // A check with no reason and no command gets no text, separator or copy row, only the Show row.
  // The ASSERT guards the index on the next line.
  ASSERT_EQ(other.row.children.size(), 1u);
  EXPECT_EQ(other.row.children[0].row.title, "Show in Other Name");
}

TEST(StatusMenuPlanTest, ALongReasonIsCutAtEightLines) {
  std::string reason;
  // The phrase is 18 characters, so the reason is 720 long. Other tests here show lines broken
  // before they reach 58 characters, so the full text would need at least 13 lines.
  for (int i = 0; i < 40; ++i) reason += "lorem ipsum dolor ";
  const auto row = StatusMenuPlan::problemRow(smpCheck("k", HealthStatus::red, "K", reason), "Vesk");
  int texts = 0;
  std::string last;
  for (const auto& child : row.row.children)
    if (child.kind == EntryKind::text) {
      ++texts;
      last = child.title;
    }
  EXPECT_EQ(texts, 8);
  // The last line ends in a space and an ellipsis, unlike a shortened subtitle, where the ellipsis
  // touches the word.
  EXPECT_TRUE(last.ends_with(" \u2026")) << last;
  // Three phrases of 18 characters and one "lorem" make 59, and the ellipsis is the sixtieth.
  EXPECT_EQ(row.row.subtitle, "lorem ipsum dolor lorem ipsum dolor lorem ipsum dolor lorem\u2026");
}

TEST(StatusMenuPlanTest, WrapAndShortForms) {
  using V = std::vector<std::string>;
  // The width is inclusive: "a bb" is four characters and fits in 4, while a width of 3 breaks it.
  EXPECT_EQ(StatusMenuPlan::wrap("a bb", 4), (V{"a bb"}));
  EXPECT_EQ(StatusMenuPlan::wrap("a bb", 3), (V{"a", "bb"}));
  EXPECT_EQ(StatusMenuPlan::wrap("   ", 10), V{});
  EXPECT_EQ(StatusMenuPlan::wrap("", 10), V{});
  // Runs of spaces count as one break and leave no empty lines, and a word wider than the limit
  // gets a line to itself without being cut.
  EXPECT_EQ(StatusMenuPlan::wrap("  x  averyveryverylongword  y", 5), (V{"x", "averyveryverylongword", "y"}));
  // Only spaces split; a line break stays inside its word. Characters, not bytes.
  EXPECT_EQ(StatusMenuPlan::wrap("a\nb c", 3), (V{"a\nb", "c"}));
  // Four characters but seven bytes in UTF-8, so a count by bytes would split this at width 4.
  EXPECT_EQ(StatusMenuPlan::wrap("\u00e9\u00e9 \u00e9", 4), (V{"\u00e9\u00e9 \u00e9"}));

  const std::string sixty(60, 'x');
  EXPECT_EQ(StatusMenuPlan::shortForm(sixty), sixty);
  // Sixty characters pass unchanged; at 61 the text keeps 59 and the ellipsis brings it back to
  // 60.
  EXPECT_EQ(StatusMenuPlan::shortForm(sixty + "y"), std::string(59, 'x') + "\u2026");
  // The text is 64 long and the cut at 59 would end on a space. That space is dropped, so the
  // ellipsis follows the 58th x directly.
  EXPECT_EQ(StatusMenuPlan::shortForm(std::string(58, 'x') + "  zzzz"), std::string(58, 'x') + "\u2026");
  // Outer spaces go and the text stops at the first of a dash, an opening bracket or a semicolon.
  // Here the dash comes first; the next two lines cover the others.
  EXPECT_EQ(StatusMenuPlan::shortForm("  Disk low \u2014 free space (soon); now"), "Disk low");
  EXPECT_EQ(StatusMenuPlan::shortForm("Index stale (3 days); rebuild"), "Index stale");
  EXPECT_EQ(StatusMenuPlan::shortForm("Two; parts"), "Two");

  // These short names serve as the badge of the Sleep row, where the full wording of the choices
  // would be too long.
  EXPECT_EQ(StatusMenuPlan::shortName(KeepAwakeMode::never), "Awake");
  EXPECT_EQ(StatusMenuPlan::shortName(KeepAwakeMode::aboveFloor), "Awake above 5%");
  EXPECT_EQ(StatusMenuPlan::shortName(KeepAwakeMode::normal), "Normal");
}

TEST(StatusMenuPlanTest, TheSleepRowAppearsOnlyOnceAKeepAwakeStateIsKnownAndUpdatesMayBeOff) {
  auto m = smpReady();
  const auto health = HealthReading::report("Fine", {});
  const auto without = smpPlan(m, health);
  EXPECT_EQ(without.find("Sleep"), std::string::npos);
  EXPECT_NE(without.find("---\nrow Open Vesk"), std::string::npos) << without;

  // The first pair is the saved choice, a mode and the screen switch; the second describes what is
  // in effect, and its line becomes the row's subtitle.
  const StatusMenuPlan::Sleep sleep{{KeepAwakeMode::aboveFloor, false}, {true, "Keeping this computer awake"}};
  const auto with = smpPlan(m, health, sleep, std::string("This build was made from source."));
  // Sleep goes directly above Open Vesk, with the tick on the saved mode. A reason for updates
  // being off replaces the update row with one that has no command, is disabled and gives the
  // reason as its tooltip.
  EXPECT_NE(with.find("row Sleep [sub Keeping this computer awake] [badge Awake above 5%]\n  row Never sleep [sleep "
                      "never]\n  row Never sleep above 5% battery [sleep above-floor] [checked]\n  row Sleep normally "
                      "[sleep normal]\n  ---\n  row Keep screen on [screenOn] [tip While this computer is kept awake, "
                      "the screen does not sleep or lock. Off: the screen sleeps and locks as usual; work keeps "
                      "running.]\n---\nrow Open Vesk [open] [key o]\nrow Settings\u2026 [settings] [key ,]\nrow "
                      "Updates are off in this build [off] [tip This build was made from source.]\n"),
            std::string::npos)
      << with;
}

// A choice that cannot take effect says so inside the Sleep menu, under the
// choices, in lines a tray shows (its subtitle may only reach a tooltip).
TEST(StatusMenuPlanTest, ASleepChoiceNotInEffectSaysSoUnderTheChoices) {
  auto m = smpReady();
  const auto health = HealthReading::report("Fine", {});
  // The third value is a list of notes, and each note is wrapped as a paragraph of its own under
  // the choices.
  const StatusMenuPlan::Sleep refused{
      {KeepAwakeMode::never, true},
      {false, "Could not keep this computer awake", {KeepAwakeNotes::cannotStayAwake, KeepAwakeNotes::stuck()}}};
  const auto plan = smpPlan(m, health, refused);
  // Shows the wrap width at work: "Never sleep and Never sleep above 5% battery cannot take" is 56
  // characters and stays on one line.
  EXPECT_NE(plan.find("  row Sleep normally [sleep normal]\n"
                      "  text Never sleep and Never sleep above 5% battery cannot take\n"
                      "  text effect here: the system would not keep this computer\n  text awake.\n"
                      "  text Not in effect: this computer is still kept awake. Quit\n"
                      "  text Ombrel Viraro to let it sleep.\n  ---\n  row Keep screen on"),
            std::string::npos)
      << plan;
  // The tick follows what was chosen, not what is in effect, so it remains on a mode the system
  // refused.
  EXPECT_NE(plan.find("  row Never sleep [sleep never] [checked]\n"), std::string::npos) << plan;
  const StatusMenuPlan::Sleep kept{{KeepAwakeMode::never, true}, {true, "Keeping this computer awake"}};
  // With no notes there must be no indented text at all; the empty report and ready model add none
  // that could hide a mistake.
  EXPECT_EQ(smpPlan(m, health, kept).find("  text "), std::string::npos);

  // The screen's switch says so under itself, whatever the choice.
  const StatusMenuPlan::Sleep noScreen{{KeepAwakeMode::normal, true},
                                       {false, "Sleeping normally", {}, KeepAwakeNotes::cannotKeepScreen}};
  const auto screen = smpPlan(m, health, noScreen);
  // The separator follows the last choice at once, which proves the screen's note did not land
  // under the choices.
  EXPECT_NE(screen.find("  row Sleep normally [sleep normal] [checked]\n  ---\n  row Keep screen on [screenOn] "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\n  text Not in effect here: no screen saver of this session\n"
                        "  text would keep the screen on, so it sleeps and locks as\n  text usual.\n"),
            std::string::npos)
      << screen;
}

TEST(StatusMenuPlanTest, AStoppedLibraryGivesEachPieceOfAdviceOnceBesideStart) {
  StatusItemModel m;
  m.glyph = YorvGlyph::off;
  m.stateLine = "Stopped.";
  m.canStart = true;
  // The same sentence is given by three lanes and by the recovery, four times in all, and must be
  // printed once, under the first lane that has it.
  const std::string reopen = "Quit and reopen Vesk.";
  for (auto name : {"your library", "reading new sessions", "search"})
    m.lanes.push_back({name, "stopped", "", reopen});
  m.lanes.push_back({"background updates", "stopped", "", std::string("Check the disk.")});
  m.recovery = reopen;
  const auto out = smpPlan(m, HealthReading::checking());
  EXPECT_NE(out.find("section Needs attention\n"
                     "text Your library \u2014 stopped\n"
                     "text    Quit and reopen Vesk.\n"
                     "text Reading new sessions \u2014 stopped\n"
                     "text Search \u2014 stopped\n"
                     "text Background updates \u2014 stopped\n"
                     "text    Check the disk.\n"
                     "row Start Vesk [start]\n"),
            std::string::npos)
      << out;
  std::size_t times = 0;
  // Restarting the search one character further on finds each occurrence in turn, so the count is
  // exact.
  for (auto at = out.find(reopen); at != std::string::npos; at = out.find(reopen, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << out;
  // A recovery no lane gave is still shown, after the lanes.
  m.recovery = "Open the app to see more.";
  EXPECT_NE(smpPlan(m, HealthReading::checking()).find("text    Check the disk.\ntext Open the app to see more.\n"),
            std::string::npos);
}

TEST(StatusMenuPlanTest, TheSleepSubmenuTicksOneModeAndKeepScreenOnIsASwitchOfItsOwn) {
  const auto health = HealthReading::report("Fine", {});
  struct Case {
    KeepAwakeMode mode;
    bool screenOn;
    std::string screenRow;
  };
  // The tooltip follows [screenOn] directly when the switch is off. Searching for the two together
  // therefore also proves that no [checked] stands between them.
  const std::string tip =
      " [tip While this computer is kept awake, the screen does not sleep or lock. Off: the screen sleeps and locks as "
      "usual; work keeps running.]\n";
  // Whatever the mode, the switch can be flipped and shows what is saved.
  for (const auto& c : std::vector<Case>{{KeepAwakeMode::normal, true, "  row Keep screen on [screenOn] [checked]" + tip},
                                         {KeepAwakeMode::normal, false, "  row Keep screen on [screenOn]" + tip},
                                         {KeepAwakeMode::never, true, "  row Keep screen on [screenOn] [checked]" + tip},
                                         {KeepAwakeMode::aboveFloor, false, "  row Keep screen on [screenOn]" + tip}}) {
    const StatusMenuPlan::Sleep sleep{{c.mode, c.screenOn}, {false, "line"}};
    const auto out = smpPlan(smpReady(), health, sleep);
    EXPECT_NE(out.find(c.screenRow), std::string::npos) << out;
    std::size_t ticks = 0;
    for (auto at = out.find("[checked]"); at != std::string::npos; at = out.find("[checked]", at + 1)) ++ticks;
    // The mode always contributes one tick, and the switch adds a second when it is on: normal
    // with the screen on gives 2, above-floor without it gives 1. No other row in this plan is
    // ticked.
    EXPECT_EQ(ticks, c.screenOn ? 2u : 1u) << out;
  }
}

// At start, before the library is up and before the web process's first
// report, the menu claims nothing: its lanes are listed, not flagged, and
// nothing is called all clear.
TEST(StatusMenuPlanTest, BeforeTheFirstReadingNothingNeedsAttentionAndNothingIsAllClear) {
  StatusItemModel starting = smpReady();
  starting.glyph = YorvGlyph::working;
  starting.stateLine = "Starting\u2026";
  // Index 3 is "background updates", the last lane that smpReady adds; reordering the lanes there
  // would change which one is starting.
  starting.lanes[3].state = "starting";
  const auto green = HealthReading::report("All good", {smpCheck("disk", HealthStatus::green, "Disk")});
  // The green report is tried too, because good checks must not make the menu say all clear while
  // the library itself is still starting.
  for (const auto& health : {HealthReading::checking(), green}) {
    const auto out = smpPlan(starting, health);
    EXPECT_EQ(out.find("Needs attention"), std::string::npos) << out;
    EXPECT_EQ(out.find("All clear"), std::string::npos) << out;
    EXPECT_NE(out.find("header Vesk | Starting\u2026\n---\n"
                       "text Your library \u2014 running\n"
                       "text Reading new sessions \u2014 running\n"
                       "text Search \u2014 running\n"
                       "text Background updates \u2014 starting\n---\n"),
              std::string::npos)
        << out;
  }
  // Ready, but no report yet: the lanes are counted, not called all clear.
  const auto ready = smpPlan(smpReady(), HealthReading::checking());
  // The four are the lanes alone, since no check has been reported yet.
  EXPECT_NE(ready.find("row Services [badge 4 checks]\n"), std::string::npos) << ready;
  EXPECT_EQ(ready.find("Needs attention"), std::string::npos) << ready;
  // A lane with advice, or a library that stopped, still needs the person.
  auto advised = starting;
  // Advice on one lane is enough to move the plan under "Needs attention", although the glyph
  // still says the library is working.
  advised.lanes[3].action = "Check the disk.";
  EXPECT_NE(smpPlan(advised, green).find("section Needs attention\n"), std::string::npos);
}

// The header speaks for everything the menu lists: a report that calls
// itself all good over a red check, or over an agent whose credential the
// helper could not use, is not repeated above "Needs attention".
TEST(StatusMenuPlanTest, TheHeaderNeverCallsTheLibraryAllGoodOverWhatNeedsAttention) {
  auto client = [](const std::string& name, std::optional<std::string> credential) {
    yorv::YorvMCPClientStatus s;
    s.client = name;
    s.credential = std::move(credential);
    return s;
  };
  const auto oneLost = AgentCredentialStore::lanes({client("claude-code", "missing"), client("codex", std::nullopt)});
  // Two lost credentials count as two things and get a row each, whereas two locked ones share a
  // single keyring row.
  const auto twoLost = AgentCredentialStore::lanes({client("claude-code", "missing"), client("codex", "missing")});
  const auto allGood = HealthReading::report("All good", {smpCheck("db", HealthStatus::green, "Database")});
  const auto redUnderAllGood =
      HealthReading::report("All good", {smpCheck("disk", HealthStatus::red, "Disk space", "Nearly full.")});
  struct Row {
    const char* name;
    HealthReading health;
    std::vector<HealthLane> credentials;
    std::string line;
    YorvGlyph glyph;
  };
  // The counts add up across sources: one red check and one lost credential make 2. The last row
  // also sets an order for the glyph: a lost credential makes it degraded even while the report is
  // still being waited for, which alone would give unknown.
  const std::vector<Row> rows = {
      {"nothing wrong", allGood, {}, "All good", YorvGlyph::ready},
      {"a red check", redUnderAllGood, {}, "1 thing needs attention", YorvGlyph::degraded},
      {"a lost credential", allGood, oneLost, "1 thing needs attention", YorvGlyph::degraded},
      {"both", redUnderAllGood, oneLost, "2 things need attention", YorvGlyph::degraded},
      {"two lost, still checking", HealthReading::checking(), twoLost, "2 things need attention", YorvGlyph::degraded},
  };
  for (const auto& row : rows) {
    const auto entries = StatusMenuPlan::entries("Vesk", smpReady(), row.health, std::nullopt, std::nullopt,
                                                 row.credentials);
    std::string out;
    smpDump(entries, out);
    EXPECT_TRUE(out.starts_with("header Vesk | " + row.line + "\n---\n")) << row.name << "\n" << out;
    // The glyph is given the same credentials as the entries; without them it would be judged on
    // the report alone and could disagree with the header.
    EXPECT_EQ(StatusMenuPlan::glyph(smpReady(), row.health, row.credentials), row.glyph) << row.name;
    // Tests both directions at once: the section must be there when the header names a problem and
    // must be absent when it says "All good".
    EXPECT_EQ(out.find("section Needs attention") != std::string::npos, row.line != "All good") << row.name;
  }

  // A lost credential's row says the client is not connected, why, and
  // leads to Integrations.
  const auto entries = StatusMenuPlan::entries("Vesk", smpReady(), allGood, std::nullopt, std::nullopt, oneLost);
  std::string out;
  smpDump(entries, out);
  EXPECT_NE(out.find("section Needs attention\n"
                     "row Claude Code \u2014 not connected [sub Claude Code's credential is gone from the keyring] "
                     "[icon red]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  row Open Integrations\u2026 [integrations]\n"), std::string::npos) << out;
  // codex is in the helper's list without a credential word, so it must not be mentioned anywhere
  // in the menu.
  EXPECT_EQ(out.find("Codex"), std::string::npos) << out;
}
