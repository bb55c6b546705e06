// The finish-setup marker on disk, the seeding of a new library's page
// settings, the rows built from the facts, and the small English helpers.
#include "onboarding/FinishSetup.hpp"

#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "support/ScriptedSend.hpp"
#include "support/ShellScratch.hpp"

#include "YorvLibraryState.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;
using shell::FinishSetup;
using shell::MCPClientPaths;
using yorv::YorvMCPClient;
namespace fs = std::filesystem;

// Writes raw bytes past the code under test, so a test can plant content that FinishSetup would
// not produce itself. The parent folders are created first because an ofstream does not create
// them. The stream is a temporary, so the data is flushed and the file closed by the end of the
// statement, before a test reads it back.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// An absent marker reads as no value, while a marker that is present but unusable reads as
// pending. The two must stay apart: the onboarding flow owes the finish page for a pending marker
// and owes nothing when there is none.
TEST(FinishSetupMarkerTest, WritesTheExactBytesAndReadsDamageAsPending) {
  shelltest::ScratchHome home;
  const std::string app = home.appHome();
  const std::string marker = app + "/state/finish-setup.json";
  EXPECT_FALSE(FinishSetup::read(app));

  ASSERT_TRUE(FinishSetup::write(FinishSetup::Mark::done, app));
  EXPECT_EQ(shelltest::readFile(marker), "{\"state\":\"done\",\"version\":1}\n");
  // The size is pinned beside the text: 28 characters of JSON plus the newline make 29. The
  // pending marker differs by the three extra letters of its word, hence the 32 below.
  EXPECT_EQ(shelltest::readFile(marker).size(), 29u);
  EXPECT_EQ(FinishSetup::read(app), FinishSetup::Mark::done);
  ASSERT_TRUE(FinishSetup::write(FinishSetup::Mark::pending, app));
  EXPECT_EQ(shelltest::readFile(marker).size(), 32u);
  // The mask drops everything above the permission bits, so the check is that owner alone may read
  // and write. It runs after the second write, so rewriting an existing marker must leave the same
  // mode.
  EXPECT_EQ(shelltest::modeOf(marker) & 0777, 0600u);
  EXPECT_EQ(FinishSetup::read(app), FinishSetup::Mark::pending);

  struct Row {
    const char* name;
    std::function<void()> make;
  };
  // Each entry puts one kind of damage at the marker's path. The 4097-byte file is still valid
  // JSON that says done, 16 characters and then spaces, so its size is the one thing that can turn
  // it into pending. "Done" shows that the state is compared with its case.
  const std::vector<Row> damaged{
      {"4097 bytes", [&] { put(marker, "{\"state\":\"done\"}" + std::string(4097 - 16, ' ')); }},
      {"\"Done\"", [&] { put(marker, "{\"state\":\"Done\",\"version\":1}\n"); }},
      {"not JSON", [&] { put(marker, "done"); }},
      {"state not text", [&] { put(marker, "{\"state\":1}"); }},
      {"a folder", [&] { fs::create_directories(marker); }},
      {"a link to a done marker",
       [&] {
         // The target holds a genuine done marker, so a reader that followed the link would return
         // done. The pending expected below shows that a link is not accepted in place of the
         // file.
         put(app + "/elsewhere.json", FinishSetup::markerBytes(FinishSetup::Mark::done));
         fs::create_symlink(app + "/elsewhere.json", marker);
       }},
  };
  for (const auto& row : damaged) {
    SCOPED_TRACE(row.name);
    // Clears what the previous entry left, which may be a file or a folder, so that the cases do
    // not affect each other. For a link, remove_all deletes the link and leaves its target alone.
    fs::remove_all(marker);
    row.make();
    EXPECT_EQ(FinishSetup::read(app), FinishSetup::Mark::pending);
  }
  fs::remove_all(marker);
  // The same padded JSON one byte shorter, 16 + 4080 = 4096, sits exactly on the limit. With the
  // 4097-byte case above it fixes the boundary from both sides.
  put(marker, "{\"state\":\"done\"}" + std::string(4096 - 16, ' '));
  EXPECT_EQ(FinishSetup::read(app), FinishSetup::Mark::done);  // 4096 bytes is still read
}

