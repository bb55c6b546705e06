/*
 * Checks size measurement, the disk-space decision before an export, the staging of a database
 * dump, and a few file helpers, mostly against real files in scratch folders. The clock, the sync
 * call and the dump program are passed in as arguments, so a test can fix the file name, fail a
 * chosen sync or pretend that pg_dump ended badly. The staging tests follow one path: the dump
 * callback fills a partial file, the result is synced and put in place under its final name, and a
 * failure must leave the folder empty.
 */
#include "library/LibraryFacts.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "core/Log.hpp"
#include "library/LibraryTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

using helper::LibraryFacts;
using yorv::YorvDiskSpace;

namespace {

// 2026-06-01T12:00:00Z
constexpr double kNow = 1780315200;

// Expected sizes are disk allocation, not length: st_blocks counts 512-byte units, so a
// 10,000-byte file on 4,096-byte blocks gives 24 * 512 = 12,288. lstat keeps a link from being
// measured as its target.
std::int64_t allocatedOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// Stands in for pg_dump: it writes the bytes to whatever path stageDump passes and returns the
// chosen exit status and output. The lambda captures by value because it runs after this function
// has returned.
LibraryFacts::Dump writing(std::string bytes, int status = 0, std::string output = "") {
  return [=](const std::string& partial) {
    librarytest::writeFile(partial, bytes);
    return helper::Spawn::Capture{status, output};
  };
}

}  // namespace

TEST(LibraryFactsSize, FilesTreesAndDeadlines) {
  testsupport::ScratchDir d;
  // A missing path yields a reason and no number, so it cannot be mistaken for an empty folder of
  // zero bytes.
  auto missing = LibraryFacts::size("Logs", d.path() + "/logs", 2);
  EXPECT_EQ(missing.name, "Logs");
  EXPECT_EQ(missing.path, d.path() + "/logs");
  EXPECT_EQ(missing.bytes, std::nullopt);
  EXPECT_EQ(missing.reason, "nothing is at " + d.path() + "/logs yet");

  librarytest::writeFile(d.path() + "/one", std::string(10000, 'x'));
  auto file = LibraryFacts::size("App home", d.path() + "/one", 2);
  EXPECT_EQ(file.bytes, allocatedOf(d.path() + "/one"));
  EXPECT_EQ(file.reason, std::nullopt);

  testsupport::makeDirs(d.path() + "/tree/sub/.hidden");
  librarytest::writeFile(d.path() + "/tree/a", std::string(5000, 'a'));
  librarytest::writeFile(d.path() + "/tree/sub/.hidden/b", std::string(70000, 'b'));
  ::symlink((d.path() + "/one").c_str(), (d.path() + "/tree/link").c_str());
  // The link to the 10,000-byte file must add nothing, while the file inside the hidden folder
  // must count.
  auto tree = LibraryFacts::size("Database", d.path() + "/tree", 0);
  EXPECT_EQ(tree.bytes, allocatedOf(d.path() + "/tree/a") + allocatedOf(d.path() + "/tree/sub/.hidden/b"))
      << "regular files only; fewer than 256 entries are never cut short";

  // 300 more entries take the tree past 256, the point below which even a limit of 0 s has no
  // effect.
  for (int i = 0; i < 300; ++i) librarytest::writeFile(d.path() + "/tree/f" + std::to_string(i), "");
  auto late = LibraryFacts::size("Database", d.path() + "/tree", 0.9);
  // The walk of 300 entries takes far less than 0.9 s: complete.
  EXPECT_TRUE(late.bytes.has_value());
  // Same tree, no time allowed: the partial sum is dropped, because a size that is too small would
  // look like a real one.
  auto cut = LibraryFacts::size("Database", d.path() + "/tree", 0);
  EXPECT_EQ(cut.bytes, std::nullopt);
  EXPECT_EQ(cut.reason, "not finished in 0 s, so no size is given");
}

