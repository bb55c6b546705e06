#include "app/ShownWords.hpp"

#include <gtest/gtest.h>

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
      // Not whole words, or words the table does not name.
      {"this Macintosh, macOSX, Keychains, your login keychain", "this Macintosh, macOSX, Keychains, your login keychain"},
      {"/Applications2", "/Applications2"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ShownWords::adapt(in), out) << in;
}
