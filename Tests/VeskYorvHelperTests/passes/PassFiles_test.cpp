#include "passes/PassFiles.hpp"

#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::PassFiles;

namespace {

TEST(PassFilesTest, DrainingMovesOutputIntoAnOwnerOnlyLog) {
  testsupport::ScratchDir dir;
  const std::string out = dir.path() + "/job.out", log = dir.path() + "/job.log";

  // An empty or missing output moves nothing and makes no log.
  testsupport::writeFile(out, "");
  EXPECT_EQ(PassFiles::drain(out, log, false), "");
  EXPECT_TRUE(testsupport::exists(out));
  EXPECT_FALSE(testsupport::exists(log));
  EXPECT_EQ(PassFiles::drain(dir.path() + "/missing.out", log, false), "");

  // The log is made owner-only whatever the umask; the output is removed.
  const mode_t before = ::umask(022);
  testsupport::writeFile(out, "first\n");
  EXPECT_EQ(PassFiles::drain(out, log, false), "first\n");
  ::umask(before);
  EXPECT_FALSE(testsupport::exists(out));
  EXPECT_EQ(testsupport::modeOf(log), 0600u);

  // The log keeps the bytes; the text handed back has invalid UTF-8 repaired.
  // Asked to truncate, the drain leaves the output in place, emptied.
  testsupport::writeFile(out, "bad \xff byte\n");
  EXPECT_EQ(PassFiles::drain(out, log, true), "bad \xEF\xBF\xBD byte\n");
  EXPECT_TRUE(testsupport::exists(out));
  EXPECT_EQ(testsupport::readFile(out), "");
  EXPECT_EQ(testsupport::readFile(log), "first\nbad \xff byte\n");
}

}  // namespace
