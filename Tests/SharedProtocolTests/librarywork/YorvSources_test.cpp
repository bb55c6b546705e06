/*
 * Covers how approved session folders are read from JSON, judged, written back and derived from a
 * report of what was found on disk. Decoding a document fails only on missing or wrongly typed
 * values; unknown kinds, other versions and misplaced roots still decode, and refusal() then says
 * what is wrong. A report is stricter about its kinds, and defaultDocument() turns it into a
 * document by keeping recorded choices or falling back to the defaults of each kind.
 */
#include "YorvCoder.hpp"
#include "YorvSources.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

using Doc = YorvSourcesDocument;

// Empty means the JSON did not have the expected shape. A document that decodes may still be
// refused, so the tests look at refusal() separately.
std::optional<Doc> read(const char* json) { return YorvCoder::decode<Doc>(json); }

TEST(YorvSourceKind, Table) {
  auto all = allCases<YorvSourceKind>();
  // The arrays below have five entries and are indexed by the loop, so a different count must end
  // the test before it reads past them.
  ASSERT_EQ(all.size(), 5u);
  const char* raws[] = {"claude", "codex", "claude_desktop", "droid", "agy"};
  const char* titles[] = {"Claude Code", "Codex", "Claude Desktop", "Droid", "Antigravity CLI"};
  const bool defaults[] = {true, true, false, true, false};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rawValue(all[i]), raws[i]);
    EXPECT_EQ(title(all[i]), titles[i]);
    EXPECT_EQ(defaultEnabled(all[i]), defaults[i]) << raws[i];
    // Only agy is filed under "added_roots" when a document is written; the other kinds go under
    // "roots".
    EXPECT_EQ(isAdded(all[i]), all[i] == YorvSourceKind::agy);
    EXPECT_FALSE(blurb(all[i]).empty());
  }
  EXPECT_EQ(blurb(YorvSourceKind::claudeDesktop), "Claude Desktop's agent-mode transcripts. Off unless you tick it.");
  // The stored name is "claude_desktop"; the enumerator's own spelling must not be accepted in its
  // place.
  EXPECT_FALSE(fromRaw<YorvSourceKind>("claudeDesktop"));
}

TEST(YorvSourcesDocument, Reading) {
  auto minimal = read(R"({"version":1})");
  ASSERT_TRUE(minimal);
  // The version is the only key needed; missing lists read as empty.
  EXPECT_EQ(*minimal, Doc::make({}, {}));
  EXPECT_FALSE(minimal->refusal());

  // Each text is broken in one way: a missing or quoted version, an object for the list, a root
  // without its flag, a number among the projects, and a string for a flag.
  for (const char* bad :
       {"{}", R"({"version":"1"})", R"({"version":1,"roots":{}})",
        R"({"version":1,"roots":[{"kind":"claude","path":"/a"}]})", R"({"version":1,"excluded_projects":[3]})",
        R"({"version":1,"added_roots":[{"kind":"agy","path":"/a","enabled":"yes"}]})"})
    EXPECT_FALSE(read(bad)) << bad;

  // The unknown kind and the empty path would be refused as well, but the version is judged first,
  // since the rest may mean something else in another version.
  auto v2 = read(R"({"version":2,"roots":[{"kind":"cursor","path":"","enabled":true}]})");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->refusal(), "version 2, expected 1");

  auto noReal = read(R"({"version":1,"roots":[{"kind":"claude","path":"/a","enabled":true,"x":1}],"y":2})");
  ASSERT_TRUE(noReal);
  // A root without a real path stays without one; it is not filled in from path. Writing drops the
  // unknown keys x and y, leaves out an empty "added_roots" and keeps an empty
  // "excluded_projects".
  EXPECT_FALSE(noReal->roots[0].real);
  EXPECT_EQ(YorvCoder::encode(*noReal),
            R"({"excluded_projects":[],"roots":[{"enabled":true,"kind":"claude","path":"/a"}],"version":1})");
}

