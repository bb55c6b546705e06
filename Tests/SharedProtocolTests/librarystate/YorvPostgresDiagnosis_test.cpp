/*
 * Checks how a failed PostgreSQL start is explained from the server's log and an optional reason
 * given by the service. The log's tail is read with a size limit, narrowed to the text after the
 * last start marker, and matched against ordered rules that give a cause and the line that proves
 * it. The cause then selects a headline and a step for the user. A result of nullopt from classify
 * means a good start, not an unknown one. The classifying tests work on plain strings, and the
 * reading test uses real files in a temporary directory.
 */
#include "YorvCoder.hpp"
#include "YorvPostgresDiagnosis.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace yorv;
namespace fs = std::filesystem;

namespace {

// Serves as a label that classify copies into its result; the log text is passed in separately.
const std::string logPath = "/home/u/app/logs/postgres.log";
// Held as a std::string so the tests can join it to other text with +.
const std::string marker = std::string(YorvPostgresLog::marker);

std::optional<YorvPGStartFailure> classify(const std::string& tail,
                                           const std::optional<std::string>& reason = std::nullopt) {
  return YorvPostgresLog::classify(tail, reason, logPath);
}

TEST(YorvPostgresDiagnosis, CausesHeadlinesAndSteps) {
  const auto causes = allCases<YorvPGStartCause>();
  // The count and the two ends of the list are fixed here, so a new cause makes this test fail
  // until it is updated.
  ASSERT_EQ(causes.size(), 7u);
  EXPECT_EQ(rawValue(causes[0]), "disk_full");
  EXPECT_EQ(rawValue(causes[6]), "unknown");
  EXPECT_EQ(fromRaw<YorvPGStartCause>("data_dir_damaged"), YorvPGStartCause::dataDirDamaged);
  EXPECT_EQ(headline(YorvPGStartCause::pidRefused), "Another PostgreSQL still holds this library.");
  EXPECT_EQ(headline(YorvPGStartCause::unknown), "PostgreSQL did not start.");

  // The arguments after the cause are the app's name and the library folder. This text uses the
  // name alone, while the permission step below needs both.
  EXPECT_EQ(step(YorvPGStartCause::diskFull, "Ombrel Viraro", "/h"),
            "Free up at least 5 GB on this computer (empty the Trash, or delete large files you no longer need), then "
            "quit and reopen Ombrel Viraro.");
  EXPECT_EQ(step(YorvPGStartCause::permission, "P", "/h/app"),
            "In the file manager, open /h/app, and give your account read and write permission on it (for example "
            "chmod -R u+rwX in a terminal). Then quit and reopen P.");
  // Missing and damaged data directories share this one text, since both end in restoring a
  // backup.
  const std::string restore =
      "Restore your library from a backup. Quit P. In the file manager, open /h/app, go up "
      "one level, and rename that folder by adding \u201C old\u201D to its name. Open P: it sets up a new, empty "
      "library. Then choose Library, click Restore\u2026, pick your latest backup, and click Switch to the restored "
      "library when it is done.";
  EXPECT_EQ(step(YorvPGStartCause::dataDirMissing, "P", "/h/app"), restore);
  EXPECT_EQ(step(YorvPGStartCause::dataDirDamaged, "P", "/h/app"), restore);
  EXPECT_EQ(step(YorvPGStartCause::unknown, "P", "/h"), "Quit and reopen P.");
}

TEST(YorvPostgresDiagnosis, FailureRecordJson) {
  YorvPGStartFailure f{YorvPGStartCause::diskFull, std::nullopt, "/l"};
  EXPECT_EQ(YorvCoder::encode(f), R"({"cause":"disk_full","log":"/l"})");
  EXPECT_EQ(YorvCoder::decode<YorvPGStartFailure>(R"({"cause":"disk_full","log":"/l","evidence":null})"), f);
  // The stored form is disk_full; the enumerator's own spelling is refused.
  EXPECT_FALSE(YorvCoder::decode<YorvPGStartFailure>(R"({"cause":"diskFull","log":"/l"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvPGStartFailure>(R"({"cause":"port"})"));
}

TEST(YorvPostgresDiagnosis, LastStart) {
  // Without a marker the whole text counts as the last start.
  EXPECT_EQ(YorvPostgresLog::lastStart("a\nb\n"), "a\nb\n");
  EXPECT_EQ(YorvPostgresLog::lastStart("old\n" + marker + " 2026-01-01T00:00:00Z\nnew\n"), "new\n");
  EXPECT_EQ(YorvPostgresLog::lastStart(marker + " 1\nfirst\n" + marker + " 2\nsecond\n"), "second\n");
  // A marker that ends the text, with no newline after it, leaves nothing. The old lines before it
  // do not come back.
  EXPECT_EQ(YorvPostgresLog::lastStart("old\n" + marker + " 2026-01-01T00:00:00Z"), "");
}

TEST(YorvPostgresDiagnosis, ClassifyTable) {
  struct Row {
    const char* what;
    std::string tail;
    std::optional<YorvPGStartCause> cause;  // absent: a good start
    // The line that decided the cause, with outer spaces removed; absent when no line stood out.
    std::optional<std::string> evidence;
  };
  // Ends in a newline, so the text added in a row starts on a line of its own.
  const std::string m = marker + " 2026-01-01T00:00:00Z\n";
  // Rules are tried in order over the whole text, so a full disk wins although the port message
  // stands on an earlier line. If no rule fits, the last FATAL line is the evidence: "second", not
  // "first". A ready line means success unless a PANIC follows it. A client's "permission denied
  // for table t" must not pass for a folder permission problem, so ERROR and STATEMENT lines do
  // not count.
  const std::vector<Row> rows = {
      {"ready after an older failed attempt",
       "FATAL:  lock file \"postmaster.pid\" already exists\n" + m + "LOG:  database system is ready to accept connections\n",
       std::nullopt, std::nullopt},
      {"panic after ready",
       m + "LOG:  database system is ready to accept connections\nPANIC:  could not write to file \"pg_wal/x\"\n",
       YorvPGStartCause::dataDirDamaged, "PANIC:  could not write to file \"pg_wal/x\""},
      {"client error lines are dropped",
       m + "2026 ERROR:  permission denied for table t\n2026 STATEMENT:  select 1\nFATAL:  something else\n",
       YorvPGStartCause::unknown, "FATAL:  something else"},
      {"address in use", m + "LOG:  could not bind IPv4 address \"127.0.0.1\": Address already in use\n",
       YorvPGStartCause::port, "LOG:  could not bind IPv4 address \"127.0.0.1\": Address already in use"},
      {"socket file through the two-part needle",
       m + "FATAL:  lock file \"/tmp/.s.PGSQL.5432.lock\" already exists\n", YorvPGStartCause::port,
       "FATAL:  lock file \"/tmp/.s.PGSQL.5432.lock\" already exists"},
      {"rule order beats line order",
       m + "LOG:  could not bind: Address already in use\nFATAL:  could not write: No space left on device\n",
       YorvPGStartCause::diskFull, "FATAL:  could not write: No space left on device"},
      {"pid file", m + "FATAL:  lock file \"postmaster.pid\" already exists\n", YorvPGStartCause::pidRefused,
       "FATAL:  lock file \"postmaster.pid\" already exists"},
      {"permissions", m + "FATAL:  data directory \"/d\" has invalid permissions\n", YorvPGStartCause::permission,
       "FATAL:  data directory \"/d\" has invalid permissions"},
      {"missing data directory", m + "FATAL:  data directory \"/d\" does not exist\n",
       YorvPGStartCause::dataDirMissing, "FATAL:  data directory \"/d\" does not exist"},
      {"pg_version", m + "FATAL:  \"/d\" is not a valid data directory\nDETAIL:  File \"/d/PG_VERSION\" is missing.\n",
       YorvPGStartCause::dataDirMissing, "FATAL:  \"/d\" is not a valid data directory"},
      {"damaged checkpoint", m + "  PANIC:  could not locate a valid checkpoint record  \n",
       YorvPGStartCause::dataDirDamaged, "PANIC:  could not locate a valid checkpoint record"},
      {"two fatal lines, no rule", m + "FATAL:  first\nLOG:  between\nFATAL:  second\n", YorvPGStartCause::unknown,
       "FATAL:  second"},
      {"nothing at all", m + "LOG:  starting\n", YorvPGStartCause::unknown, std::nullopt},
      {"no marker: the whole text", "LOG:  could not create any TCP/IP sockets\n", YorvPGStartCause::port,
       "LOG:  could not create any TCP/IP sockets"},
      {"empty tail", "", YorvPGStartCause::unknown, std::nullopt},
  };
  for (const auto& row : rows) {
    // No service reason is given here, so the log decides alone.
    auto got = classify(row.tail);
    if (!row.cause) {
      EXPECT_EQ(got, std::nullopt) << row.what;
      continue;
    }
    // The fields are read through the optional below, so an empty result has to end the test here.
    ASSERT_TRUE(got) << row.what;
    EXPECT_EQ(got->cause, *row.cause) << row.what;
    EXPECT_EQ(got->evidence, row.evidence) << row.what;
    EXPECT_EQ(got->log, logPath) << row.what;
  }
}

TEST(YorvPostgresDiagnosis, ServiceReasonComesFirst) {
  const std::string goodStart = "LOG:  database system is ready to accept connections\n";
  // This log alone would mean a good start, yet the reason is looked at first and wins. Its outer
  // spaces and newline are trimmed before it becomes the evidence.
  auto pid = classify(goodStart, "  Another server still holds /d/postmaster.pid\n");
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->cause, YorvPGStartCause::pidRefused);
  EXPECT_EQ(pid->evidence, "Another server still holds /d/postmaster.pid");

  // Capitals differ from PostgreSQL's own wording, so the match has to ignore case.
  auto disk = classify("", "write failed: No Space Left On Device");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->cause, YorvPGStartCause::diskFull);
  EXPECT_EQ(classify("", "the PostgreSQL data directory is missing")->cause, YorvPGStartCause::dataDirMissing);

  // A reason no rule knows falls through to the log.
  EXPECT_EQ(classify(goodStart, "exited 1"), std::nullopt);
  auto fromLog = classify("FATAL:  Address already in use\n", "exited 1");
  ASSERT_TRUE(fromLog);
  EXPECT_EQ(fromLog->cause, YorvPGStartCause::port);
}

TEST(YorvPostgresDiagnosis, LongEvidenceIsCut) {
  // The prefix is 8 characters long, and 8 + 392 = 400, well over the limit of 300.
  std::string line = "FATAL:  " + std::string(392, 'x');
  ASSERT_EQ(line.size(), 400u);
  auto got = classify(line + "\n");
  ASSERT_TRUE(got);
  // The ellipsis is added after the 300 characters that are kept, not counted among them.
  EXPECT_EQ(got->evidence, line.substr(0, 300) + "\u2026");

  // Characters, not bytes: 300 two-byte letters stay whole.
  std::string wide = "FATAL:  ";
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  auto cut = classify(wide + "\n");
  ASSERT_TRUE(cut && cut->evidence);
  // The 300 characters kept are 8 of one byte and 292 of two bytes, 592 bytes, and the ellipsis
  // adds 3 for 595. A cut at 300 bytes would have left just 146 of the letters.
  EXPECT_EQ(cut->evidence->size(), 8 + 292 * 2 + 3);
  EXPECT_EQ(cut->evidence->substr(cut->evidence->size() - 3), "\u2026");

  // A line of exactly 300 characters is kept as it is, with no ellipsis.
  auto exact = classify(line.substr(0, 300) + "\n");
  EXPECT_EQ(exact->evidence, line.substr(0, 300));
}

// Owns a fresh temporary directory for as long as the object lives, so files made in a test go
// away even when an ASSERT leaves it early.
struct LogDir {
  std::string path;
  LogDir() {
    std::string pattern = fs::temp_directory_path().string() + "/yorv-log-XXXXXX";
    // mkdtemp writes the real name over the X characters, so the pattern must be writable and path
    // is taken from it afterwards. ASSERT cannot be used in a constructor, hence EXPECT.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~LogDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the whole test run.
    fs::remove_all(path, ec);
  }
};

TEST(YorvPostgresDiagnosis, ReadTail) {
  LogDir tmp;
  const std::string missing = tmp.path + "/postgres.log";
  auto none = YorvPostgresLog::readTail(missing);
  ASSERT_FALSE(none);
  // A log that is not there yet has its own message, apart from the one for a failed read.
  EXPECT_EQ(none.error(), missing + " does not exist yet");

  auto dir = YorvPostgresLog::readTail(tmp.path);
  ASSERT_FALSE(dir);
  // Compares the beginning alone, as the text after the colon is the detail of the failure.
  EXPECT_EQ(dir.error().rfind(tmp.path + " could not be read: ", 0), 0u) << dir.error();

  // 10 MiB whose last 64 KiB are recognisable; the window starts inside a
  // two-byte character, which reads as one replacement character.
  std::string big(10 * 1024 * 1024, 'a');
  const std::size_t windowStart = big.size() - YorvPostgresLog::tailBytes;
  // The two bytes of one letter straddle the window's edge: the first is left outside, the second
  // is the first byte read.
  big[windowStart - 1] = '\xC3';
  big[windowStart] = '\xA9';
  // Swaps five bytes for five, so the size and the window computed above stay right.
  big.replace(big.size() - 5, 5, "tail\n");
  {
    // The inner block closes the stream, which flushes the data before readTail opens the file.
    std::ofstream out(missing, std::ios::binary);
    out << big;
  }
  auto tail = YorvPostgresLog::readTail(missing);
  ASSERT_TRUE(tail) << tail.error();
  // One stray byte is replaced by three, so the text is two bytes longer than the window.
  EXPECT_EQ(tail->size(), YorvPostgresLog::tailBytes - 1 + 3);
  EXPECT_EQ(tail->substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(tail->substr(tail->size() - 5), "tail\n");

  {
    std::ofstream out(missing, std::ios::binary | std::ios::trunc);
    // The byte FF cannot occur in UTF-8, so it is replaced as well. The file is shorter than the
    // window and is read from its start.
    out << "short \xFF log\n";
  }
  EXPECT_EQ(YorvPostgresLog::readTail(missing), "short \xEF\xBF\xBD log\n");

  // The link exists but its target does not, and this is reported as a failed open, not as a log
  // still to come.
  fs::create_symlink(tmp.path + "/nowhere", tmp.path + "/dangling.log");
  auto dangling = YorvPostgresLog::readTail(tmp.path + "/dangling.log");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), tmp.path + "/dangling.log could not be opened");
}

}  // namespace
