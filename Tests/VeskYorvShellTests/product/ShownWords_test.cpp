#include "product/ShownWords.hpp"

#include <gtest/gtest.h>

#include <string>

using shell::ShownWords;

TEST(ShownWordsTest, FillPutsEachValueInAsItIs) {
  // Values that hold words no sentence may use are kept as they are: a
  // bundle under an Applications folder, a home named after a Mac.
  const std::string bundle = "/home/ann/Applications/Ombrel Viraro.app";
  const std::string home = "/home/this Mac/Keychain";
  EXPECT_EQ(ShownWords::fill("Remove {} from this computer with {} --uninstall", {bundle, home + "/bin/shell"}),
            "Remove " + bundle + " from this computer with " + home + "/bin/shell --uninstall");
  EXPECT_EQ(ShownWords::fill("{} stays in your keyring", {"launchd /Applications macOS"}),
            "launchd /Applications macOS stays in your keyring");
  // A value holding the mark is not filled again; marks without a value stay.
  EXPECT_EQ(ShownWords::fill("{} and {}", {"{}"}), "{} and {}");
  EXPECT_EQ(ShownWords::fill("no values in the keyring", {}), "no values in the keyring");
  // The sentence's own words are never rewritten.
  EXPECT_EQ(ShownWords::fill("Zoom {} on this Mac", {"in"}), "Zoom in on this Mac");
}

TEST(ShownWordsTest, StatusWordsAreSaidPlainly) {
  const std::pair<const char*, const char*> status[] = {
      {"notFound", "not found"},     {"notRegistered", "not registered"}, {"requiresApproval", "awaiting approval"},
      {"needsApproval", "needs approval"}, {"missing", "missing"},       {"enabled", "enabled"},
      {"unknown(7)", "unknown(7)"},
  };
  for (const auto& [word, shown] : status) EXPECT_EQ(ShownWords::status(word), shown) << word;
}
