/*
 * These tests fix how a YorvLibraryState is read, described and written. Reading is lenient in one
 * way and strict in another: a missing detail or an unfamiliar state word becomes an unknown state
 * with an explanation, while a value of the wrong type makes decoding fail. The derived values
 * build on the order of the setup phases, which the first test pins. The last test embeds a state
 * in a YorvLibraryConfig to show that an unfamiliar one is not lost when the file is written
 * again.
 */
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvLibraryState.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

// An empty result means that the JSON could not be decoded at all. That is different from a
// decoded state whose name is "unknown".
std::optional<YorvLibraryState> read(const char* json) { return YorvCoder::decode<YorvLibraryState>(json); }

// The order is part of the contract: completedPhases gives the position of the current phase, so
// moving an entry changes the reported progress.
TEST(YorvLibraryState, PhasesInSetupOrder) {
  const auto phases = allCases<YorvLibraryPhase>();
  // This also guards the loop, which indexes two arrays of seven entries by the length of this
  // list.
  ASSERT_EQ(phases.size(), 7u);
  const char* raws[] = {"role", "database", "extensions", "migrations", "machine", "files", "verify"};
  const char* summaries[] = {"Setting up private access", "Making your library",      "Preparing search",
                             "Laying out your library",   "Naming this computer",          "Making the library folder",
                             "Checking it works"};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(rawValue(phases[i]), raws[i]);
    EXPECT_EQ(summary(phases[i]), summaries[i]);
    EXPECT_EQ(position(phases[i]), static_cast<int>(i));
  }
  EXPECT_FALSE(fromRaw<YorvLibraryPhase>("Role"));
}

TEST(YorvLibraryState, ReadingTable) {
  struct Row {
    const char* json;
    YorvLibraryState state;
  };
  // A ready state without a schema version, or with null for it, is not trusted as ready and
  // becomes unknown. A failed state without a reason stays failed and gets a stock text. For an
  // unfamiliar word the explanation quotes that word.
  const std::vector<Row> rows = {
      {R"({"state":"uninitialized"})", YorvLibraryState::uninitialized()},
      {R"({"state":"initializing","phase":"verify"})", YorvLibraryState::initializing(YorvLibraryPhase::verify)},
      {R"({"state":"initializing"})",
       YorvLibraryState::unknown("library.json records an initialising library with no phase")},
      {R"({"state":"ready","schemaVersion":12})", YorvLibraryState::ready(12)},
      {R"({"state":"ready"})", YorvLibraryState::unknown("library.json records a ready library with no schema version")},
      {R"({"state":"ready","schemaVersion":null})",
       YorvLibraryState::unknown("library.json records a ready library with no schema version")},
      {R"({"state":"failed"})", YorvLibraryState::failed(std::nullopt, "no reason was recorded")},
      {R"({"state":"failed","phase":"files","reason":"disk full"})",
       YorvLibraryState::failed(YorvLibraryPhase::files, "disk full")},
      {R"({"state":"unknown"})", YorvLibraryState::unknown("no reason was recorded")},
      {R"({"state":"unknown","reason":"x","extra":[1]})", YorvLibraryState::unknown("x")},
      {R"({"state":"migrating","step":3})",
       YorvLibraryState::unknown("library.json records a state this build does not know: migrating")},
  };
  for (const auto& row : rows) {
    auto got = read(row.json);
    ASSERT_TRUE(got) << row.json;
    EXPECT_EQ(*got, row.state) << row.json;
  }
}

