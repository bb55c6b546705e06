/*
 * Checks how skill folders are installed, updated and removed for each client, by running
 * SkillInstall::sync in a scratch home and then reading the folders, the ledger, the log and the
 * sentences shown to the user. The ledger, state/skills.json, holds a digest for each file the app
 * wrote, per client and skill. A later sync compares the shipped files, the ledger and the disk to
 * tell its own files from changed or foreign ones. So most tests connect first, alter one of the
 * three sides, and sync again. The last tests cover the ledger's format, the path and wording
 * helpers, and which clients count as connected.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../IntegrationsSupport.hpp"
#include "YorvPages.hpp"
#include "integrations/MCPClientFiles.hpp"
#include "integrations/skills/SkillInstall.hpp"
#include "log/AppLog.hpp"

using shell::SkillInstall;
using State = shell::SkillInstall::State;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvMCPClient;
using V = std::vector<std::string>;

namespace {

// Read from the built bundle, so that must exist before these tests run.
const std::string kBundleSkills = std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/payload/skills";

// Uses lstat, so a link gives its own inode, and a missing path gives 0. An unchanged inode shows
// that a file was not replaced by a new one with the same bytes, which comparing contents could
// not tell.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A scratch home, app home and a copy of the built bundle's skills.
struct World {
  testsupport::ShellScratchHome scratch;
  SkillInstall::Place place;
  std::string claudeRoot, codexRoot;
  // The defaults want vesk-memory and atlas but not vesk-wiki, hence the states installed, off,
  // installed in the tests below.
  World(bool atlas = true, bool wiki = false) {
    place.appHome = scratch.appHome();
    place.source = scratch.home() + "/bundle-skills";
    // Only HOME is given: a CLAUDE_CONFIG_DIR or CODEX_HOME here would move the roots away from
    // the two set below.
    place.environment = {{"HOME", scratch.home()}};
    for (const char* skill : SkillInstall::skills) {
      testsupport::makeDirs(place.source + "/" + skill);
      writeFile(place.source + "/" + skill + "/SKILL.md", readFile(kBundleSkills + "/" + skill + "/SKILL.md"), 0644);
    }
    claudeRoot = scratch.home() + "/.claude/skills";
    codexRoot = scratch.home() + "/.codex/skills";
    yorv::YorvPages pages;
    pages.atlas = atlas;
    pages.wiki = wiki;
    testsupport::makeDirs(scratch.appHome() + "/state");
    // sync takes no pages argument; the choice of pages reaches it through this file, which
    // therefore has to be written before the first sync.
    writeFile(yorv::YorvPages::path(scratch.appHome()), yorv::YorvPages::encode(pages));
  }
  // An error here means that the sync as a whole was refused, as with an unreadable ledger.
  // Trouble with a single skill comes back as State::failed in that skill's outcome instead.
  std::vector<SkillInstall::Outcome> sync(YorvMCPClient client, bool connected) {
    auto out = SkillInstall::sync(client, connected, place);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : std::vector<SkillInstall::Outcome>{};
  }
  // Parses the raw file instead of calling readLedger, so the tests check the layout on disk too.
  nlohmann::json ledger() { return nlohmann::json::parse(readFile(scratch.appHome() + "/state/skills.json")); }
};

// Outcomes come in the order vesk-memory, vesk-wiki, atlas, so index 0 is vesk-memory and index 2
// is atlas throughout.
std::vector<State> states(const std::vector<SkillInstall::Outcome>& outcomes) {
  std::vector<State> out;
  for (const auto& o : outcomes) out.push_back(o.state);
  return out;
}

TEST(SkillInstallTest, TheBuiltBundleShipsTheThreeSkills) {
  for (const char* skill : SkillInstall::skills) {
    // The map goes from a path relative to the skill's folder to the digest of that file.
    auto map = SkillInstall::shipped(skill, kBundleSkills);
    ASSERT_TRUE(map) << skill;
    EXPECT_EQ(map->size(), 1u) << skill;
    EXPECT_TRUE(map->count("SKILL.md")) << skill;
  }
}

TEST(SkillInstallTest, ShippedMapsLeaveOutHiddenEntriesAndRefuseAnIncompleteWalk) {
  World w;
  const std::string s = w.place.source + "/vesk-memory";
  testsupport::makeDirs(s + "/.hidden");
  writeFile(s + "/.hidden/x", "x");
  writeFile(s + "/.dot", "x");
  testsupport::makeDirs(s + "/__pycache__");
  writeFile(s + "/__pycache__/c.pyc", "x");
  testsupport::makeDirs(s + "/scripts");
  writeFile(s + "/scripts/run.py", "print(1)\n");
  ASSERT_EQ(::symlink("/etc/hostname", (s + "/link").c_str()), 0);
  auto map = SkillInstall::shipped("vesk-memory", w.place.source);
  ASSERT_TRUE(map);
  // SKILL.md and scripts/run.py remain; the dot entries, __pycache__ and the link are left out
  // without failing the walk.
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("scripts/run.py"), shell::MCPDigest::sha256("print(1)\n"));
  EXPECT_EQ(SkillInstall::shipped("nothing", w.place.source), std::nullopt);
  // The bytes ff fe cannot occur in UTF-8. One such name voids the whole map, because a map that
  // merely lacked the file would look like an update that dropped it.
  writeFile(s + "/scripts/\xff\xfe.py", "x");
  EXPECT_EQ(SkillInstall::shipped("vesk-memory", w.place.source), std::nullopt);
}

TEST(SkillInstallTest, AFirstConnectInstallsTheWantedSkillsAndARerunWritesNothing) {
  World w;
  auto first = w.sync(YorvMCPClient::claudeCode, true);
  EXPECT_EQ(states(first), (std::vector<State>{State::installed, State::off, State::installed}));
  EXPECT_EQ(first[0].wrote, V{"SKILL.md"});
  const std::string skill = w.claudeRoot + "/vesk-memory/SKILL.md";
  EXPECT_EQ(readFile(skill), readFile(w.place.source + "/vesk-memory/SKILL.md"));
  EXPECT_EQ(testsupport::modeOf(skill), 0644u);
  EXPECT_EQ(testsupport::modeOf(w.claudeRoot + "/vesk-memory"), 0755u);
  EXPECT_EQ(testsupport::modeOf(w.claudeRoot), 0755u);
  auto ledger = w.ledger();
  EXPECT_EQ(ledger["version"], 1);
  // The ledger's digest is that of the installed file, which is what later syncs compare the disk
  // with.
  EXPECT_EQ(ledger["clients"]["claude-code"]["vesk-memory"]["SKILL.md"], *SkillInstall::sha256(skill));
  EXPECT_TRUE(ledger["clients"]["claude-code"].contains("atlas"));
  EXPECT_FALSE(ledger["clients"]["claude-code"].contains("vesk-wiki"));
  EXPECT_EQ(SkillInstall::sentence(first, YorvMCPClient::claudeCode, w.claudeRoot),
            "Skills vesk-memory and atlas are in " + w.claudeRoot + ".");

  // The inode is taken before the second sync to prove below that the file was left alone and not
  // rewritten with equal bytes.
  const ino_t inode = inodeOf(skill);
  auto again = w.sync(YorvMCPClient::claudeCode, true);
  // The state tells what is in place, not what was done: it stays installed while `wrote` is
  // empty.
  EXPECT_EQ(states(again), (std::vector<State>{State::installed, State::off, State::installed}));
  EXPECT_TRUE(again[0].wrote.empty());
  EXPECT_EQ(inodeOf(skill), inode);
  EXPECT_EQ(SkillInstall::statusLine(YorvMCPClient::claudeCode, w.place),
            "Skills in " + w.claudeRoot + ": vesk-memory and atlas.");
  EXPECT_EQ(SkillInstall::connectedClients(w.place), std::vector<YorvMCPClient>{YorvMCPClient::claudeCode});
}

TEST(SkillInstallTest, TheLedgerIsWrittenBeforeAnyFileSoAFailedInstallIsStillTheApps) {
  World w;
  testsupport::makeDirs(w.scratch.home() + "/.claude");
  // A plain file at the root's path makes creating the folder fail, so both wanted skills fail for
  // the same reason.
  writeFile(w.claudeRoot, "a file where the folder goes");
  auto out = w.sync(YorvMCPClient::claudeCode, true);
  EXPECT_EQ(states(out), (std::vector<State>{State::failed, State::off, State::failed}));
  ASSERT_TRUE(out[0].reason);
  // Only the start is compared, since the rest depends on the system's error text.
  EXPECT_TRUE(out[0].reason->starts_with("could not make " + w.claudeRoot + ": ")) << *out[0].reason;
  EXPECT_EQ(SkillInstall::sentence({out[0]}, YorvMCPClient::claudeCode, w.claudeRoot),
            "vesk-memory was not installed (" + *out[0].reason + "); the tools still work.");
  // The entry exists although no file was written. Recording first means that an install broken
  // off halfway leaves files the next sync still knows as the app's own.
  EXPECT_TRUE(w.ledger()["clients"]["claude-code"]["vesk-memory"].contains("SKILL.md"));
}

TEST(SkillInstallTest, EditsUpdatesAndForeignFoldersAreToldApart) {
  World w;
  // Two extra shipped files, so that the update below can drop one that is untouched and one that
  // the user has changed.
  writeFile(w.place.source + "/vesk-memory/old.md", "retired soon");
  writeFile(w.place.source + "/vesk-memory/kept.md", "retired but changed");
  w.sync(YorvMCPClient::claudeCode, true);
  const std::string dest = w.claudeRoot + "/vesk-memory";

  // An app update: one file changed, two dropped (one of them edited by the user).
  writeFile(w.place.source + "/vesk-memory/SKILL.md", "a newer skill\n");
  ::unlink((w.place.source + "/vesk-memory/old.md").c_str());
  ::unlink((w.place.source + "/vesk-memory/kept.md").c_str());
  // The digest on disk no longer matches the ledger, so the update must not delete this file,
  // while old.md still matches and goes.
  writeFile(dest + "/kept.md", "the user's words");
  auto update = w.sync(YorvMCPClient::claudeCode, true);
  EXPECT_EQ(update[0].state, State::installed);
  EXPECT_EQ(update[0].wrote, V{"SKILL.md"});
  EXPECT_EQ(readFile(dest + "/SKILL.md"), "a newer skill\n");
  EXPECT_FALSE(testsupport::exists(dest + "/old.md"));
  EXPECT_EQ(readFile(dest + "/kept.md"), "the user's words");
  // Once the app no longer ships the file and the user has changed it, the ledger gives it up and
  // later syncs have no claim on it.
  EXPECT_FALSE(w.ledger()["clients"]["claude-code"]["vesk-memory"].contains("kept.md"));

  // The user edits the skill: partial, the file stays theirs.
  writeFile(dest + "/SKILL.md", "my own notes\n");
  auto edited = w.sync(YorvMCPClient::claudeCode, true);
  // SKILL.md is still shipped, so the user's version stands where the app's belongs and the skill
  // is partial. The changed kept.md above did not cause that, being no longer shipped.
  EXPECT_EQ(edited[0].state, State::partial);
  EXPECT_EQ(edited[0].foreign, V{"SKILL.md"});
  EXPECT_EQ(edited[0].reason,
            "1 file(s) in " + dest + " were changed or not written by this app; left as they are");
  EXPECT_EQ(readFile(dest + "/SKILL.md"), "my own notes\n");
  EXPECT_EQ(SkillInstall::statusLine(YorvMCPClient::claudeCode, w.place),
            "Skills in " + w.claudeRoot + ": atlas. Changed since this app wrote them: vesk-memory.");

  // Codex: a folder of the user's own, and a folder that is a link.
  testsupport::makeDirs(w.codexRoot + "/vesk-memory");
  // Nothing in the ledger names this folder for codex, so it is foreign as a whole, even though
  // its file has a shipped name.
  writeFile(w.codexRoot + "/vesk-memory/SKILL.md", "theirs");
  testsupport::makeDirs(w.scratch.home() + "/elsewhere");
  ASSERT_EQ(::symlink((w.scratch.home() + "/elsewhere").c_str(), (w.codexRoot + "/atlas").c_str()), 0);
  auto codex = w.sync(YorvMCPClient::codex, true);
  EXPECT_EQ(states(codex), (std::vector<State>{State::foreign, State::off, State::foreign}));
  EXPECT_EQ(codex[0].reason, w.codexRoot + "/vesk-memory was not made by this app; nothing in it was changed. To use "
                                           "this app's copy, move that folder out of " +
                                 w.codexRoot);
  EXPECT_EQ(codex[2].reason, w.codexRoot + "/atlas is a link this app did not make; left as it is");
  EXPECT_EQ(readFile(w.codexRoot + "/vesk-memory/SKILL.md"), "theirs");
  // An empty target shows that nothing was written through the link.
  EXPECT_TRUE(testsupport::listNames(w.scratch.home() + "/elsewhere").empty());
  EXPECT_EQ(SkillInstall::statusLine(YorvMCPClient::codex, w.place),
            "No skills from this app in " + w.codexRoot + ". Not this app's, left alone: vesk-memory and atlas.");
}

TEST(SkillInstallTest, AnIncompleteShippedCopyDeletesNothing) {
  World w;
  writeFile(w.place.source + "/vesk-memory/extra.md", "extra");
  w.sync(YorvMCPClient::claudeCode, true);
  // This name makes shipped() return nothing, so the sync cannot know which files were dropped.
  // Read as an empty skill, it would have cost the user extra.md.
  writeFile(w.place.source + "/vesk-memory/\xff.md", "not text");
  auto out = w.sync(YorvMCPClient::claudeCode, true);
  EXPECT_EQ(out[0].state, State::failed);
  EXPECT_EQ(out[0].reason, "this copy of the app does not hold the vesk-memory skill");
  EXPECT_TRUE(testsupport::exists(w.claudeRoot + "/vesk-memory/extra.md"));
  EXPECT_TRUE(w.ledger()["clients"]["claude-code"]["vesk-memory"].contains("extra.md"));
}

TEST(SkillInstallTest, ClientsSharingAFolderKeepItForEachOtherAndADisconnectCleansUp) {
  World w;
  testsupport::makeDirs(w.scratch.home() + "/.codex");
  testsupport::makeDirs(w.claudeRoot);
  // Both clients' roots are now one folder on disk, reached by two paths.
  ASSERT_EQ(::symlink(w.claudeRoot.c_str(), w.codexRoot.c_str()), 0);
  w.sync(YorvMCPClient::claudeCode, true);
  auto codex = w.sync(YorvMCPClient::codex, true);
  EXPECT_EQ(states(codex), (std::vector<State>{State::installed, State::off, State::installed}));
  // The files already match what is shipped, so codex writes none, yet it gets a ledger entry of
  // its own. That entry is what lets either client leave without taking the other's files.
  EXPECT_TRUE(codex[0].wrote.empty());
  EXPECT_EQ(w.ledger()["clients"]["codex"], w.ledger()["clients"]["claude-code"]);

  auto leaving = w.sync(YorvMCPClient::codex, false);
  // Files another client still uses are kept, and only the leaving client's ledger entry goes.
  EXPECT_EQ(states(leaving), (std::vector<State>{State::kept, State::off, State::kept}));
  EXPECT_EQ(leaving[0].reason,
            w.codexRoot + "/vesk-memory is also claude-code's folder, which still uses it; left in place");
  EXPECT_TRUE(testsupport::exists(w.claudeRoot + "/vesk-memory/SKILL.md"));
  EXPECT_FALSE(w.ledger()["clients"].contains("codex"));

  // The last client leaves: its files, its folders and the empty root go.
  testsupport::makeDirs(w.claudeRoot + "/atlas/empty/deeper");
  auto gone = w.sync(YorvMCPClient::claudeCode, false);
  EXPECT_EQ(states(gone), (std::vector<State>{State::removed, State::off, State::removed}));
  EXPECT_EQ(gone[0].removed, V{"SKILL.md"});
  EXPECT_FALSE(testsupport::exists(w.claudeRoot));
  EXPECT_NE(readFile(shell::AppLog::path()).find("skills: removed the empty " + w.claudeRoot + "\n"),
            std::string::npos);
  EXPECT_TRUE(w.ledger()["clients"].empty());
  EXPECT_EQ(SkillInstall::sentence(gone, YorvMCPClient::claudeCode, w.claudeRoot),
            "Removed vesk-memory and atlas from " + w.claudeRoot + ".");
}

TEST(SkillInstallTest, ADisconnectKeepsChangedFilesAndTheRootThatStillHoldsThem) {
  World w;
  w.sync(YorvMCPClient::claudeCode, true);
  // The digest now differs from the ledger, so the disconnect may not delete this file, and the
  // root stays because it is not empty.
  writeFile(w.claudeRoot + "/vesk-memory/SKILL.md", "changed\n");
  auto out = w.sync(YorvMCPClient::claudeCode, false);
  EXPECT_EQ(states(out), (std::vector<State>{State::kept, State::off, State::removed}));
  EXPECT_EQ(out[0].reason,
            "1 file(s) changed since this app wrote them; left in " + w.claudeRoot + "/vesk-memory");
  EXPECT_TRUE(testsupport::exists(w.claudeRoot + "/vesk-memory/SKILL.md"));
  EXPECT_FALSE(testsupport::exists(w.claudeRoot + "/atlas"));
  EXPECT_TRUE(testsupport::exists(w.claudeRoot));
}

TEST(SkillInstallTest, LedgerFilesRootsAndWordsTable) {
  World w;
  const std::string file = w.scratch.appHome() + "/state/skills.json";
  struct Row {
    std::string bytes;
    std::optional<std::string> error;
  };
  // The first row lacks `clients`, the second has a number where a digest string belongs, and the
  // third shows that an unknown key beside `clients` is tolerated.
  for (const auto& r : std::vector<Row>{{"{}", " is not a skills ledger; nothing was changed"},
                                        {R"({"clients":{"codex":{"atlas":{"a":1}}}})",
                                         " is not a skills ledger; nothing was changed"},
                                        {R"({"clients":{"codex":{"atlas":{"a":"d"}}},"other":1})", std::nullopt}}) {
    writeFile(file, r.bytes);
    auto ledger = SkillInstall::readLedger(w.place);
    if (r.error) {
      ASSERT_FALSE(ledger) << r.bytes;
      EXPECT_EQ(ledger.error(), file + *r.error);
      EXPECT_EQ(SkillInstall::statusLine(YorvMCPClient::codex, w.place), "Skills: unknown — " + file + *r.error);
      auto sync = SkillInstall::sync(YorvMCPClient::codex, true, w.place);
      ASSERT_FALSE(sync);
      // A ledger that cannot be understood stops the sync before any write: its bytes stay as they
      // were and no skills folder appears.
      EXPECT_EQ(readFile(file), r.bytes);
      EXPECT_FALSE(testsupport::exists(w.codexRoot));
    } else {
      ASSERT_TRUE(ledger);
      EXPECT_EQ(ledger->at("codex").at("atlas").at("a"), "d");
      ASSERT_TRUE(SkillInstall::writeLedger(*ledger, w.place));
      // Reading back what was written must give an equal ledger.
      EXPECT_EQ(SkillInstall::readLedger(w.place), ledger);
    }
  }
  ::unlink(file.c_str());
  ASSERT_EQ(::symlink("/etc/hostname", file.c_str()), 0);
  // A link in the ledger's place is refused as unreadable. Had its target's text been parsed, the
  // error would be the one about not being a skills ledger.
  EXPECT_EQ(SkillInstall::readLedger(w.place).error(), file + " could not be read; nothing was changed");

  // White space around the value is trimmed, so " /c \n" gives /c/skills, and a value of blanks
  // alone counts as unset and falls back to HOME.
  EXPECT_EQ(SkillInstall::root(YorvMCPClient::claudeCode, {{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", " /c \n"}}),
            "/c/skills");
  EXPECT_EQ(SkillInstall::root(YorvMCPClient::claudeCode, {{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "  "}}),
            "/h/.claude/skills");
  EXPECT_EQ(SkillInstall::root(YorvMCPClient::codex, {{"HOME", "/h"}, {"CODEX_HOME", "/x"}}), "/x/skills");
  // This client has no skills folder, which is not an error: there is no root, an empty status
  // line and an empty list of outcomes.
  EXPECT_EQ(SkillInstall::root(YorvMCPClient::wiki, {{"HOME", "/h"}}), std::nullopt);
  EXPECT_EQ(SkillInstall::statusLine(YorvMCPClient::wiki, w.place), "");
  EXPECT_EQ(SkillInstall::sync(YorvMCPClient::wiki, true, w.place)->size(), 0u);
  EXPECT_EQ(SkillInstall::list({}), "");
  EXPECT_EQ(SkillInstall::list({"a", "b"}), "a and b");
  EXPECT_EQ(SkillInstall::list({"vesk-memory", "vesk-wiki", "atlas"}), "vesk-memory, vesk-wiki and atlas");
  yorv::YorvPages off;
  off.atlas = off.wiki = false;
  // vesk-memory depends on no page, so it is wanted even with both pages off. A client that is not
  // connected wants nothing, whatever the pages say.
  EXPECT_EQ(SkillInstall::wanted(off, true), (std::set<std::string>{"vesk-memory"}));
  EXPECT_TRUE(SkillInstall::wanted(yorv::YorvPages{}, false).empty());
  EXPECT_EQ(SkillInstall::state("kept"), State::kept);
  EXPECT_EQ(SkillInstall::state("gone"), std::nullopt);

  // canonical: a missing tail below a link resolves through the link.
  testsupport::makeDirs(w.scratch.home() + "/target");
  ASSERT_EQ(::symlink((w.scratch.home() + "/target").c_str(), (w.scratch.home() + "/via").c_str()), 0);
  char real[PATH_MAX];
  // The expected path is resolved too, because the scratch home may itself lie below a link.
  ASSERT_TRUE(::realpath((w.scratch.home() + "/target").c_str(), real));
  // Neither a nor b exists, so the part that does, via, is resolved to target and /a/b is put back
  // behind it.
  EXPECT_EQ(SkillInstall::canonical(w.scratch.home() + "/via/a/b"), std::string(real) + "/a/b");
  EXPECT_EQ(SkillInstall::canonical("/no-such-top/x"), "/no-such-top/x");
}

TEST(SkillInstallTest, ConnectedClientsComeFromTheLedgerAndTheRegistrations) {
  World w;
  testsupport::makeDirs(w.scratch.appHome() + "/run");
  const std::string registrations = w.scratch.appHome() + "/run/mcp-registrations.json";
  writeFile(registrations,
            R"({"codex":{"client":"codex","configPath":"/c","backupPath":"/b","afterConnectDigest":"","tier":"cli","at":"t"},)"
            R"("claude-code":{"client":"claude-code"}})");
  // The claude-code record has only its `client` field and does not count; the codex record has
  // the other fields as well.
  EXPECT_EQ(SkillInstall::connectedClients(w.place), std::vector<YorvMCPClient>{YorvMCPClient::codex});
  // In the ledger a client counts even with no skills listed, as claude-code does here, while wiki
  // is left out despite its entry. codex still comes from the registrations, so the answer joins
  // both sources.
  ASSERT_TRUE(SkillInstall::writeLedger({{"wiki", {{"atlas", {{"a", "d"}}}}}, {"claude-code", {}}}, w.place));
  EXPECT_EQ(SkillInstall::connectedClients(w.place),
            (std::vector<YorvMCPClient>{YorvMCPClient::claudeCode, YorvMCPClient::codex}));
}

}  // namespace
