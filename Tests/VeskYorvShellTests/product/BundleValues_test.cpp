/*
 * Checks what the app takes from its bundle and where its home lies: name, build number and
 * version read from a bundle's values with fixed fallbacks, and the path of the shell lock under a
 * scratch home.
 */
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace shell;

namespace {

std::optional<platform::BundleInfo> bundleWith(std::map<std::string, std::string> values) {
  platform::BundleInfo b;
  b.identifier = "net.ombrel.vesk.yorv";
  b.values = std::move(values);
  return b;
}

}  // namespace

TEST(BundleValuesTest, NameBuildAndVersionFallBackOnlyWhenTheKeyIsMissing) {
  struct Row {
    std::optional<platform::BundleInfo> bundle;
    std::string name, number, version;
  };
  // A missing bundle and a missing key fall back alike; a key that is present is used as it
  // stands.
  const Row rows[] = {
      {std::nullopt, "Ombrel Viraro", "unknown", "0"},
      {bundleWith({}), "Ombrel Viraro", "unknown", "0"},
      {bundleWith({{"CFBundleName", ""}, {"CFBundleVersion", ""}, {"CFBundleShortVersionString", ""}}), "", "", ""},
      {bundleWith({{"CFBundleName", "Viraro Beta"}, {"CFBundleVersion", "412"}, {"CFBundleShortVersionString", "1.4"}}),
       "Viraro Beta", "412", "1.4"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ProductName::of(r.bundle), r.name);
    EXPECT_EQ(ShellBuild::numberOf(r.bundle), r.number);
    EXPECT_EQ(ShellBuild::shortVersionOf(r.bundle), r.version);
  }
}

TEST(AppHomePathTest, ShellLockCreatesTheOwnerOnlyRunFolderOnly) {
  shelltest::ScratchHome home;
  EXPECT_EQ(AppHomePath::root(), home.appHome());
  // Asking for the root creates nothing; asking for the lock's path creates run with mode 0700,
  // but not the lock file itself.
  EXPECT_FALSE(shelltest::exists(home.appHome()));
  EXPECT_EQ(AppHomePath::shellLock(), home.appHome() + "/run/shell.lock");
  EXPECT_EQ(shelltest::modeOf(home.appHome() + "/run"), 0700u);
  EXPECT_FALSE(shelltest::exists(home.appHome() + "/run/shell.lock"));
}