TEST(FinishSetupMarkerTest, SeedsPagesOnlyForANewLibraryWithoutAFile) {
  using yorv::YorvLibraryState;
  shelltest::ScratchHome home;
  const std::string app = home.appHome();
  // A library that is already ready, or whose state is unknown, is not treated as new. The call
  // returns false and must also leave the disk untouched, which the check on the pages path
  // confirms.
  EXPECT_FALSE(FinishSetup::seedNewLibraryPages(app, YorvLibraryState::ready(3)));
  EXPECT_FALSE(FinishSetup::seedNewLibraryPages(app, YorvLibraryState::unknown("x")));
  EXPECT_FALSE(shelltest::exists(yorv::YorvPages::path(app)));
  ASSERT_TRUE(FinishSetup::seedNewLibraryPages(app, YorvLibraryState::initializing(yorv::YorvLibraryPhase::role)));
  // Loading through YorvPages, not comparing bytes, shows that the seeded file is one the normal
  // reader accepts. The seed turns atlas and wiki on, leaves showEveryPage off and sets no browser
  // port.
  const auto pages = yorv::YorvPages::load(app);
  EXPECT_FALSE(pages.showEveryPage);
  EXPECT_TRUE(pages.atlas && pages.wiki);
  EXPECT_FALSE(pages.browserPort);
  EXPECT_FALSE(FinishSetup::seedNewLibraryPages(app, YorvLibraryState::uninitialized()));  // the file exists now
  // The seeded file has to go first, because create_symlink throws when something already stands
  // at the path.
  fs::remove(yorv::YorvPages::path(app));
  fs::create_symlink("/nonexistent/pages.json", yorv::YorvPages::path(app));  // a dangling link is not "missing"
  EXPECT_FALSE(FinishSetup::seedNewLibraryPages(app, YorvLibraryState::failed(std::nullopt, "x")));
}

// The healthy starting point that the row tests alter one fact at a time. The one deliberate
// mismatch is Codex: the helper reports it registered, but it is missing from connected, so its
// row still has work to do. The clients and embed facts each hold either a report or an error
// text, and here both hold reports.
FinishSetup::Facts baseFacts() {
  FinishSetup::Facts facts;
  std::vector<yorv::YorvMCPClientStatus> clients(2);
  clients[0].client = "claude-code";
  clients[0].registered = true;
  clients[1].client = "codex";
  clients[1].registered = true;
  facts.clients = clients;
  facts.connected = {YorvMCPClient::claudeCode};
  yorv::YorvEmbedReport embed;
  embed.consentState = "confirmed";
  facts.embed = embed;
  yorv::YorvEntitiesReport topics;
  topics.libraryMode = yorv::YorvLibraryMode::managed;
  topics.enabled = true;
  topics.phase = "ready";
  facts.topics = topics;
  // Paths under this folder are shown with a tilde, so /home/me/.claude.json appears as
  // ~/.claude.json in the row's text.
  facts.home = "/home/me";
  facts.configPath = {{YorvMCPClient::claudeCode, "/home/me/.claude.json"},
                      {YorvMCPClient::codex, "/home/me/.codex/config.toml"}};
  facts.skillRoot = {{YorvMCPClient::claudeCode, "/home/me/.claude/skills"}};
  // With this false, both client rows stop offering a usable Connect, whatever the client list
  // says.
  facts.modeKnown = true;
  return facts;
}

