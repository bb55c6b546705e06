#include "product/ShownWords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using shell::ShownWords;

TEST(ShownWordsTest, EachWordIsReplacedWholeAndInOrder) {
  const std::pair<const char*, const char*> rows[] = {
      {"Show in Finder", "Show in File Manager"},
      {"Reveal in Finder", "Show in File Manager"},
      {"move it to the Trash in Finder.", "move it to the Trash in the file manager."},
      {"this Mac's disk, this Mac, This Mac", "this computer's disk, this computer, This computer"},
      {"needs macOS 13", "needs Linux 13"},
      {"in the Keychain; Keychain items", "in the keyring; Keyring items"},
      {"a launchd job", "a systemd job"},
      {"Move it to /Applications.", "Move it to a folder of its own (for example ~/.local/lib)."},
      {"stay in your login keychain.", "stay in your keyring."},
      {"the command palette (\u2318K); Atlas (\u23187)", "the command palette (Ctrl+K); Atlas (Ctrl+7)"},
      // Not whole words, or words the table does not name.
      {"this Macintosh, macOSX, Keychains, login keychains", "this Macintosh, macOSX, Keychains, login keychains"},
      {"/Applications2", "/Applications2"},
      // A path word only where a path starts, never inside a longer one.
      {"/home/u/Applications/lib and /Applications", "/home/u/Applications/lib and a folder of its own (for example "
                                                      "~/.local/lib)"},
      {"~/Applications, ./Applications", "~/Applications, ./Applications"},
      {"from another Mac; if that Mac", "from another computer; if that computer"},
      {"Move it to your Applications folder.", "Move it to a folder of its own (for example ~/.local/lib)."},
      // A title that is a word of other titles is replaced only whole.
      {"Zoom", "Maximize"},
      {"Zoom In", "Zoom In"},
      // Advice that differs here is replaced whole, before the words.
      {"Check the date and time in System Settings, then click Run now.",
       "Check the date and time in your desktop's settings, then click Run now."},
      {"Software Update unavailable \u2014 no YorvUpdateFeedURL in Info.plist \u2014 this build has no update feed "
       "configured",
       "Updates unavailable \u2014 this build has no update feed configured"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ShownWords::adapt(in), out) << in;
}

TEST(ShownWordsTest, FillAdaptsTheSentenceAndKeepsWhatIsPutIntoIt) {
  // Values that hold the table's words: a bundle under an Applications
  // folder, a home named after a Mac, a keychain in a path.
  const std::string bundle = "/home/ann/Applications/Ombrel Viraro.app";
  const std::string home = "/home/this Mac/Keychain";
  EXPECT_EQ(ShownWords::fill("Remove {} from this Mac with {} --uninstall", {bundle, home + "/bin/shell"}),
            "Remove " + bundle + " from this computer with " + home + "/bin/shell --uninstall");
  EXPECT_EQ(ShownWords::fill("{} stays in your login keychain", {"launchd /Applications macOS"}),
            "launchd /Applications macOS stays in your keyring");
  // A value holding the mark is not filled again; marks without a value stay.
  EXPECT_EQ(ShownWords::fill("{} and {}", {"{}"}), "{} and {}");
  EXPECT_EQ(ShownWords::fill("no values in the Keychain"), "no values in the keyring");
}

TEST(ShownWordsTest, SentenceLinesAreAdaptedAndIndentedLinesToCopyKept) {
  EXPECT_EQ(ShownWords::adaptSentences("It is still in your login keychain: no answer\n\nTake it out yourself:\n\n"
                                       "    rm '/home/this Mac/Keychain/item'\n    launchd /Applications\n\n"
                                       "Nothing on this Mac accepts it."),
            "It is still in your keyring: no answer\n\nTake it out yourself:\n\n"
            "    rm '/home/this Mac/Keychain/item'\n    launchd /Applications\n\n"
            "Nothing on this computer accepts it.");
  EXPECT_EQ(ShownWords::adaptSentences(""), "");
  EXPECT_EQ(ShownWords::adaptSentences("the Keychain\n"), "the keyring\n");
}

TEST(ShownWordsTest, InternalWordsOfTheHelperConnectionAreSaidPlainly) {
  const std::pair<const char*, const char*> status[] = {
      {"notFound", "not found"},     {"notRegistered", "not registered"}, {"requiresApproval", "awaiting approval"},
      {"needsApproval", "needs approval"}, {"missing", "missing"},       {"enabled", "enabled"},
      {"unknown(7)", "unknown(7)"},
  };
  for (const auto& [word, shown] : status) EXPECT_EQ(ShownWords::status(word), shown) << word;
  EXPECT_EQ(ShownWords::connectionFailure("the helper did not answer: helper unreachable over xpc; background item is "
                                          "notFound. Uninstall goes on."),
            "the helper did not answer: the helper could not be reached; its background item is not found. Uninstall "
            "goes on.");
  // Anything else, a path holding the same words included, is as it was.
  EXPECT_EQ(ShownWords::connectionFailure("/home/ann/notFound over xpc"), "/home/ann/notFound over xpc");
}

TEST(ShownWordsTest, AdaptKeepingLeavesTheValuesInASentenceWrittenElsewhere) {
  struct Row {
    const char* text;
    std::vector<std::string> kept;
    const char* shown;
  };
  const Row rows[] = {
      {"Your copy goes in /srv/this Mac data. Not on this Mac.", {"/srv/this Mac data"},
       "Your copy goes in /srv/this Mac data. Not on this computer."},
      // The longer of two values found at one place is kept whole.
      {"In Finder, choose Go \u25B8 Go to Folder, open /a/this Mac/b, and", {"/a/this Mac", "/a/this Mac/b"},
       "In the file manager, open /a/this Mac/b, and"},
      {"this Mac and this Mac", {"this Mac"}, "this Mac and this Mac"},
      {"no values here on this Mac", {"", "absent"}, "no values here on this computer"},
      {"", {"x"}, ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string_view> views(row.kept.begin(), row.kept.end());
    const std::string out = views.size() == 1 ? ShownWords::adaptKeeping(row.text, {views[0]})
                                              : ShownWords::adaptKeeping(row.text, {views[0], views[1]});
    EXPECT_EQ(out, row.shown) << row.text;
  }
}