TEST(YorvSourcesDocument, Placement) {
  // Both lists hold a misplaced root. The one under "roots" is reported, and only that one.
  auto agyInRoots = read(R"({"version":1,
      "roots":[{"kind":"agy","path":"/a","enabled":true}],
      "added_roots":[{"kind":"claude","path":"/b","enabled":true}]})");
  ASSERT_TRUE(agyInRoots);
  EXPECT_EQ(agyInRoots->placement, "roots[0].kind \"agy\" belongs in added_roots");
  EXPECT_EQ(agyInRoots->refusal(), "roots[0].kind \"agy\" belongs in added_roots");

  // The cursor entry has no proper list, so it is not counted as misplaced and the note names
  // index 1. The note also comes before the refusal that the unknown kind would get.
  auto claudeInAdded = read(R"({"version":1,
      "roots":[{"kind":"codex","path":"/c","enabled":true}],
      "added_roots":[{"kind":"cursor","path":"/x","enabled":true},{"kind":"claude","path":"/b","enabled":true}]})");
  ASSERT_TRUE(claudeInAdded);
  EXPECT_EQ(claudeInAdded->refusal(), "added_roots[1].kind \"claude\" belongs in roots");
  // Roots read from "added_roots" follow the others.
  ASSERT_EQ(claudeInAdded->roots.size(), 3u);
  EXPECT_EQ(claudeInAdded->roots[0].path, "/c");
  EXPECT_EQ(claudeInAdded->roots[2].path, "/b");

  // Writing drops the note and files every root in its own list; a document
  // built in memory comes back with its added roots after the others.
  Doc built = Doc::make({YorvSourceRoot::make(YorvSourceKind::agy, "/g", false, std::string("/real/g")),
                         YorvSourceRoot::make(YorvSourceKind::claude, "/c", true)},
                        {"-Users-me-proj"});
  auto text = YorvCoder::encode(built);
  EXPECT_EQ(
      text,
      R"({"added_roots":[{"enabled":false,"kind":"agy","path":"/g","real":"/real/g"}],)"
      R"("excluded_projects":["-Users-me-proj"],"roots":[{"enabled":true,"kind":"claude","path":"/c"}],"version":1})");
  auto back = YorvCoder::decode<Doc>(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->placement);
  // The document was built with agy first; after the round trip claude leads, because the added
  // roots are read last.
  EXPECT_EQ(back->roots, (std::vector{built.roots[1], built.roots[0]}));

  // One write and read cures the misplaced roots, since writing sorts them by kind and ignores
  // where they were read from.
  auto moved = YorvCoder::decode<Doc>(YorvCoder::encode(*agyInRoots));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->refusal());
}