TEST(LibraryFactsSize, UnreadableEntriesGiveNoSize) {
  // The threadsafe style starts the child by running the test binary again, so the child does not
  // inherit a half-copied set of threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Mode 0 does not stop root from reading, so the child gives up that role first; doing it in a
  // child leaves the other tests unaffected. The closed folder counts as one item, since the file
  // inside it is never seen. Its mode is put back before removeTree, which could not empty it
  // otherwise.
  EXPECT_EXIT(
      {
        librarytest::becomeOrdinaryUser();
        char tmpl[] = "/tmp/yorv-size-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        ::mkdir((dir + "/closed").c_str(), 0700);
        librarytest::writeFile(dir + "/closed/x", "x");
        librarytest::writeFile(dir + "/open", "y");
        ::chmod((dir + "/closed").c_str(), 0);
        auto fact = LibraryFacts::size("App home", dir, 2);
        ::chmod((dir + "/closed").c_str(), 0700);
        testsupport::removeTree(dir);
        bool ok = !fact.bytes && fact.reason == "1 item(s) could not be read, so no size is given";
        if (!ok) std::cerr << fact.reason.value_or("a size was given") << "\n";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LibraryFactsExport, DiskRefusal) {
  const std::int64_t db = 5'000'000'000;
  // The room to keep is 3 * 1024^3 = 3,221,225,472 bytes beyond the database's size. Free space of
  // exactly 8,221,225,472 bytes is still enough.
  const YorvDiskSpace::Reading exact = YorvDiskSpace::Measured{db + 3'221'225'472, "/home"};
  EXPECT_EQ(LibraryFacts::exportDiskRefusal(exact, db), std::nullopt);
  // One byte less is refused, and the missing byte is rounded up to 0.1 GB so the message never
  // asks for 0.0 GB.
  const YorvDiskSpace::Reading short1 = YorvDiskSpace::Measured{db + 3'221'225'471, "/home"};
  EXPECT_EQ(LibraryFacts::exportDiskRefusal(short1, db),
            "A copy can be as large as the database (5.0 GB), and this computer has 8.3 GB free. Free up at least 0.1 "
            "GB so the database keeps room, then try again.");
  // Both values are unknown here, and the free space is the one reported.
  EXPECT_EQ(LibraryFacts::exportDiskRefusal(YorvDiskSpace::Unknown{"statfs failed"}, std::nullopt),
            "The free space on this computer could not be measured, so an export could fill the disk and stop the "
            "database. Click Measure again, then try again.");
  EXPECT_EQ(LibraryFacts::exportDiskRefusal(exact, std::nullopt),
            "The database's size could not be measured, so the app cannot tell whether a copy fits. Click Measure "
            "again, then try again.");
}

TEST(LibraryFactsExport, StagedCopy) {
  testsupport::ScratchDir d;
  const std::string folder = d.path() + "/home/exports";
  // A partial file left by a crash is replaced.
  testsupport::makeDirs(folder);
  librarytest::writeFile(folder + "/vesk-memory-2026-06-01T120000Z.dump.partial", "stale");
  ::chmod(folder.c_str(), 0755);

  std::vector<std::string> synced;
  // Counts the calls but still performs the real fsync.
  auto sync = [&](int fd) {
    synced.push_back(std::to_string(fd));
    return ::fsync(fd);
  };
  auto made = LibraryFacts::stageDump(folder, kNow, sync, writing("PGDMP dump bytes"));
  ASSERT_TRUE(made) << made.error();
  // The name is the UTC time with its colons dropped: 12:00:00Z becomes 120000Z.
  const std::string path = folder + "/vesk-memory-2026-06-01T120000Z.dump";
  EXPECT_EQ(made->stagedPath, path);
  EXPECT_EQ(made->bytes, 16);
  EXPECT_EQ(made->sha256, platform::sha256Hex("PGDMP dump bytes"));
  EXPECT_EQ(made->takenAt, "2026-06-01T12:00:00Z");
  // The folder is 0755 in this test, so the file's own mode has to keep other users out.
  EXPECT_EQ(testsupport::modeOf(path), 0600u);
  EXPECT_EQ(synced.size(), 2u) << "the file, then the folder";
  EXPECT_EQ(testsupport::listNames(folder), std::vector<std::string>{"vesk-memory-2026-06-01T120000Z.dump"});

  // A second copy in the same second never replaces the first.
  auto again = LibraryFacts::stageDump(folder, kNow, nullptr, writing("other bytes"));
  ASSERT_FALSE(again);
  // rfind with position 0 tests for a prefix; the text after the colon comes from the system and
  // is not compared.
  EXPECT_EQ(again.error().rfind("The dump could not be put in place: ", 0), 0u) << again.error();
  EXPECT_EQ(librarytest::readFile(path), "PGDMP dump bytes");
  // The refused second copy must also take its partial file away.
  EXPECT_EQ(testsupport::listNames(folder), std::vector<std::string>{"vesk-memory-2026-06-01T120000Z.dump"});

  auto fresh = LibraryFacts::stageDump(d.path() + "/new/exports", kNow, nullptr, writing("x"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(testsupport::modeOf(d.path() + "/new/exports"), 0700u);
}

TEST(LibraryFactsExport, FailuresLeaveNoFile) {
  testsupport::ScratchDir d;
  const std::string folder = d.path() + "/exports";
  auto nothingLeft = [&] { return testsupport::listNames(folder).empty(); };

  // The last line that is not blank becomes the reason, so the warning and the trailing empty
  // lines are skipped.
  auto one = LibraryFacts::stageDump(folder, kNow, nullptr,
                                     writing("half", 1, "pg_dump: warning\n\npg_dump: error: connection failed\n\n"));
  EXPECT_EQ(one.error(), "pg_dump stopped (exit 1): pg_dump: error: connection failed. Nothing was exported.");
  EXPECT_TRUE(nothingLeft());
  auto two = LibraryFacts::stageDump(folder, kNow, nullptr, writing("", 2, ""));
  EXPECT_EQ(two.error(), "pg_dump stopped (exit 2): no output. Nothing was exported.");
  auto missing = LibraryFacts::stageDump(folder, kNow, nullptr, [](const std::string&) {
    return helper::Spawn::Capture{-3, "the app's own pg_dump is no longer at /x/pg_dump"};
  });
  EXPECT_EQ(missing.error(),
            "pg_dump stopped (exit -3): the app's own pg_dump is no longer at /x/pg_dump. Nothing was exported.");

  // Exit status 0 is not enough: the file must also be readable afterwards.
  auto unreadable = LibraryFacts::stageDump(folder, kNow, nullptr, [](const std::string&) {
    return helper::Spawn::Capture{0, ""};  // wrote nothing
  });
  EXPECT_EQ(unreadable.error(), "The dump was written but could not be read back, so it is not offered as a copy.");

  int calls = 0;
  auto fileSync = LibraryFacts::stageDump(folder, kNow,
                                          [&](int) {
                                            ++calls;
                                            errno = EIO;
                                            return -1;
                                          },
                                          writing("bytes"));
  ASSERT_FALSE(fileSync);
  EXPECT_EQ(fileSync.error().rfind("The dump was not saved to the disk (", 0), 0u) << fileSync.error();
  // A failed file sync ends the work before the folder is synced.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(nothingLeft());

  calls = 0;
  auto folderSync = LibraryFacts::stageDump(folder, kNow,
                                            [&](int fd) {
                                              // The first call is the file's sync and succeeds;
                                              // the second is the folder's and fails. By then the
                                              // dump may already carry its final name, and it must
                                              // still be removed.
                                              if (++calls == 1) return ::fsync(fd);
                                              errno = EIO;
                                              return -1;
                                            },
                                            writing("bytes"));
  ASSERT_FALSE(folderSync);
  EXPECT_EQ(folderSync.error().rfind("The dump's folder entry was not saved to the disk (", 0), 0u)
      << folderSync.error();
  EXPECT_TRUE(nothingLeft());

  // A plain file where a parent folder is needed makes creating the export folder fail, even for
  // root.
  librarytest::writeFile(d.path() + "/plain", "");
  auto noFolder = LibraryFacts::stageDump(d.path() + "/plain/exports", kNow, nullptr, writing("x"));
  EXPECT_EQ(noFolder.error().rfind("The export folder " + d.path() + "/plain/exports could not be made: ", 0), 0u)
      << noFolder.error();
}

TEST(LibraryFactsMisc, DigestMarkerAndCanonicalPaths) {
  librarytest::Home home;
  testsupport::ScratchDir d;
  // 3 MiB plus 17 bytes is not a whole number of mebibytes, so a reader working in blocks must
  // handle a short last one.
  const std::string big(3 * 1048576 + 17, 'q');
  librarytest::writeFile(d.path() + "/big", big);
  auto digest = LibraryFacts::sha256(d.path() + "/big");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->hex, platform::sha256Hex(big));
  EXPECT_EQ(digest->bytes, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(LibraryFacts::sha256(d.path() + "/none"), std::nullopt);

  const std::string log = d.path() + "/postgres.log";
  LibraryFacts::markStart(log, kNow);
  // The second mark must be appended, keeping the earlier log.
  LibraryFacts::markStart(log, kNow + 60);
  EXPECT_EQ(librarytest::readFile(log), "vesk-yorv: starting postgres 2026-06-01T12:00:00Z\n"
                                        "vesk-yorv: starting postgres 2026-06-01T12:01:00Z\n");
  EXPECT_EQ(testsupport::modeOf(log), 0600u);
  // Ties the writer to the parser: lastStart must recognise the marker line that markStart writes
  // and return what follows it.
  EXPECT_EQ(yorv::YorvPostgresLog::lastStart(librarytest::readFile(log) + "FATAL: x\n"), "FATAL: x\n");
  // markStart reports nothing to its caller; a failure shows up in the helper's log.
  LibraryFacts::markStart(d.path() + "/missing/postgres.log", kNow);
  EXPECT_NE(librarytest::readFile(helper::Log::path()).find("could not mark the start in " + d.path() +
                                                            "/missing/postgres.log: "),
            std::string::npos);

  testsupport::makeDirs(d.path() + "/real");
  ::symlink((d.path() + "/real").c_str(), (d.path() + "/link").c_str());
  EXPECT_EQ(LibraryFacts::canonical(d.path() + "/link"), platform::realPath(d.path() + "/real").value());
  // A path that cannot be resolved comes back unchanged.
  EXPECT_EQ(LibraryFacts::canonical(d.path() + "/nope/x"), d.path() + "/nope/x");
  // Six names of 200 characters with their separators add 1,206 characters, while each name stays
  // below the usual limit of 255.
  const std::string deep = d.path() + "/" + std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                           std::string(200, 'n') + "/" + std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                           std::string(200, 'n');
  testsupport::makeDirs(deep);
  EXPECT_EQ(LibraryFacts::canonical(deep), platform::realPath(deep).value()) << "paths beyond 1,024 bytes resolve";
}
