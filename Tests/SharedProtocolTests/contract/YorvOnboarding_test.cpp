/*
 * Checks the rules that tie a run to its own folders and build. A sources document is approved
 * only when its roots lie inside the scratch root once links are resolved, and a status is
 * accepted only for the expected build and home folder. The last test requires both halves of the
 * onboarding reply. Real folders and links are created on disk, because the outcome depends on
 * what a path leads to and not on its text.
 */
#include "ScratchDir.hpp"
#include "YorvCoder.hpp"
#include "YorvSelfTestHome.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace yorv;

namespace {

// The result is dereferenced unchecked, so the folder must exist. Resolving matters because a
// temporary folder may itself be reached through a link, as /tmp is on macOS.
std::string canonical(const std::string& p) { return *YorvHarnessScope::canonicalDirectory(p); }

// The second argument is the resolved path recorded with the root; nullopt stands for a root
// without one.
YorvSourceRoot root(const std::string& path, std::optional<std::string> real) {
  return YorvSourceRoot::make(YorvSourceKind::claude, path, true, std::move(real));
}

TEST(YorvHarnessScope, ApprovesOnlyFoldersInsideTheScratchRoot) {
  yorvtest::ScratchDir scratch, outside;
  std::filesystem::create_directories(scratch / "sessions/a");
  std::filesystem::create_directories(outside / "elsewhere");
  // The link's own path begins with the scratch root while its target lies outside, so comparing
  // path text alone would wrongly approve it.
  std::filesystem::create_directory_symlink(outside / "elsewhere", scratch / "escape");
  const std::string s = canonical(scratch.path());

  struct Case {
    const char* what;
    std::vector<YorvSourceRoot> roots;
    bool approved;
  };
  // One bad root rejects the document, and an empty list passes because nothing in it can fail.
  // The recorded resolved path is not enough by itself: "missing folder" records a path inside the
  // root and is still refused. "resolved path outside" differs from "inside" only in that recorded
  // path.
  const Case cases[] = {
      {"no roots", {}, true},
      {"inside", {root(scratch / "sessions/a", scratch / "sessions/a")}, true},
      {"the root itself", {root(scratch.path(), scratch.path())}, true},
      {"no resolved path", {root(scratch / "sessions/a", std::nullopt)}, false},
      {"outside", {root(outside / "elsewhere", outside / "elsewhere")}, false},
      {"a link leading out", {root(scratch / "escape", scratch / "escape")}, false},
      {"resolved path outside", {root(scratch / "sessions/a", outside / "elsewhere")}, false},
      {"missing folder", {root(scratch / "missing", scratch / "missing")}, false},
      {"one bad of two",
       {root(scratch / "sessions/a", scratch / "sessions/a"), root(outside / "elsewhere", outside / "elsewhere")},
       false},
  };
  for (const auto& c : cases) {
    auto doc = YorvSourcesDocument::make(c.roots, {});
    EXPECT_EQ(YorvHarnessScope::approvesOnlyScratch(doc, s), c.approved) << c.what;
  }
  // A document that fails its own check is never approved.
  auto relative = YorvSourcesDocument::make({root("sessions/a", scratch / "sessions/a")}, {});
  // The resolved path given here is inside the root, so the relative "sessions/a" is what causes
  // the refusal.
  ASSERT_TRUE(relative.refusal());
  EXPECT_FALSE(YorvHarnessScope::approvesOnlyScratch(relative, s));
}

TEST(YorvOnboardingStatus, AcceptsOnlyTheBuildAndHomeUnderTest) {
  yorvtest::ScratchDir home, other;
  std::filesystem::create_directory_symlink(home.path(), other / "link");
  YorvStatus status{};
  status.helperBuild = "42";
  status.appHome = home.path();

  EXPECT_TRUE(YorvOnboardingStatus::accepts(status, "42", home.path()));
  EXPECT_TRUE(YorvOnboardingStatus::accepts(status, "42", other / "link"));  // same folder through a link
  EXPECT_FALSE(YorvOnboardingStatus::accepts(std::nullopt, "42", home.path()));
  EXPECT_FALSE(YorvOnboardingStatus::accepts(status, "", home.path()));
  EXPECT_FALSE(YorvOnboardingStatus::accepts(status, "43", home.path()));
  EXPECT_FALSE(YorvOnboardingStatus::accepts(status, "42", other.path()));
  // Both sides now hold the same text, yet the folder does not exist, so equal strings are not
  // enough. This overwrites the shared status, so checks that need the real home must come before
  // it.
  status.appHome = home / "missing";
  EXPECT_FALSE(YorvOnboardingStatus::accepts(status, "42", home / "missing"));
}

TEST(YorvOnboardingApproveResponse, BothRepliesAreRequired) {
  YorvOnboardingApproveResponse r{};
  // Each half gets a different field, so a mix-up of the two would show after the round trip.
  r.write.ok = true;
  r.ingest.error = "no";
  auto back = YorvCoder::decode<YorvOnboardingApproveResponse>(YorvCoder::encode(r));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->write.ok);
  EXPECT_EQ(back->ingest.error, "no");
  // Without "ingest" the whole response fails to decode, even though "write" reports ok, so one
  // reply cannot stand in for both.
  EXPECT_FALSE(YorvCoder::decode<YorvOnboardingApproveResponse>(R"({"write":{"v":7,"ok":true}})"));
}

}  // namespace