// Works through the four rows in their fixed order: Claude Code, Codex, semantic search, Topics.
// Each block starts from known facts, changes a few and builds the rows again, so a failure points
// at the facts just changed.
TEST(FinishSetupRowsTest, RowsFollowTheFacts) {
  auto facts = baseFacts();
  auto rows = FinishSetup::rows(facts);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"], "claude-code");
  EXPECT_EQ(rows[0]["state"], "done");
  // A finished client row has no act key at all, as opposed to one that is present but disabled.
  // The finished Topics row further down differs, because it keeps its button.
  EXPECT_FALSE(rows[0].contains("act"));
  EXPECT_EQ(rows[0]["about"],
            "Adds a vesk-memory entry to ~/.claude.json and copies one skill, vesk-memory, into ~/.claude/skills. "
            "Start a new Claude Code session afterwards: one already open does not see it.");
  // Registered with the helper but not in the shell's ledger: still to do.
  EXPECT_EQ(rows[1]["state"], "todo");
  EXPECT_EQ(rows[1]["act"], (json{{"label", "Connect Codex"}, {"action", "connect"}, {"client", "codex"}}));
  EXPECT_EQ(rows[2]["group"], "semantic");
  EXPECT_EQ(rows[2]["state"], "done");
  EXPECT_EQ(rows[3]["state"], "done");
  // The Topics button carries the value it would set, not the current one. Topics are enabled
  // here, so it offers false.
  EXPECT_EQ(rows[3]["act"]["on"], false);
  EXPECT_TRUE(rows[2]["about"].get<std::string>().ends_with("Full-text search stays on this computer."));

  // Two problems at once for the client rows: no client list and an unknown mode. The waiting
  // sentence wins over the list's error text, and the button stays visible but disabled. Claude
  // Code is still in connected, yet its row says unknown and not done.
  facts.clients = std::string("the helper sent no client list");
  facts.modeKnown = false;
  yorv::YorvEmbedReport pending;
  pending.consentState = "pending";
  facts.embed = pending;
  // An existing library takes the button off the Topics row and leaves its state unknown, although
  // the report still says enabled and ready.
  facts.topics->libraryMode = yorv::YorvLibraryMode::existing;
  rows = FinishSetup::rows(facts);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["state"], "unknown");
    EXPECT_EQ(rows[i]["act"]["disabled"], true);
    EXPECT_EQ(rows[i]["status"],
              "Waiting for Ombrel Viraro to open your library, so Connect saves the right permission.");
  }
  EXPECT_EQ(rows[2]["state"], "todo");
  EXPECT_EQ(rows[2]["act"]["action"], "semantic");
  EXPECT_EQ(rows[3]["state"], "unknown");
  EXPECT_FALSE(rows[3].contains("act"));

  // The same missing list with the mode known. Now the helper's error appears in brackets in the
  // status, and Connect can be pressed: the disabled key is absent, not set to false.
  facts = baseFacts();
  facts.clients = std::string("the helper sent no client list");
  rows = FinishSetup::rows(facts);
  EXPECT_EQ(rows[0]["status"], "Could not tell whether Claude Code is connected (the helper sent no client list).");
  EXPECT_EQ(rows[0]["act"]["label"], "Connect Claude Code");
  EXPECT_FALSE(rows[0]["act"].contains("disabled"));

  // A credential the keyring keeps locked: the row says so and what to do,
  // never "Connected."; Connect still asks the keyring to unlock. (Every
  // state's words, beside the tray's and Integrations', are
  // AgentClientStateTest's.)
  facts = baseFacts();
  // The status is edited in place through a reference into the variant. std::get throws if the
  // variant holds the error text, so this depends on the fresh baseFacts above having stored a
  // list.
  for (auto& status : std::get<std::vector<yorv::YorvMCPClientStatus>>(facts.clients))
    if (status.client == "claude-code") {
      status.registered = false;
      status.credential = "locked";
    }
  rows = FinishSetup::rows(facts);
  EXPECT_EQ(rows[0]["state"], "attention");
  EXPECT_EQ(rows[0]["status"],
            "Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it (for example "
            "in Passwords and Keys), then try Claude Code again.");
  EXPECT_EQ(rows[0]["act"]["label"], "Connect Claude Code");

  // enabled and phase are optional because the report may lack either one. The button value is
  // optional by type too, but each entry fills it in, which the dereference in the loop relies on.
  struct TopicsRow {
    std::optional<bool> enabled;
    std::optional<std::string> phase;
    const char* state;
    std::optional<bool> button;
  };
  // The button opposes the setting and does not depend on the phase: a download in progress offers
  // false, a disabled setting offers true. When the report does not say whether Topics are
  // enabled, the state is unknown and the button offers true.
  for (const auto& t : std::vector<TopicsRow>{{std::nullopt, std::nullopt, "unknown", true},
                                              {true, "downloading", "working", false},
                                              {false, std::nullopt, "off", true}}) {
    facts = baseFacts();
    facts.topics->enabled = t.enabled;
    facts.topics->phase = t.phase;
    auto row = FinishSetup::rows(facts)[3];
    EXPECT_EQ(row["state"], t.state);
    EXPECT_EQ(row["act"]["on"], *t.button);
  }
  // The report has to be cleared for this case, since the error text stands in for a report that
  // could not be read.
  facts.topics.reset();
  facts.topicsError = "timed out";
  EXPECT_EQ(FinishSetup::rows(facts)[3]["status"], "Could not read the Topics setting: timed out");

  // The reply echoes the request's id, so the page can match the two. The note gains a line field
  // made from its headline and detail; with an empty detail that is the headline closed with a
  // full stop.
  auto reply = FinishSetup::reply(5, baseFacts(), FinishSetup::Note{"ok", "Topics are on", ""});
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["note"], (json{{"kind", "ok"}, {"headline", "Topics are on"}, {"detail", ""}, {"line", "Topics are on."}}));
  // Without a note the key is left out altogether, not sent as null.
  EXPECT_FALSE(FinishSetup::reply(5, baseFacts(), std::nullopt).contains("note"));

  // The row's one sentence, by the rule the Integrations pane's rows follow:
  // only a failure's reason finishes its headline after a colon.
  struct Joined {
    std::string kind, headline, detail, line;
  };
  // The first two entries share the kind "bad" but not the join: a bare reason follows a colon and
  // gets a closing full stop, while a detail that is already a sentence follows a full stop. The
  // "warn" entry has a lower-case detail and still takes the full stop. A headline that ends in an
  // ellipsis gets nothing added.
  const Joined joined[] = {
      {"bad", "Ombrel Viraro did not answer", "no reply on its socket within 260s",
       "Ombrel Viraro did not answer: no reply on its socket within 260s."},
      {"bad", "The helper refused", "Nothing changed.", "The helper refused. Nothing changed."},
      {"ok", "Launcher and library responded", "viraro_search returned 0 results in 9 ms.",
       "Launcher and library responded. viraro_search returned 0 results in 9 ms."},
      {"warn", "Ombrel Viraro is still opening your library", "try again in a moment.",
       "Ombrel Viraro is still opening your library. try again in a moment."},
      {"bad", "Connecting\u2026", "", "Connecting\u2026"},
  };
  for (const auto& row : joined) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(FinishSetup::reply(6, baseFacts(), FinishSetup::Note{row.kind, row.headline, row.detail})["note"]["line"],
              row.line);
  }
}

