// The one bounded reader against what can stand at a path: a plain file, a
// link, a named pipe, a folder, a device, a file over the bound.
#include <gtest/gtest.h>

#include "Files.hpp"
#include "support/NamedPipe.hpp"
#include "TestScratch.hpp"

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Each row puts one kind of entry in place and reads it with both functions, which must agree.
TEST(ReadFileBoundedTest, OnlyAPlainFileWithinTheBoundIsReadAndNothingElseIsWaitedOn) {
  testsupport::ScratchDir root;
  const std::string plain = root / "plain.json";
  std::ofstream(plain) << "hello";
  // Opening a pipe for reading normally blocks until a writer comes, which is why the reads below
  // are timed.
  const std::string pipe = root / "pipe.json";
  ASSERT_TRUE(testsupport::makeNamedPipe(pipe));

  struct Row {
    const char* name;
    std::function<std::string()> place;  // puts the entry in place; its path
    bool followLinks;
    std::expected<std::string, platform::ReadRefusal> read;
  };
  using platform::ReadRefusal;
  const auto refused = [](ReadRefusal why) { return std::unexpected(why); };
  // "hello" is exactly 5 bytes and passes, "hello!" is 6 and is refused as tooLarge.
  const std::size_t bound = 5;
  // The order of the rows matters: the row that follows link.json relies on the row before it to
  // have made the link.
  const std::vector<Row> rows = {
      {"a plain file at the bound", [&] { return plain; }, false, "hello"},
      {"a plain file over the bound",
       [&] {
         // The temporary stream closes at the end of this statement, so the sixth byte is in the
         // file before the read.
         std::ofstream(root / "long.json") << "hello!";
         return root / "long.json";
       },
       false, refused(ReadRefusal::tooLarge)},
      {"nothing there", [&] { return root / "missing.json"; }, false, refused(ReadRefusal::missing)},
      {"a link, not followed",
       [&] {
         fs::create_symlink(plain, root / "link.json");
         return root / "link.json";
       },
       false, refused(ReadRefusal::link)},
      {"a link to a plain file, followed", [&] { return root / "link.json"; }, true, "hello"},
      {"a named pipe", [&] { return pipe; }, false, refused(ReadRefusal::notPlainFile)},
      {"a named pipe, links followed", [&] { return pipe; }, true, refused(ReadRefusal::notPlainFile)},
      {"a link to a named pipe, followed",
       [&] {
         fs::create_symlink(pipe, root / "pipe-link.json");
         return root / "pipe-link.json";
       },
       true, refused(ReadRefusal::notPlainFile)},
      {"a folder",
       [&] {
         fs::create_directory(root / "folder.json");
         return root / "folder.json";
       },
       false, refused(ReadRefusal::notPlainFile)},
      {"a device", [] { return std::string("/dev/null"); }, false, refused(ReadRefusal::notPlainFile)},
      {"a device, links followed", [] { return std::string("/dev/zero"); }, true, refused(ReadRefusal::notPlainFile)},
      {"a file below a file", [&] { return plain + "/inner.json"; }, false, refused(ReadRefusal::notPlainFile)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.place();
    // The outer optional tells a read that never ran from one that was refused, and bytes starts
    // with a text no row expects, so an empty result cannot come from a call left out.
    std::optional<std::expected<std::string, ReadRefusal>> read;
    std::optional<std::string> bytes{"not read"};
    EXPECT_TRUE(testsupport::answersWithinASecond(pipe, [&] {
      read = platform::readPlainFile(path, bound, row.followLinks);
      bytes = platform::readFileBounded(path, bound, row.followLinks);
    }));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, row.read);
    // readFileBounded gives the same bytes but drops the reason: a refusal of whatever kind
    // becomes nullopt.
    EXPECT_EQ(bytes, row.read ? std::optional(*row.read) : std::nullopt);
  }
}

}  // namespace
