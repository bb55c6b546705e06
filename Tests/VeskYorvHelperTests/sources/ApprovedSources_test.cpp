/*
 * Checks how the text of approved_sources.json becomes one folder per source kind, and how the
 * ingest gate turns an app home into a go or a wait. Decoding yields a variant: usable sources, a
 * sentence saying why the file is unusable, or absent when there is no file. The first tests feed
 * text straight to the decoder; the later ones put files in a scratch directory and go through the
 * disk. The gate tests rest on the same decoding, since a go carries the decoded sources and a
 * wait can carry the decoder's sentence.
 */
#include "sources/ApprovedSources.hpp"
#include "sources/IngestGate.hpp"

#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using helper::ApprovedSources;
using helper::IngestGate;

namespace {

ApprovedSources::Read decode(const std::string& text) { return ApprovedSources::decode(text, true); }

// Gives a placeholder instead of throwing when the text decoded after all, so a rule that stops
// refusing shows up as a plain string mismatch in its row.
std::string unusableSentence(const ApprovedSources::Read& read) {
  if (auto* u = std::get_if<ApprovedSources::Unusable>(&read)) return u->sentence;
  return "<usable>";
}

// ADD_FAILURE is not fatal and may be used in a function that returns a value, which ASSERT may
// not. The test fails but goes on with empty sources, so its later expectations fail too.
ApprovedSources sourcesOf(const ApprovedSources::Read& read) {
  if (auto* s = std::get_if<ApprovedSources>(&read)) return *s;
  ADD_FAILURE() << "unusable: " << unusableSentence(read);
  return {};
}

}  // namespace

// The full sentence is compared, so a row also fails when the text is refused for a different
// reason. The agy row is disabled and still refused: a known kind in the wrong list is an error
// whether ticked or not. The unknown kind and the relative path are refused here on enabled roots;
// the next test shows a disabled root with both faults passing.
TEST(ApprovedSourcesRead, RefusesWhatTheWorkerMustNotBeToldToRead) {
  struct Row {
    const char* what;
    std::string text;
    std::string sentence;
  };
  const Row rows[] = {
      {"not JSON", "{", "approved_sources.json is not a JSON object"},
      {"a list", "[]", "approved_sources.json is not a JSON object"},
      {"no version", R"({"roots":[]})", "approved_sources.json has no version"},
      {"version as text", R"({"version":"1","roots":[]})", "approved_sources.json has no version"},
      {"version 2", R"({"version":2,"roots":[]})", "approved_sources.json is version 2, this build reads version 1"},
      {"no roots", R"({"version":1})", "approved_sources.json has no roots list"},
      {"roots of numbers", R"({"version":1,"roots":[1]})", "approved_sources.json has no roots list"},
      {"added_roots not a list", R"({"version":1,"roots":[],"added_roots":{}})",
       "approved_sources.json has an added_roots that is not a list"},
      {"enabled as text", R"({"version":1,"roots":[{"kind":"claude","path":"/a","enabled":"true"}]})",
       "approved_sources.json has a root with no kind, path or enabled"},
      {"no path", R"({"version":1,"roots":[{"kind":"claude","enabled":true}]})",
       "approved_sources.json has a root with no kind, path or enabled"},
      {"agy under roots", R"({"version":1,"roots":[{"kind":"agy","path":"/a","enabled":false}]})",
       "approved_sources.json puts the source kind agy in roots; it belongs in added_roots"},
      {"claude under added_roots",
       R"({"version":1,"roots":[],"added_roots":[{"kind":"claude","path":"/a","enabled":true}]})",
       "approved_sources.json puts the source kind claude in added_roots; it belongs in roots"},
      {"enabled unknown kind", R"({"version":1,"roots":[{"kind":"cursor","path":"/a","enabled":true}]})",
       "approved_sources.json names a source kind this build does not know: cursor"},
      {"relative path", R"({"version":1,"roots":[{"kind":"claude","path":"projects","enabled":true}]})",
       "approved_sources.json has a root whose path is not absolute: projects"},
      {"empty path", R"({"version":1,"roots":[{"kind":"droid","path":"","enabled":true}]})",
       "approved_sources.json has a root whose path is not absolute: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(unusableSentence(decode(r.text)), r.sentence);
  }
}

// A disabled root is passed over, even one with an unknown kind and a relative path. Of the three
// claude roots the first is disabled, so /h/first wins and /h/second is ignored without an error.
TEST(ApprovedSourcesRead, TakesTheFirstEnabledRootOfEachKind) {
  auto s = sourcesOf(decode(R"({"version":1,"roots":[
      {"kind":"cursor","path":"relative","enabled":false},
      {"kind":"claude","path":"/h/.claude/projects","enabled":false},
      {"kind":"claude","path":"/h/first","enabled":true},
      {"kind":"claude","path":"/h/second","enabled":true},
      {"kind":"codex","path":"/h/.codex/sessions/","enabled":true},
      {"kind":"claude_desktop","path":"/h/.config/Claude","enabled":true},
      {"kind":"droid","path":"/h/.factory/sessions","enabled":true}],
    "added_roots":[{"kind":"agy","path":"/h/.gemini/antigravity","enabled":true}]})"));
  EXPECT_EQ(s.claudeProjectsDir, "/h/first");
  // The codex entry names the sessions folder but the result is its parent, and a trailing slash
  // does not change which parent that is: /h/.codex/sessions/ gives /h/.codex.
  EXPECT_EQ(s.codexHome, "/h/.codex");
  EXPECT_EQ(s.claudeDesktopDir, "/h/.config/Claude");
  EXPECT_EQ(s.droidSessionsDir, "/h/.factory/sessions");
  EXPECT_EQ(s.agyHome, "/h/.gemini/antigravity");
}