// The scripted answers are used up in order, so their sequence stands for the client list, the
// embed report and the topics report. One fails, one succeeds and one is refused, which shows that
// a failed request does not stop the ones after it.
TEST(FinishSetupRowsTest, GatherAsksTheThreeReportsAndReadsTheFiles) {
  shelltest::ScratchHome home;
  shelltest::ScriptedSend send;
  send.fail("timed out");
  yorv::YorvResponse embed = shelltest::okReply();
  embed.embed = yorv::YorvEmbedReport{};
  send.answer(embed);
  send.answer(yorv::YorvResponse(false, "the helper is stopping"));
  FinishSetup::Skills skills;
  // This HOME differs from the scratch home on purpose. The expectations below then show which
  // facts come from the skills' environment (home, used for tildes) and which from the scratch
  // home (configPath).
  skills.environment = {{"HOME", "/home/other"}};
  skills.connectedClients = [] { return std::set<YorvMCPClient>{YorvMCPClient::codex}; };
  // Claude Code is given no skills folder. gather must then leave it out of skillRoot, not store
  // an empty path under it.
  skills.root = [](YorvMCPClient c) -> std::optional<std::string> {
    if (c == YorvMCPClient::codex) return "/home/other/.codex/skills";
    return std::nullopt;
  };
  skills.wanted = [](const yorv::YorvPages&, bool) { return std::set<std::string>{"atlas", "vesk-memory", "vesk-wiki"}; };
  auto facts = FinishSetup::gather(send.timed(), home.appHome(), skills, true);
  // A request that got no answer leaves its error text in place of the list. The third request was
  // answered with a refusal, and that refusal's own message becomes topicsError.
  EXPECT_EQ(std::get<std::string>(facts.clients), "timed out");
  EXPECT_TRUE(std::holds_alternative<yorv::YorvEmbedReport>(facts.embed));
  EXPECT_EQ(facts.topicsError, std::optional<std::string>("the helper is stopping"));
  // One timeout per request, in sending order: 20 for the client list, then 30 for each of the two
  // reports.
  EXPECT_EQ(send.state->timeouts, (std::vector<double>{20, 30, 30}));
  EXPECT_EQ(send.requests()[0].op, yorv::YorvOp::mcpStatus);
  EXPECT_EQ(send.requests()[2].op, yorv::YorvOp::entitiesStatus);
  EXPECT_EQ(facts.home, "/home/other");
  EXPECT_EQ(facts.connected, std::set<YorvMCPClient>{YorvMCPClient::codex});
  EXPECT_FALSE(facts.skillRoot.contains(YorvMCPClient::claudeCode));
  EXPECT_EQ(facts.configPath.at(YorvMCPClient::claudeCode), home.home() + "/.claude.json");
  // The wanted skills come from a sorted set that begins with atlas, but the sentence names
  // vesk-memory first and atlas last, so its order is chosen and not the set's. The folder is
  // shortened against /home/other, the home that gather recorded.
  EXPECT_TRUE(FinishSetup::connectSentence(YorvMCPClient::codex, facts)
                  .find("copies three skills, vesk-memory, vesk-wiki and atlas, into ~/.codex/skills.") !=
              std::string::npos);
}

