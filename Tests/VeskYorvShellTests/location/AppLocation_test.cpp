/*
 * Table-driven checks of a page location, which is a path with an optional query. Paths are first
 * judged for shape and for a known route, then a location is built only when both hold and the
 * query is clean. Later tests take finished locations through restoring after a restart, falling
 * back on an HTTP error, being written into an address, and being mapped to a surface. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "location/AppLocation.hpp"
#include "support/SizedStack.hpp"

using shell::AppLocation;
using shell::AppSurface;
using shell::AppSurfaces;

namespace {

// Validity and recognition are separate answers. "/session//x" is well formed but matches no
// route, while a session path with 100000 characters matches its route and is still too long to be
// valid.
struct PathRow {
  std::string path;
  bool valid;
  bool recognised;
  std::string report;  // when recognised
};

TEST(AppLocationTest, PathsAreCheckedAndReportedByTheirShape) {
  // Escapes are judged by what they decode to: "%2e%2e" is a ".." segment, "%5C" a backslash and
  // "%0A" a line break, so these are refused like their raw forms. "/caf%C3%A9" passes as valid
  // while the same letter in raw bytes does not.
  const std::vector<PathRow> rows = {
      {"/activity/chronicle/2024-05-01", true, true, "/activity/chronicle/<date_str>"},
      {"/session/a/b", true, true, "/session/<session_id>"},
      {"/session//x", true, false, ""},
      {"/thread/", true, false, ""},
      {"/thread/my-slug", true, true, "/thread/<slug>"},
      {"/pr/github.com/o/r/12", true, true, "/pr/<host>/<owner>/<repo>/<number>"},
      {"/", true, true, "/"},
      {"/today", true, true, "/today"},
      {"/atlas/repo%20name", true, true, "/atlas/<repo>"},
      {"/today/../wiki", false, false, ""},
      {"/today/%2e%2e/wiki", false, false, ""},
      {"/today%5C", false, false, ""},
      {"/x%0Ay", false, false, ""},
      {"/%zz", false, false, ""},
      {"/ab%4", false, false, ""},
      {"//today", false, false, ""},
      {"today", false, false, ""},
      {"/caf\xC3\xA9", false, false, ""},
      {"/caf%C3%A9", true, false, ""},
      {"/" + std::string(2048, 'a'), false, false, ""},
      {"/Today", true, false, ""},
      {"/activity/", true, false, ""},
      {"/pr/a/b/c", true, false, ""},
      {"/pr/a/b/c/d/e", true, false, ""},
      {"/session/x\ny", false, false, ""},
      {"/session/" + std::string(100000, 's'), false, true, "/session/<session_id>"},
      {"/atlas/" + std::string(100000, 'r'), false, true, "/atlas/<repo>"},
  };
  // On a stack of the size the shell's threads have: a path of any length is
  // matched without recursing per character.
  ASSERT_TRUE(shelltest::onStackOf(shelltest::kWorkerStack, [&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.path.substr(0, 60));
      EXPECT_EQ(AppLocation::valid(row.path), row.valid);
      EXPECT_EQ(AppLocation::recognises(row.path), row.recognised);
      // Filling the struct directly skips the checks in of(), which lets reportPath() be asked
      // about paths that of() would refuse.
      AppLocation location{row.path, std::nullopt};
      EXPECT_EQ(location.reportPath(), row.recognised ? row.report : "unknown page");
      EXPECT_EQ(AppLocation::of(row.path, std::nullopt).has_value(), row.valid && row.recognised);
    }
  }));
  // This is the longest valid path: the slash and 2047 letters make 2048 bytes. The row in the
  // table with 2048 letters is one byte over.
  EXPECT_TRUE(AppLocation::valid("/" + std::string(2047, 'a')));
}

TEST(AppLocationTest, QueriesAreCleanedOrRejectTheLocation) {
  // A bad query refuses the whole location; it is not dropped to leave a bare "/search".
  EXPECT_FALSE(AppLocation::of("/search", "q=a b"));
  EXPECT_FALSE(AppLocation::of("/search", "q=\"x\""));
  EXPECT_FALSE(AppLocation::of("/search", "q=%4"));
  EXPECT_FALSE(AppLocation::of("/search", std::string(4097, 'a')));
  auto full = AppLocation::of("/search", std::string(4096, 'a'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->query->size(), 4096u);
  // An empty query still gives a location, but it is stored as no query at all.
  auto empty = AppLocation::of("/search", "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->query);
  // Escapes and a second question mark stay exactly as written, with no decoding.
  auto kept = AppLocation::of("/search", "q=a%20b?x");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->query, "q=a%20b?x");
}

TEST(AppLocationTest, RestoringAndFallingBack) {
  const AppLocation wiki{"/wiki", "tab=1"};
  yorv::YorvStatus unresolved;
  // This is the one difference from the default status below, so it alone decides between the
  // stored page and the default one.
  unresolved.libraryModeResolved = false;
  yorv::YorvStatus noWord;
  EXPECT_EQ(wiki.restored(std::nullopt), AppLocation::defaultLocation());
  EXPECT_EQ(wiki.restored(unresolved), AppLocation::defaultLocation());
  EXPECT_EQ(wiki.restored(noWord), wiki);
  EXPECT_EQ((AppLocation{"/nowhere", std::nullopt}).restored(noWord), AppLocation::defaultLocation());

  // The default location has nowhere further to fall back to, so even 404 and 410 give nothing
  // here.
  for (int code : {200, 403, 404, 410, 500}) EXPECT_FALSE(AppLocation::defaultLocation().fallbackAfterRestore(code));
  EXPECT_EQ((AppLocation{"/today", "q=1"}).fallbackAfterRestore(404), AppLocation::defaultLocation());
  EXPECT_FALSE((AppLocation{"/wiki", std::nullopt}).fallbackAfterRestore(500));
  EXPECT_EQ((AppLocation{"/wiki", std::nullopt}).fallbackAfterRestore(410), AppLocation::defaultLocation());
}

TEST(AppLocationTest, AddressesTakeThePathAndQueryAndDropTheFragment) {
  // Host and port stay, while the old path, the token query and the fragment all go.
  EXPECT_EQ(AppLocation::url("http://127.0.0.1:8123/old?token=1#top", AppLocation{"/wiki", "a=b"}),
            "http://127.0.0.1:8123/wiki?a=b");
  EXPECT_EQ(AppLocation::url("http://127.0.0.1:8123", AppLocation{"/today", std::nullopt}),
            "http://127.0.0.1:8123/today");
  // Text that does not parse as an address comes back unchanged.
  EXPECT_EQ(AppLocation::url("not an address", AppLocation{"/today", std::nullopt}), "not an address");
}

TEST(AppLocationTest, SurfacesOfPaths) {
  // The root path belongs to search, and a deeper path such as "/activity/stats" belongs to its
  // first segment. Matching is case-sensitive.
  EXPECT_EQ(AppSurfaces::of("/"), AppSurface::search);
  EXPECT_EQ(AppSurfaces::of("/activity/stats"), AppSurface::activity);
  EXPECT_FALSE(AppSurfaces::of("/Today"));
  EXPECT_FALSE(AppSurfaces::of("/library"));
  EXPECT_EQ(AppSurfaces::path(AppSurface::atlas), "/atlas");
  EXPECT_EQ(AppSurfaces::fromRaw("wiki"), AppSurface::wiki);
}

}  // namespace