// The edges of taking the parent folder: / has none, so the enabled root yields nothing and the
// result equals default sources, while /sessions yields /.
TEST(ApprovedSourcesRead, CodexAtTheRootHasNoHomeAndAllUntickedReadsEmpty) {
  auto codex = sourcesOf(decode(R"({"version":1,"roots":[{"kind":"codex","path":"/","enabled":true}]})"));
  EXPECT_EQ(codex, ApprovedSources{});
  auto unticked = sourcesOf(decode(R"({"version":1,"roots":[{"kind":"claude","path":"/a","enabled":false}]})"));
  EXPECT_EQ(unticked.count(), 0);
  auto underRoot = sourcesOf(decode(R"({"version":1,"roots":[{"kind":"codex","path":"/sessions","enabled":true}]})"));
  EXPECT_EQ(underRoot.codexHome, "/");
}

TEST(ApprovedSourcesRead, MissingAndUnreadableFiles) {
  testsupport::ScratchDir dir;
  EXPECT_TRUE(std::holds_alternative<ApprovedSources::Absent>(ApprovedSources::read(dir.path())));
  ::mkdir((dir.path() + "/approved_sources.json").c_str(), 0700);
  EXPECT_EQ(unusableSentence(ApprovedSources::read(dir.path())), "approved_sources.json could not be read");
}

// One home is taken through successive states, so each verdict depends on the files left by the
// steps before it. The approval is valid from the start, which shows that the missing marker alone
// is enough to wait.
TEST(IngestGate, WaitsWithoutTheMarkerOrAnApprovalAndGoesWithOne) {
  testsupport::ScratchDir dir;
  const std::string home = dir.path();
  testsupport::writeFile(home + "/approved_sources.json",
                         R"({"version":1,"roots":[{"kind":"claude","path":"/a","enabled":true}]})");
  EXPECT_EQ(IngestGate::evaluate(home), IngestGate::Verdict(IngestGate::Wait{"no .app-managed marker in " + home}));

  // An empty marker is enough; its presence counts, not its content.
  testsupport::writeFile(home + "/.app-managed", "");
  ApprovedSources expected;
  expected.claudeProjectsDir = "/a";
  EXPECT_EQ(IngestGate::evaluate(home), IngestGate::Verdict(IngestGate::Go{expected}));

  // A valid file with nothing enabled is still a go, with empty sources. An answer of "nothing" is
  // thus kept apart from no answer at all, which waits.
  testsupport::writeFile(home + "/approved_sources.json",
                         R"({"version":1,"roots":[{"kind":"claude","path":"/a","enabled":false}]})");
  EXPECT_EQ(IngestGate::evaluate(home), IngestGate::Verdict(IngestGate::Go{ApprovedSources{}}));

  // The decoder's sentence reaches the wait unchanged, so rewording it there changes what the gate
  // reports.
  testsupport::writeFile(home + "/approved_sources.json", R"({"version":3,"roots":[]})");
  EXPECT_EQ(IngestGate::evaluate(home),
            IngestGate::Verdict(IngestGate::Wait{"approved_sources.json is version 3, this build reads version 1"}));

  ::unlink((home + "/approved_sources.json").c_str());
  EXPECT_EQ(IngestGate::evaluate(home), IngestGate::Verdict(IngestGate::Wait{"no approved_sources.json in " + home}));
}