TEST(FinishSetupWordsTest, TildeCountAndList) {
  // A slash at the end of the home folder does not prevent a match, and the home folder itself
  // becomes a bare tilde.
  EXPECT_EQ(MCPClientPaths::tilde("/home/me", "/home/me/"), "~");
  EXPECT_EQ(MCPClientPaths::tilde("/home/me/.claude.json", "/home/me"), "~/.claude.json");
  // A shared prefix is not enough: /home/meadow starts with /home/me but is another folder, so the
  // match has to end at a path boundary. The two lines after it show that a home of "/" or an
  // empty home shortens nothing, where plain prefix matching would alter each absolute path.
  EXPECT_EQ(MCPClientPaths::tilde("/home/meadow/x", "/home/me"), "/home/meadow/x");
  EXPECT_EQ(MCPClientPaths::tilde("/home/me/x", "/"), "/home/me/x");
  EXPECT_EQ(MCPClientPaths::tilde("/home/me/x", ""), "/home/me/x");
  // One keeps the singular, zero becomes "no" with a plural, and small numbers are spelled out.
  // Twelve is already written in digits.
  EXPECT_EQ(FinishSetup::count(1, "skill"), "one skill");
  EXPECT_EQ(FinishSetup::count(0, "skill"), "no skills");
  EXPECT_EQ(FinishSetup::count(4, "skill"), "four skills");
  EXPECT_EQ(FinishSetup::count(12, "skill"), "12 skills");
  // An empty list gives an empty string, one item stands alone, and the last two are joined by
  // "and" with no comma before it.
  EXPECT_EQ(FinishSetup::list({}), "");
  EXPECT_EQ(FinishSetup::list({"a"}), "a");
  EXPECT_EQ(FinishSetup::list({"a", "b"}), "a and b");
  EXPECT_EQ(FinishSetup::list({"a", "b", "c"}), "a, b and c");
}

// A Connect's detail on this page names no button the page lacks: the
// Integrations pane's "Test launcher" goes, wherever the sentence stands in
// the detail, and the rest is kept as it was.
TEST(FinishSetupWordsTest, AConnectsDetailLosesOnlyTheButtonThePageLacks) {
  const std::string note = shell::MCPRegistrationModel::newSessionNote(YorvMCPClient::claudeCode);
  // Guards the cases below. If the note stopped mentioning the button, there would be nothing left
  // to remove and they would no longer test the removal, so the test stops here instead.
  ASSERT_NE(note.find("Test launcher"), std::string::npos) << "the sentence this page leaves out";
  const std::string kept = "Start a new Claude Code session to use it \u2014 sessions already open will not see it.";
  // The sentence is tried at the end, in the middle, at the start and as the whole detail. One
  // space must remain where it was cut from the middle, none where it stood first, and an empty
  // string when nothing else was there.
  struct Case {
    std::string detail, shown;
  } cases[] = {
      {note, kept},
      {note + " Wrote vesk-memory to ~/.claude.json with claude.", kept + " Wrote vesk-memory to ~/.claude.json with claude."},
      {"Then press Test launcher. It worked.", "It worked."},
      {"Then press Test launcher.", ""},
      {"Nothing about buttons.", "Nothing about buttons."},
  };
  for (const auto& c : cases) EXPECT_EQ(FinishSetup::pageDetail(c.detail), c.shown) << c.detail;
}

}  // namespace
