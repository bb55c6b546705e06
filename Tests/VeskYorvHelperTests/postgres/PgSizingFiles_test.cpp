/*
 * Checks the parts of PgSizing that touch the disk or the machine: the sizing record, the preload
 * record and the memory limit. Records are written into a scratch app home, then read back or
 * replaced by damaged files, links and folders to see how the reader classifies them. A read ends
 * as absent, valid or invalid, and an invalid one carries a reason that the tests compare word for
 * word. The control group cases use a map in place of the file system, so they do not depend on
 * the host.
 */
#include "postgres/PgSizing.hpp"
#include "PgTestSupport.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "YorvCoder.hpp"

using helper::PgSizing;
using Read = PgSizing::RecordRead;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// home and an empty run folder.
class PgSizingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so the folders are listed from the outermost inwards.
    for (std::string p : {scratch.home() + "/.local", scratch.home() + "/.local/share", scratch.appHome(), run()})
      ::mkdir(p.c_str(), 0700);
  }
  std::string run() { return scratch.appHome() + "/run"; }
  std::string file() { return run() + "/pg-sizing.json"; }
  testsupport::ScratchHome scratch;
};

}  // namespace

TEST_F(PgSizingFiles, RecordRoundTrip) {
  // A file that was never written is absent, not invalid, which lets a first start be told from a
  // damaged record.
  EXPECT_EQ(PgSizing::readRecord(file()).kind, Read::Kind::absent);

  PgSizing::Record r;
  r.vectorIndexBytes = 4096;
  r.vectorIndex = "idx_entries_mrl_hnsw";
  r.vectorMeasuredAt = "2026-01-31T09:05:00Z";
  // The largest size still accepted, so the round trip also covers the upper bound.
  r.libraryBytes = PgSizing::ceiling;
  r.libraryMeasuredAt = "2026-01-31T09:05:00Z";
  r.formulaVersion = 1;
  ASSERT_TRUE(PgSizing::writeRecord(r, file()));
  EXPECT_EQ(testsupport::modeOf(file()), 0600u);
  auto text = testsupport::readFile(file());
  // The keys were not assigned in this order, so their positions in the text show that the writer
  // sorts them.
  EXPECT_LT(text.find("\"formula_version\""), text.find("\"library_bytes\""));  // sorted keys
  EXPECT_NE(text.find("\n  \"vector_index\": \"idx_entries_mrl_hnsw\""), std::string::npos) << text;
  auto back = PgSizing::readRecord(file());
  ASSERT_EQ(back.kind, Read::Kind::valid) << back.reason;
  EXPECT_EQ(back.record, r);

  // Unknown keys are ignored; a time without a size is fine.
  testsupport::writeFile(file(), R"({"vector_measured_at":"2026-01-31T09:05:00Z","future_key":[1,2]})");
  EXPECT_EQ(PgSizing::readRecord(file()).kind, Read::Kind::valid);
}