TEST(YorvLibraryState, UndecodableObjects) {
  // The phase is checked even when the state word is unfamiliar: "migrating" alone decodes as
  // unknown, but with the phase "cleanup" it is refused. A schema version must be a whole number,
  // so neither "12" nor 1.5 is converted.
  for (const char* bad : {
           R"({"phase":"role"})",
           R"({"state":null})",
           R"({"state":3})",
           R"({"state":"initializing","phase":"cleanup"})",
           R"({"state":"migrating","phase":"cleanup"})",
           R"({"state":"ready","schemaVersion":"12"})",
           R"({"state":"ready","schemaVersion":1.5})",
           R"({"state":"failed","reason":7})",
           R"("ready")",
       })
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(YorvLibraryState, DerivedValues) {
  auto ready = YorvLibraryState::ready(12);
  EXPECT_EQ(ready.name(), "ready");
  EXPECT_TRUE(ready.isReady());
  EXPECT_EQ(ready.completedPhases(), 7);
  EXPECT_EQ(ready.detail(), "Ready.");
  // The schema number is padded with zeros to three digits, so 12 becomes 012 and 7 becomes 007,
  // while 1234 is not cut.
  EXPECT_EQ(ready.operatorDetail(), "Ready at schema 012.");
  EXPECT_EQ(YorvLibraryState::ready(7).operatorDetail(), "Ready at schema 007.");
  EXPECT_EQ(YorvLibraryState::ready(1234).operatorDetail(), "Ready at schema 1234.");

  auto init = YorvLibraryState::initializing(YorvLibraryPhase::migrations);
  EXPECT_EQ(init.name(), "initializing");
  EXPECT_FALSE(init.isReady());
  EXPECT_EQ(init.phase(), YorvLibraryPhase::migrations);
  // Migrations stands at position 3, so role, database and extensions are finished. The running
  // phase itself is not counted.
  EXPECT_EQ(init.completedPhases(), 3);
  EXPECT_EQ(init.detail(), "Laying out your library\u2026");
  EXPECT_EQ(init.operatorDetail(), "phase migrations running");
  // Even the last phase gives 6 while it runs; the full 7 is reached only by a ready state.
  EXPECT_EQ(YorvLibraryState::initializing(YorvLibraryPhase::verify).completedPhases(), 6);
  EXPECT_EQ(YorvLibraryState::initializing(YorvLibraryPhase::role).completedPhases(), 0);

  auto failedAt = YorvLibraryState::failed(YorvLibraryPhase::files, "no room");
  // The phase that failed is not counted either: files is at position 5, so five phases came
  // before it.
  EXPECT_EQ(failedAt.completedPhases(), 5);
  // The short text leaves out the cause, and only the operator text below carries the recorded
  // reason.
  EXPECT_EQ(failedAt.detail(), "Setup stopped. Try again.");
  EXPECT_EQ(failedAt.operatorDetail(), "The files step failed: no room");
  auto failedEarly = YorvLibraryState::failed(std::nullopt, "no reason was recorded");
  EXPECT_EQ(failedEarly.completedPhases(), 0);
  EXPECT_EQ(failedEarly.phase(), std::nullopt);
  // Without a phase the sentence changes its form, since there is no step to name.
  EXPECT_EQ(failedEarly.operatorDetail(), "Setup failed before it reached a step: no reason was recorded");

  auto unknown = YorvLibraryState::unknown("garbled");
  EXPECT_EQ(unknown.completedPhases(), 0);
  EXPECT_EQ(unknown.detail(), "Could not check your library. Try again.");
  EXPECT_EQ(unknown.operatorDetail(), "The state of this library could not be read: garbled");

  auto none = YorvLibraryState::uninitialized();
  EXPECT_EQ(none.name(), "uninitialized");
  EXPECT_EQ(none.completedPhases(), 0);
  EXPECT_EQ(none.detail(), "Starting setup\u2026");
  EXPECT_EQ(none.operatorDetail(), "No library has been created in this folder yet.");

  // Equality looks at the phase and the schema version too, not just at the kind of state.
  EXPECT_NE(YorvLibraryState::failed(std::nullopt, "x"), YorvLibraryState::failed(YorvLibraryPhase::role, "x"));
  EXPECT_NE(YorvLibraryState::ready(1), YorvLibraryState::ready(2));
}

TEST(YorvLibraryState, Writing) {
  struct Row {
    YorvLibraryState state;
    const char* json;
  };
  const std::vector<Row> rows = {
      {YorvLibraryState::initializing(YorvLibraryPhase::role), R"({"phase":"role","state":"initializing"})"},
      {YorvLibraryState::ready(3), R"({"schemaVersion":3,"state":"ready"})"},
      {YorvLibraryState::failed(std::nullopt, "r"), R"({"reason":"r","state":"failed"})"},
      {YorvLibraryState::failed(YorvLibraryPhase::verify, "r"), R"({"phase":"verify","reason":"r","state":"failed"})"},
      {YorvLibraryState::unknown("why"), R"({"reason":"why","state":"unknown"})"},
      {YorvLibraryState::uninitialized(), R"({"state":"uninitialized"})"},
  };
  // Each row is checked in both directions. Writing leaves out an absent phase instead of giving
  // null, and keys come in alphabetical order, so the texts can be compared exactly.
  for (const auto& row : rows) {
    EXPECT_EQ(YorvCoder::encode(row.state), row.json);
    EXPECT_EQ(read(row.json), row.state);
  }
}

TEST(YorvLibraryState, AStateFromANewerBuildSurvivesARewrite) {
  // The keys must stand in alphabetical order without spaces, because this text is compared byte
  // for byte with the encoder's output.
  const char* text =
      R"({"managedRoot":"/x","mode":"managed","recordedAt":"t","state":{"progress":0.5,"state":"migrating"}})";
  auto config = YorvCoder::decode<YorvLibraryConfig>(text);
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->state);
  // In memory the state counts as unknown, yet encoding must not write that word, or one rewrite
  // would destroy what the newer build had recorded.
  EXPECT_EQ(config->state->name(), "unknown");
  EXPECT_EQ(config->state->reason(), "library.json records a state this build does not know: migrating");
  // Written back unchanged, the newer build's word and its fields are kept.
  EXPECT_EQ(YorvCoder::encode(*config), text);

  // A state this build sets replaces it.
  config->state = YorvLibraryState::ready(4);
  // Neither "migrating" nor "progress" is left: the kept fields belong to the decoded value and go
  // when it is replaced.
  EXPECT_EQ(YorvCoder::encode(*config),
            R"({"managedRoot":"/x","mode":"managed","recordedAt":"t","state":{"schemaVersion":4,"state":"ready"}})");
}

}  // namespace