// The first fault found is the one reported: roots are judged in order, with kind before path, and
// the excluded projects last. Indexes start at 0 and run over the joined list, so the empty agy
// path is roots[2].
TEST(YorvSourcesDocument, Refusals) {
  // Takes the kind as plain text, which lets the rows use kinds the enumeration does not know.
  auto root = [](const char* kind, const char* path) { return YorvSourceRoot{kind, path, true, std::nullopt}; };
  struct Case {
    Doc doc;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {Doc::make({root("cursor", "/a")}, {}),
       "roots[0].kind \"cursor\" is not one of (claude, codex, claude_desktop, droid, agy)"},
      {Doc::make({root("claude", "/a"), root("codex", "/b"), root("agy", "")}, {}),
       "roots[2].path is not a non-empty string"},
      {Doc::make({root("claude", "projects")}, {}), "roots[0].path projects is not absolute"},
      {Doc::make({root("claude", "/")}, {}), std::nullopt},
      {Doc::make({root("Claude", "/a")}, {}),
       "roots[0].kind \"Claude\" is not one of (claude, codex, claude_desktop, droid, agy)"},
      {Doc::make({root("claude", "/a")}, {"p", "q", ""}), "excluded_projects[2] is not a non-empty string"},
      {Doc::make({root("claude", "rel")}, {""}), "roots[0].path rel is not absolute"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.doc.refusal(), c.refusal) << c.refusal.value_or("(none)");
}

// Keeps the kind and path fixed and passes no real path, so the rows vary only what decides the
// state and its text.
YorvDiscoveredRoot discovered(bool exists, bool readable, bool partial, std::optional<YorvSourceError> error,
                              std::int64_t files = 3) {
  return YorvDiscoveredRoot::make(YorvSourceKind::claude, "/h/.claude/projects", std::nullopt, exists, readable, files,
                                  partial, false, std::move(error), {});
}

// An error, an unreadable folder or a partial listing each make an existing folder unknown; only
// one free of all three is ready, and then the detail is a file count. An unreadable folder gets
// the full refusal even when the listing is partial too.
TEST(YorvDiscoveredRoot, StateAndDetail) {
  const std::string refused = YorvSourcesCopy::refusedFolder;
  // Spelled out in full, while the other text comes from the constant, so rewording that constant
  // means editing this string as well.
  const std::string part =
      "The app may not read part of this folder: its file permissions keep your account out. Give your account read "
      "permission on it (for example chmod -R u+rX in a terminal), or keep sessions in the default location.";
  // Only the message reaches the detail text. Without an error the brackets say that the folder
  // could not be listed.
  const YorvSourceError eperm{"EPERM", 1, "Operation not permitted"};
  using S = YorvDiscoveredRoot::State;
  struct Case {
    YorvDiscoveredRoot root;
    S state;
    std::string detail;
  };
  const Case cases[] = {
      {discovered(true, true, false, eperm), S::unknown, refused + " (Operation not permitted)"},
      {discovered(true, true, true, eperm), S::unknown, part + " (Operation not permitted)"},
      {discovered(true, false, true, eperm), S::unknown, refused + " (Operation not permitted)"},
      {discovered(true, true, true, std::nullopt), S::unknown, part + " (this folder could not be listed)"},
      {discovered(true, false, true, std::nullopt), S::unknown, refused + " (this folder could not be listed)"},
      {discovered(false, false, false, std::nullopt), S::absent, "Not on this computer. Nothing to read."},
      {discovered(true, false, false, std::nullopt), S::unknown, refused + " (this folder could not be listed)"},
      {discovered(true, true, false, std::nullopt, 1), S::ready, "1 session file"},
      {discovered(true, true, false, std::nullopt, 0), S::ready, "0 session files"},
      {discovered(true, true, false, std::nullopt, 2), S::ready, "2 session files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.root.state(), c.state) << c.detail;
    EXPECT_EQ(c.root.detail(), c.detail);
    // Existence alone decides, so a folder that cannot be read may still be switched on.
    EXPECT_EQ(c.root.canEnable(), c.root.exists);
  }
  // No real path was passed in, so make() uses the path itself.
  EXPECT_EQ(discovered(true, true, false, std::nullopt).real, "/h/.claude/projects");
}

TEST(YorvSourceProject, LabelAndProvenance) {
  YorvSourceProject p{"-Users-me-proj"};
  EXPECT_EQ(p.label(), "-Users-me-proj");
  EXPECT_EQ(p.provenance(), "folder name");
  // An empty display name counts as none, so the label stays the folder name.
  p.displayName = "";
  EXPECT_EQ(p.label(), "-Users-me-proj");
  p.displayName = "proj";
  // A name taken from a session is reported as unverified until nameVerified is set as well.
  p.namedFromSession = true;
  EXPECT_EQ(p.label(), "proj");
  EXPECT_EQ(p.provenance(), "name not verified");
  p.nameVerified = true;
  EXPECT_EQ(p.provenance(), "name read from this folder's own sessions");
}

TEST(YorvSourcesReport, DefaultDocument) {
  // Readable follows exists, so the rows differ only in what the default document looks at.
  auto root = [](YorvSourceKind kind, const char* path, const char* real, bool exists, bool enabled) {
    return YorvDiscoveredRoot::make(kind, path, std::string(real), exists, exists, 1, false, enabled, std::nullopt, {});
  };
  // The claude root is off although its kind is on by default, codex is on although its folder is
  // missing, and agy is on although its kind is off by default. Each one shows whether the
  // recorded choice or a default was used.
  YorvSourcesReport report{1,
                           "moved",
                           std::nullopt,
                           "/h/approved_sources.json",
                           {"-proj"},
                           {root(YorvSourceKind::claude, "/h/.claude/projects", "/data/claude", true, false),
                            root(YorvSourceKind::codex, "/h/.codex/sessions", "/h/.codex/sessions", false, true),
                            root(YorvSourceKind::agy, "/h/.agy", "/h/.agy", true, true)}};
  // "moved" is not an answer, but it still records choices, so the two questions must be kept
  // apart.
  EXPECT_FALSE(report.isAnswered());
  EXPECT_TRUE(report.recordsChoices());
  // Each root takes its real path as its path, so claude becomes /data/claude. The recorded flags
  // are kept, except that codex goes off because its folder does not exist.
  auto doc = report.defaultDocument();
  EXPECT_EQ(doc,
            Doc::make({YorvSourceRoot::make(YorvSourceKind::claude, "/data/claude", false, std::string("/data/claude")),
                       YorvSourceRoot::make(YorvSourceKind::codex, "/h/.codex/sessions", false,
                                            std::string("/h/.codex/sessions")),
                       YorvSourceRoot::make(YorvSourceKind::agy, "/h/.agy", true, std::string("/h/.agy"))},
                      {"-proj"}));

  // With no choices on record the flags in the report are ignored, and the defaults of each kind
  // apply to the folders that exist.
  report.approvalState = "missing";
  EXPECT_FALSE(report.recordsChoices());
  auto fresh = report.defaultDocument();
  EXPECT_TRUE(fresh.roots[0].enabled);   // claude: on by default
  EXPECT_FALSE(fresh.roots[1].enabled);  // missing folder: always off
  EXPECT_FALSE(fresh.roots[2].enabled);  // agy: off by default

  report.approvalState = "ok";
  EXPECT_TRUE(report.isAnswered());
  // claude was switched off on record, and that must win over its default of on.
  EXPECT_FALSE(report.defaultDocument().roots[0].enabled);
}

TEST(YorvSourcesReport, Coding) {
  // There is no "real" key here. A document root may leave it out, but a discovered root may not.
  EXPECT_FALSE(YorvCoder::decode<YorvDiscoveredRoot>(
      R"({"kind":"claude","path":"/p","exists":true,"readable":true,"fileCount":1,"partial":false,"enabled":true,"projects":[]})"));
  // The kind is an enumeration here, so an unknown one fails to decode and is not kept for a later
  // refusal.
  EXPECT_FALSE(YorvCoder::decode<YorvDiscoveredRoot>(
      R"({"kind":"cursor","path":"/p","real":"/p","exists":true,"readable":true,"fileCount":1,"partial":false,"enabled":true,"projects":[]})"));
  YorvSourcesReport report{
      1,
      "ok",
      std::string("fine"),
      "/h/approved_sources.json",
      {"-a"},
      {YorvDiscoveredRoot::make(
          YorvSourceKind::droid, "/h/.factory/sessions", std::nullopt, true, true, 4, false, true,
          YorvSourceError{"EACCES", 13, "Permission denied"},
          {YorvSourceProject{"-a", std::string("A"), true, 2, 300, std::string("2026-01-01T00:00:00Z"), false, true,
                             false, std::nullopt}})}};
  auto text = YorvCoder::encode(report);
  EXPECT_NE(text.find(R"("errno":13)"), std::string::npos);
  // The round trip covers the nested error and project too, so a field lost on writing or reading
  // would make the reports differ.
  EXPECT_EQ(YorvCoder::decode<YorvSourcesReport>(text), report);
  // The excluded projects are left out and the report is not read, whereas a document without them
  // is.
  EXPECT_FALSE(
      YorvCoder::decode<YorvSourcesReport>(R"({"version":1,"approvalState":"ok","approvalPath":"/p","roots":[]})"));
}

TEST(YorvSourcesCopy, Texts) {
  // Compared word for word, so a change to this wording has to be made here too.
  EXPECT_EQ(YorvSourcesCopy::systemBoundary,
            "Ombrel Viraro reads the session files Claude Code, Codex, Droid and the Antigravity CLI already write in "
            "your home folder. Linux does not gate those folders beyond their file permissions, so there is nothing to "
            "approve elsewhere \u2014 the approval below is ours, not the system's.");
  // The partial form is made from it.
  EXPECT_NE(std::string(YorvSourcesCopy::refusedFolder).find("read this folder"), std::string::npos);
}

}  // namespace
