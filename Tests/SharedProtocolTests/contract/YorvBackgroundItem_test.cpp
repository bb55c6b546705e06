/*
 * Covers two subjects: the state of the helper's background item, and whether an app bundle moved
 * while it was running. For the first, the text of a unit file state becomes a numeric code, the
 * code becomes one of five states, and the state selects a label and a recovery sentence. For the
 * second, a bundle path is cut out of an executable path, and three paths are compared after a
 * caller-supplied function has resolved them. Only the move test touches the disk, inside a
 * scratch folder that is removed afterwards.
 */
#include "BackgroundItem.hpp"
#include "YorvJSON.hpp"
#include "Files.hpp"
#include "ScratchDir.hpp"
#include "YorvBackgroundItem.hpp"
#include "YorvCoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace yorv;
using yorvtest::ScratchDir;

TEST(YorvBackgroundItem, StatusCodesMapToStates) {
  // Codes 0 to 3 each have a state of their own; the values just outside that range, 4 and -1,
  // both fall to unknown.
  const std::pair<std::int64_t, YorvBackgroundItem> rows[] = {
      {0, YorvBackgroundItem::off},     {1, YorvBackgroundItem::on},       {2, YorvBackgroundItem::needsApproval},
      {3, YorvBackgroundItem::missing}, {4, YorvBackgroundItem::unknown},  {-1, YorvBackgroundItem::unknown},
  };
  for (auto [code, state] : rows) EXPECT_EQ(YorvBackgroundItems::from(code), state) << code;
  for (auto s : allCases<YorvBackgroundItem>())
    EXPECT_EQ(YorvBackgroundItems::isEnabled(s), s == YorvBackgroundItem::on) << rawValue(s);
}

TEST(YorvBackgroundItem, UnitFileStatesOfTheUserServiceManager) {
  // Matching is exact. No text at all means no unit is installed, while an empty string or
  // "Enabled" with a capital is a state that is not recognised, so nullopt and "" must not be
  // merged.
  const std::pair<std::optional<std::string_view>, YorvBackgroundItem> rows[] = {
      {"enabled", YorvBackgroundItem::on},
      {"enabled-runtime", YorvBackgroundItem::on},
      {"disabled", YorvBackgroundItem::off},
      {"masked", YorvBackgroundItem::off},
      {"masked-runtime", YorvBackgroundItem::off},
      {std::nullopt, YorvBackgroundItem::missing},
      {"static", YorvBackgroundItem::unknown},
      {"bad", YorvBackgroundItem::unknown},
      {"", YorvBackgroundItem::unknown},
      {"Enabled", YorvBackgroundItem::unknown},
  };
  for (auto [state, item] : rows) {
    auto code = platform::backgroundItemStatus(state);
    // None of these texts may produce the approval code; needsApproval is reached from code 2 in
    // the test above.
    EXPECT_NE(code, YorvBackgroundItems::requiresApproval);
    EXPECT_EQ(YorvBackgroundItems::from(code), item) << state.value_or("(none)");
  }
}

TEST(YorvBackgroundItem, LabelsAndRecoverySentences) {
  struct Row {
    YorvBackgroundItem item;
    const char* raw;
    const char* label;
    std::optional<std::string> recovery;
  };
  // The rows must stand in the order of allCases, because the loop below pairs them by index.
  const Row rows[] = {
      {YorvBackgroundItem::on, "on", "on", std::nullopt},
      {YorvBackgroundItem::off, "off", "off (its systemd user units are disabled)",
       "Turn the background item back on in the app's Diagnostics window."},
      {YorvBackgroundItem::needsApproval, "needsApproval", "waiting for approval",
       "The background item is waiting for approval. Turn it on in the app's Diagnostics window."},
      {YorvBackgroundItem::missing, "missing", "not installed",
       "The background item is not installed: no systemd user unit starts the helper at login. Turn it on in the app's "
       "Diagnostics window; until then the app starts the helper itself while it runs."},
      {YorvBackgroundItem::unknown, "unknown", "unknown",
       "systemd reported a state of the helper's user units this build does not recognise. Check the background item "
       "in the app's Diagnostics window."},
  };
  auto all = allCases<YorvBackgroundItem>();
  // This has to stop the test on a mismatch, since the loop reads all[0] to all[4].
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(all[i], r.item);
    EXPECT_EQ(rawValue(r.item), r.raw);
    EXPECT_EQ(YorvBackgroundItems::label(r.item), r.label);
    EXPECT_EQ(YorvBackgroundItems::recovery(r.item), r.recovery);
    // For these four states the path argument changes nothing. The state "on" has no recovery of
    // its own, and its sentence does depend on the path, so the next test covers it.
    if (r.recovery) {
      EXPECT_EQ(YorvBackgroundItems::recoveryWhenNothingAnswers(r.item, "/somewhere"), *r.recovery);
      EXPECT_EQ(YorvBackgroundItems::recoveryWhenNothingAnswers(r.item, std::nullopt), *r.recovery);
    }
  }
  EXPECT_EQ(YorvCoder::decode<std::vector<YorvBackgroundItem>>(R"(["on","needsApproval"])"),
            (std::vector<YorvBackgroundItem>{YorvBackgroundItem::on, YorvBackgroundItem::needsApproval}));
  // Decoding accepts only exact raw values, and one bad element fails the whole list.
  EXPECT_FALSE(YorvCoder::decode<std::vector<YorvBackgroundItem>>(R"(["needs-approval"])"));
}

