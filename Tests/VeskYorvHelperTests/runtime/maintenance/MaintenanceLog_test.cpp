/*
 * Checks the lock that lets one library job run at a time, the log of maintenance actions, and the
 * text that goes to and comes from psql when a stuck query is ended. Lock and log run on a scratch
 * folder, where the exact bytes and the file mode are compared. The query part needs no database:
 * parseActivity reads a backend's pid and start time, terminateSQL takes such values to aim its
 * statement, and parseTerminate reads the answer to it.
 */
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "YorvJSON.hpp"

#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace helper;

namespace {

TEST(LibraryJobLockTest, TakenOnceAndDescribed) {
  testsupport::ScratchDir home;
  // take() hands the caller an open descriptor, and closing it is what frees the library for the
  // next job. The close does not remove the file, so the file alone does not mean that a job is
  // running.
  auto first = LibraryJobLock::take(home.path(), "database restart");
  ASSERT_TRUE(first);
  const std::string file = LibraryJobLock::path(home.path());
  EXPECT_EQ(testsupport::modeOf(file), 0600u);
  const std::string content = testsupport::readFile(file);
  EXPECT_EQ(content, "{\"holder\":\"database restart\",\"pid\":" + std::to_string(::getpid()) + "}\n");
  EXPECT_EQ(LibraryJobHolder::describe(content), "database restart (pid " + std::to_string(::getpid()) + ")");
  // Refused even within the holder's own process, so a job must not take the lock a second time.
  EXPECT_FALSE(LibraryJobLock::take(home.path(), "library setup"));
  ::close(*first);
  auto again = LibraryJobLock::take(home.path(), "library setup");
  ASSERT_TRUE(again);
  ::close(*again);

  const std::string longHolder(200, 'h');
  // Only a non-empty holder gives a description. A pid that is missing or is not a number is just
  // left out, and a holder of 200 characters is cut to 80.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> table = {
      {R"({"holder":"library setup","pid":42})", "library setup (pid 42)"},
      {R"({"holder":"x"})", "x"},
      {R"({"holder":"x","pid":"42"})", "x"},
      {R"({"holder":""})", std::nullopt},
      {R"({"pid":42})", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {std::nullopt, std::nullopt},
      {R"({"holder":")" + longHolder + R"("})", std::string(80, 'h')},
  };
  for (const auto& [bytes, described] : table) {
    SCOPED_TRACE(bytes.value_or("<none>"));
    EXPECT_EQ(LibraryJobHolder::describe(bytes), described);
  }
}

TEST(MaintenanceLogTest, AppendsWholeSortedLinesAndMendsATornOne) {
  testsupport::ScratchDir home;
  const std::string file = MaintenanceLog::path(home.path());
  // 2026-03-01T09:15:02Z
  ASSERT_TRUE(MaintenanceLog::append(
      home.path(), {{"action", "end-query"}, {"phase", "start"}, {"query", "a/b"}, {"z", yorv::Json{{"b", 1}, {"a", 2}}}},
      1772356502));
  EXPECT_EQ(testsupport::modeOf(file), 0600u);
  // append adds caller and ts itself and sorts the keys, those of the nested object too. Slashes
  // are written escaped.
  EXPECT_EQ(testsupport::readFile(file),
            R"({"action":"end-query","caller":{"name":"helper","via":"xpc"},"phase":"start","query":"a\/b",)"
            R"("ts":"2026-03-01T09:15:02Z","z":{"a":2,"b":1}})"
            "\n");
  // A writer that died mid-line: the next record starts on a line of its own.
  testsupport::writeFile(file, "{\"torn\":");
  // A ts in the record gives way to the time argument. The torn text stays and gets its missing
  // newline, so it spoils no line but its own.
  ASSERT_TRUE(MaintenanceLog::append(home.path(), {{"ts", "replaced"}}, 1772356502));
  EXPECT_EQ(testsupport::readFile(file),
            "{\"torn\":\n{\"caller\":{\"name\":\"helper\",\"via\":\"xpc\"},\"ts\":\"2026-03-01T09:15:02Z\"}\n");
}

TEST(MaintenanceLogTest, TwoProcessesAppendingAtOnceLeaveWholeLines) {
  testsupport::ScratchDir home;
  constexpr int perProcess = 200;
  const std::string big(3000, 'q');  // longer than one pipe-sized write
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::fork();
    // The child has to leave through _exit: falling out of this block would send it on into the
    // loop and the parent's checks with its own copy of home. A failed append reaches the parent
    // as exit status 1.
    if (pids[p] == 0) {
      for (int i = 0; i < perProcess; ++i)
        if (!MaintenanceLog::append(home.path(), {{"who", p}, {"i", i}, {"pad", big}}, 1772356502)) ::_exit(1);
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = testsupport::readFile(MaintenanceLog::path(home.path()));
  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto parsed = yorv::parseJson(text.substr(start, end - start));
    // If one writer's record had cut into the other's, a line would fail to parse here.
    ASSERT_TRUE(parsed && parsed->is_object()) << text.substr(start, 80);
    ++lines;
    start = end + 1;
  }
  // A lost record shows only in this count, as the remaining lines would still parse.
  EXPECT_EQ(lines, 2 * perProcess);
}

TEST(StuckQueryTest, ParsesPsqlAnswersAndBuildsTheGuardedStatement) {
  // The literals are split where the next character is a hex digit, such as the 1 of the start
  // time or the a of active; joined, it would become part of the \x1f escape.
  const std::string row = std::string("4711\x1f") + "1700000000.25\x1f" + "612\x1fveskyorv\x1f" + "active\x1f" +
                          "client backend\x1fvesk_viraro\x1fselect 1";
  auto found = StuckQuery::parseActivity(0, "\n" + row + "\n");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->pid, 4711);
  EXPECT_EQ((*found)->backendStart, 1700000000.25);
  // Blank lines are not rows, so this is a success without a row and not an error.
  auto none = StuckQuery::parseActivity(0, "\n\n  \n");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);  // the statement is gone
  // Two fields in place of the eight above must be an error, or an unknown format would pass for a
  // query that has ended.
  EXPECT_EQ(StuckQuery::parseActivity(0, "one\x1ftwo\n"),
            (std::expected<std::optional<yorv::YorvBackendRow>, std::string>(
                std::unexpected("psql answered something this build cannot read"))));
  const std::string longError = "  " + std::string(400, 'e') + "X\n";
  auto failed = StuckQuery::parseActivity(2, longError);
  ASSERT_FALSE(failed);
  // Trimmed first, then cut to the last 300 characters: 400 e and an X leave 299 e and the X.
  EXPECT_EQ(failed.error(), std::string(299, 'e') + "X");

  // A single t means ended and an empty answer means that no row matched. An f is an error, not
  // false.
  EXPECT_EQ(StuckQuery::parseTerminate(0, "t\n"), true);
  EXPECT_EQ(StuckQuery::parseTerminate(0, " \n"), false);
  EXPECT_EQ(StuckQuery::parseTerminate(0, "f\n"),
            (std::expected<bool, std::string>(std::unexpected(std::string("psql answered [\"f\"]")))));
  // Four lines came back, but the message quotes only the first three.
  EXPECT_EQ(StuckQuery::parseTerminate(0, "t\nt\nx\ny\n"),
            (std::expected<bool, std::string>(std::unexpected(std::string("psql answered [\"t\",\"t\",\"x\"]")))));
  EXPECT_EQ(StuckQuery::parseTerminate(1, "  psql: error\n"),
            (std::expected<bool, std::string>(std::unexpected(std::string("psql: error")))));

  // A pid can be reused, so the start time read earlier has to match as well, within a
  // millisecond. If the backend has since gone idle or begun a newer query, the conditions match
  // no row and nothing is ended.
  EXPECT_EQ(StuckQuery::terminateSQL(4711, 1700000000.25, 600),
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity\n"
            " WHERE pid = 4711\n"
            "   AND abs(EXTRACT(EPOCH FROM backend_start)::float8 - 1700000000.25) < 0.001\n"
            "   AND datname = current_database()\n"
            "   AND backend_type = 'client backend'\n"
            "   AND state = 'active'\n"
            "   AND now() - query_start > make_interval(secs => 600)");
  // The start time is printed with enough digits to give the same double back; with fewer, this
  // sum would read 0.3.
  EXPECT_NE(StuckQuery::terminateSQL(1, 0.1 + 0.2, 1).find("- 0.30000000000000004) <"), std::string::npos);
}

}  // namespace