TEST_F(PgSizingFiles, UnusableRecords) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // The first four fail while being decoded and share one general reason. The last two decode well
  // but are implausible, so the reason names the field: 1125899906842625 is 2^50 + 1, one byte
  // past 1 PiB.
  const Case cases[] = {
      {"not json", "pg-sizing.json is not a sizing record"},
      {"[]", "pg-sizing.json is not a sizing record"},
      {R"({"library_bytes":"12"})", "pg-sizing.json is not a sizing record"},
      {R"({"library_bytes":-1})", "pg-sizing.json is not a sizing record"},
      {R"({"vector_index_bytes":12})", "vector_index_bytes has no measurement time"},
      {R"({"library_bytes":1125899906842625,"library_measured_at":"2026-01-31T09:05:00Z"})",
       "library_bytes 1125899906842625 is past 1 PiB"},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(file(), c.bytes);
    auto r = PgSizing::readRecord(file());
    EXPECT_EQ(r.kind, Read::Kind::invalid) << c.bytes;
    EXPECT_EQ(r.reason, c.reason) << c.bytes;
  }

  const std::string notRegular = "pg-sizing.json is not a readable regular file";
  // The link's target is a sound record on purpose: the refusal can then come only from the link
  // itself, not from the content behind it.
  testsupport::writeFile(run() + "/elsewhere.json", R"({"library_bytes":1,"library_measured_at":"2026-01-31T09:05:00Z"})");
  ::unlink(file().c_str());
  ASSERT_EQ(::symlink((run() + "/elsewhere.json").c_str(), file().c_str()), 0);
  EXPECT_EQ(PgSizing::readRecord(file()).reason, notRegular);
  ::unlink(file().c_str());
  ::mkdir(file().c_str(), 0700);
  EXPECT_EQ(PgSizing::readRecord(file()).reason, notRegular);
  ::rmdir(file().c_str());
  // Well-formed JSON in a regular file, but 1048576 letters plus 8 bytes of wrapping make 1048584
  // bytes. A file of this size is refused with the same reason as a link or a folder.
  testsupport::writeFile(file(), "{\"x\":\"" + std::string(1048576, 'a') + "\"}");
  EXPECT_EQ(PgSizing::readRecord(file()).reason, notRegular);
}

TEST_F(PgSizingFiles, PreloadRecordIsWritten) {
  PgSizing::PreloadRecord r;
  r.loaded = {"pg_prewarm"};
  r.dropped = {{"pg_stat_statements", PgSizing::dropReason}};
  r.postmasterStart = "2026-01-31T09:04:58.000001Z";
  r.recordedAt = "2026-01-31T09:05:00Z";
  const std::string path = run() + "/pg-preload.json";
  ASSERT_TRUE(PgSizing::writePreloadRecord(r, path));
  // Decoded straight from the file's text, so the comparison covers the names and reasons in the
  // nested list too.
  auto back = yorv::YorvCoder::decode<PgSizing::PreloadRecord>(testsupport::readFile(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Publishing into a missing folder fails as a value.
  EXPECT_FALSE(PgSizing::writePreloadRecord(r, scratch.appHome() + "/nowhere/pg-preload.json"));
}

TEST(PgSizingMemory, ControlGroupLimits) {
  std::map<std::string, std::string> files = {
      {"/cg/user.slice/memory.max", "8589934592\n"},
      {"/cg/user.slice/app.scope/memory.max", "max\n"},
      {"/cg/memory/docker/abc/memory.limit_in_bytes", "2147483648\n"},
      {"/cg/memory/docker/memory.limit_in_bytes", "9223372036854771712\n"},
      {"/cg/memory/memory.limit_in_bytes", "9223372036854771712\n"},
  };
  // Stands in for reading a file. A path missing from the map gives an empty optional, as for a
  // group without a limit file.
  auto read = [&](const std::string& p) -> std::optional<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  // A parent's limit bounds the child that has none.
  EXPECT_EQ(PgSizing::cgroupMemoryLimit("0::/user.slice/app.scope\n", read, "/cg"), 8589934592u);
  // The memory controller has its own line here, and the pids line is passed over. Of the limits
  // at abc, docker and the root, the smallest is 2147483648.
  EXPECT_EQ(PgSizing::cgroupMemoryLimit("9:pids:/\n4:memory:/docker/abc\n0::/\n", read, "/cg"), 2147483648u);
  // The controller is found inside the list "cpu,memory". The very large number is handed back as
  // it stands, not turned into "no limit".
  EXPECT_EQ(PgSizing::cgroupMemoryLimit("4:cpu,memory:/docker\n", read, "/cg"), 9223372036854771712u);
  EXPECT_EQ(PgSizing::cgroupMemoryLimit("0::/system.slice\n", read, "/cg"), std::nullopt);
  EXPECT_EQ(PgSizing::cgroupMemoryLimit("", read, "/cg"), std::nullopt);

  auto mem = PgSizing::physicalMemory();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 0u);
  // At most the installed memory, pages times page size. Equality is not asked for, since a
  // control group on the test machine may allow less.
  EXPECT_LE(*mem, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)));
}