TEST(YorvBackgroundItem, NothingAnsweredWhileOn) {
  // Only the sentence between head and tail varies: it names the last known path, or says that no
  // record exists.
  const std::string head =
      "The background item is on, but nothing answered. systemd starts the helper out of the copy of the app that "
      "registered it, and if that copy was moved, renamed, deleted or unmounted, it starts nothing and this does not "
      "clear by itself. ";
  const std::string tail = " Put this copy in a folder of its own (for example ~/.local/lib), then use the button "
                           "below to point the background item at it.";
  EXPECT_EQ(YorvBackgroundItems::recoveryWhenNothingAnswers(YorvBackgroundItem::on, "/opt/Ombrel Viraro.app"),
            head + "It was last seen running from /opt/Ombrel Viraro.app." + tail);
  EXPECT_EQ(YorvBackgroundItems::recoveryWhenNothingAnswers(YorvBackgroundItem::on, std::nullopt),
            head + "This data directory has no record of which copy it was registered from." + tail);
}

TEST(YorvBundleMove, BundleOfAnExecutable) {
  // A match needs an absolute path, a folder ending in exactly ".app", then "/Contents/MacOS/" and
  // a non-empty name. The last such folder wins: for
  // "/a/b.app/Contents/MacOS/c.app/Contents/MacOS/x" the answer ends in c.app, not b.app. Case
  // counts at every step, so "/Tools.App" and "/contents" give nothing.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"/Applications/Ombrel Viraro.app/Contents/MacOS/vesk-yorv-helper", "/Applications/Ombrel Viraro.app"},
      {"/Tools.app/Contents/MacOS/tool", "/Tools.app"},
      {"/a/b.app/Contents/MacOS/c.app/Contents/MacOS/x", "/a/b.app/Contents/MacOS/c.app"},
      {"Tools.app/Contents/MacOS/tool", std::nullopt},
      {"/Tools.app/Contents/MacOS/", std::nullopt},
      {"/Tools.App/Contents/MacOS/tool", std::nullopt},
      {"/Tools.app/Contents/Resources/tool", std::nullopt},
      {"/Tools.app/contents/MacOS/tool", std::nullopt},
      {"/Contents/MacOS/tool", std::nullopt},
      {"/Tools.app/MacOS/tool", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& [path, bundle] : rows) EXPECT_EQ(YorvBundleMove::bundle(path), bundle) << path;
}

TEST(YorvBundleMove, MovedUnderThisCopy) {
  // The arguments of movedUnder are this copy, the copy the item was started from, the running
  // path, and a function that resolves a path. It answers true only when the running path is
  // inside this copy and the start copy resolves to a different place.
  ScratchDir scratch;
  const std::string app = scratch / "Ombrel Viraro.app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  yorvtest::writeFile(app + "/Contents/MacOS/vesk-yorv-helper", "");
  std::filesystem::create_directories(scratch / "Elsewhere.app");
  // The link gives the same bundle a second name; the checks below mean nothing without it, so a
  // failure ends the test here.
  ASSERT_EQ(::symlink(app.c_str(), (scratch / "Link.app").c_str()), 0);
  // A path that realPath cannot resolve is compared as it was written.
  auto canonical = [](const std::string& p) { return platform::realPath(p).value_or(p); };
  const std::string helper = app + "/Contents/MacOS/vesk-yorv-helper";

  // Started from another copy, running out of this one: moved.
  EXPECT_TRUE(YorvBundleMove::movedUnder(app, scratch / "Elsewhere.app", helper, canonical));
  // Started from this copy under another name: not moved.
  EXPECT_FALSE(YorvBundleMove::movedUnder(app, scratch / "Link.app", helper, canonical));
  // Swapping the real name and the link must not change the answer.
  EXPECT_FALSE(YorvBundleMove::movedUnder(scratch / "Link.app", app, helper, canonical));
  // Running outside this copy: not ours to judge.
  EXPECT_FALSE(YorvBundleMove::movedUnder(app, scratch / "Elsewhere.app",
                                          scratch / "Elsewhere.app/Contents/MacOS/vesk-yorv-helper", canonical));
  // A sibling whose name only begins like this bundle is outside it.
  EXPECT_FALSE(YorvBundleMove::movedUnder("/x/A.app", "/x/B.app", "/x/A.app2/Contents/MacOS/h",
                                          [](const std::string& p) { return p; }));
  // An absent start path, an empty one and an empty running path each leave nothing to compare, so
  // the answer is false, not moved.
  EXPECT_FALSE(YorvBundleMove::movedUnder(app, std::nullopt, helper, canonical));
  EXPECT_FALSE(YorvBundleMove::movedUnder(app, std::string(), helper, canonical));
  EXPECT_FALSE(YorvBundleMove::movedUnder(app, scratch / "Elsewhere.app", "", canonical));
  // The running path may be the bundle itself.
  EXPECT_TRUE(YorvBundleMove::movedUnder("/x/A.app", "/x/B.app", "/x/A.app", [](const std::string& p) { return p; }));
}
