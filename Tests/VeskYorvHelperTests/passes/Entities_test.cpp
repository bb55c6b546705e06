#include "passes/EntitiesControl.hpp"
#include "YorvJSON.hpp"
#include "passes/EntitiesFiles.hpp"
#include "passes/EntitiesSchedule.hpp"

#include "PassTesting.hpp"

#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using helper::EntitiesControl;
using helper::EntitiesModelFiles;
using helper::EntitiesOutcome;
using helper::EntitiesSchedule;
using helper::EntitiesSettingFile;
using passtesting::PassTest;
using yorv::YorvEntitiesSetting;

TEST(EntitiesOutcome, DelaysAndLines) {
  const std::optional<std::string> tail = "no model here";
  struct Row {
    std::int32_t status;
    double delay;
    std::string line;
  };
  const Row rows[] = {
      {0, 3600, "entities: pass clean (caught up, or nothing due)"},
      {2, 900, "entities: PostgreSQL unavailable; trying again in 15 minutes"},
      {3, 900, "entities: another entities pass holds the lock, nothing changed"},
      {4, 900, "entities: a pass ran but could not count what is left; trying again in 15 minutes"},
      {5, 900, "entities: the pass ran out of its own 10800s; the next one resumes from its mark"},
      {6, 3600, "entities: the language model is not available: no model here; trying again in an hour"},
      {7, 120,
       "entities: a pass stopped with more waiting; another follows in two minutes if it moved the mark, or the job "
       "waits before the next"},
      {8, 3600, "entities: nothing run (Topics are off, or a download is waiting before it tries again)"},
      {1, 3600, "entities: exited 1: no model here"},
      {137, 3600, "entities: exited 137: no model here"},
  };
  for (const auto& r : rows) {
    EntitiesOutcome o{r.status};
    EXPECT_EQ(o.delay(), r.delay) << r.status;
    EXPECT_EQ(o.line(tail), r.line);
  }
  EXPECT_EQ(EntitiesOutcome{6}.line(std::nullopt),
            "entities: the language model is not available; trying again in an hour");
}

namespace {

class EntitiesTest : public PassTest {
 protected:
  std::string script() const { return payload.script("entities_job.py"); }
  void tick(EntitiesSchedule& s, double now, bool enabled = true) {
    s.tick(enabled, payload.python(), script(), environmentMaker(), now);
  }
  std::string failureFile() const { return home() + "/.entities-helper.json"; }
};

}  // namespace

TEST_F(EntitiesTest, TheFirstTickOnlySchedulesAndAnExitSetsTheNextRun) {
  steer(R"({"entities_job.py":{"exit":7,"model":{"state":"ready","bytes":100,"total":400}}})");
  EntitiesSchedule s;
  tick(s, 1000, false);
  EXPECT_FALSE(s.due());
  tick(s, 1000);
  EXPECT_EQ(s.due(), 1600);
  EXPECT_EQ(s.pid(), 0);
  tick(s, 1599);
  EXPECT_EQ(s.pid(), 0);
  tick(s, 1600);
  ASSERT_GT(s.pid(), 0);
  EXPECT_TRUE(testsupport::exists(home() + "/run/entities.pid"));
  waitEnded(s.pid());
  tick(s, 1602, false);  // collected even when Topics read off
  EXPECT_EQ(s.pid(), 0);
  EXPECT_EQ(s.due(), 1602 + 120);
  EXPECT_FALSE(testsupport::exists(home() + "/run/entities.pid"));
  EXPECT_NE(helperLog().find("entities: a pass stopped with more waiting"), std::string::npos);

  auto report = EntitiesModelFiles::report(home(), yorv::YorvLibraryMode::managed, false, std::nullopt);
  EXPECT_EQ(report.phase, "ready");
  EXPECT_EQ(report.bytes, 100);
  EXPECT_EQ(report.total, 400);
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.enabled, true);
}

TEST_F(EntitiesTest, AJobPastTwelveThousandSixHundredSecondsIsStopped) {
  steer(R"({"entities_job.py":{"line":"extracting","sleep":60}})");
  EntitiesSchedule s;
  s.start(payload.python(), script(), environment(), 0);
  const std::int32_t pid = s.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForText(home() + "/run/entities.stderr", "extracting"));
  s.finish(12600);
  EXPECT_EQ(s.pid(), pid);
  s.finish(12601);
  EXPECT_EQ(s.pid(), 0);
  EXPECT_EQ(s.due(), 12601 + 900);
  EXPECT_NE(helperLog().find("entities: a pass did not finish within 12600s and was stopped; read " + s.logPath()),
            std::string::npos);
  EXPECT_NE(testsupport::readFile(s.logPath()).find("extracting"), std::string::npos);
}

TEST_F(EntitiesTest, AMissingScriptIsRecordedOnceAndClearedByTheNextSpawn) {
  EntitiesSchedule s;
  const std::string missing = home() + "/nowhere/entities_job.py";
  s.start(payload.python(), missing, environment(), 0);
  auto record = yorv::parseJson(testsupport::readFile(failureFile()));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["error"],
            "This build has no topics pass (entities_job.py is missing), so topics are not extracted. Install the "
            "latest Ombrel Viraro.");
  EXPECT_EQ(s.due(), 3600);
  ::unlink(failureFile().c_str());
  s.start(payload.python(), missing, environment(), 3600);
  EXPECT_FALSE(testsupport::exists(failureFile()));
  EXPECT_EQ(count(helperLog(), "is not in this payload; entities are not extracted"), 1);

  testsupport::writeFile(failureFile(), "{}");
  steer(R"({"entities_job.py":{"exit":0}})");
  s.start(payload.python(), script(), environment(), 7200);
  ASSERT_GT(s.pid(), 0);
  EXPECT_FALSE(testsupport::exists(failureFile()));
  s.cancel();
  EXPECT_EQ(s.pid(), 0);
  EXPECT_FALSE(s.due());
}

TEST_F(EntitiesTest, TheSettingReader) {
  const std::string file = home() + "/entities-setting.json";
  EXPECT_EQ(EntitiesSettingFile::read(home()), YorvEntitiesSetting::on());
  testsupport::writeFile(file, YorvEntitiesSetting::encode(false, 1700000000));
  EXPECT_EQ(EntitiesSettingFile::read(home()).kind, YorvEntitiesSetting::Kind::off);
  testsupport::writeFile(file, R"({"enabled":"true"})");
  EXPECT_EQ(EntitiesSettingFile::read(home()), YorvEntitiesSetting::unreadable(YorvEntitiesSetting::noSwitch));
  testsupport::writeFile(file, R"({"enabled":true,"pad":")" + std::string(65537 - 25, 'x') + "\"}");
  ASSERT_EQ(testsupport::readFile(file).size(), 65537u);
  EXPECT_EQ(EntitiesSettingFile::read(home()),
            YorvEntitiesSetting::unreadable("entities-setting.json could not be read"));
  ::unlink(file.c_str());
  testsupport::writeFile(home() + "/elsewhere.json", YorvEntitiesSetting::encode(false, 1));
  ASSERT_EQ(::symlink((home() + "/elsewhere.json").c_str(), file.c_str()), 0);
  EXPECT_EQ(EntitiesSettingFile::read(home()), YorvEntitiesSetting::unreadable("entities-setting.json is not a plain file"));
}

TEST_F(EntitiesTest, ModelFolderMeasures) {
  const std::string models = home() + "/models";
  EXPECT_FALSE(EntitiesModelFiles::bytes(models));
  testsupport::makeDirs(models);
  EXPECT_FALSE(EntitiesModelFiles::bytes(models));
  testsupport::writeFile(models + "/empty", "");
  EXPECT_EQ(EntitiesModelFiles::bytes(models), 0);
  auto report = EntitiesModelFiles::report(home(), yorv::YorvLibraryMode::managed, false, std::nullopt);
  EXPECT_TRUE(report.modelOnDisk);
  EXPECT_EQ(report.modelBytes, 0);
  // A link inside is never followed, nor is a linked models folder.
  testsupport::writeFile(home() + "/big", std::string(5000, 'x'));
  ASSERT_EQ(::symlink((home() + "/big").c_str(), (models + "/link").c_str()), 0);
  testsupport::makeDirs(models + "/sub");
  testsupport::writeFile(models + "/sub/w", "12345");
  EXPECT_EQ(EntitiesModelFiles::bytes(models), 5);
  ASSERT_EQ(::symlink(models.c_str(), (home() + "/models-link").c_str()), 0);
  EXPECT_FALSE(EntitiesModelFiles::bytes(home() + "/models-link"));

  testsupport::writeFile(home() + "/.entities.json",
                         R"({"model":{"state":"failed","error":")" + std::string(1000, 'e') + R"(","stopped":"yes"}})");
  report = EntitiesModelFiles::report(home(), yorv::YorvLibraryMode::managed, true, "n");
  EXPECT_EQ(report.error, std::string(400, 'e'));
  EXPECT_FALSE(report.stopped);
  EXPECT_TRUE(report.running);
  EXPECT_EQ(report.note, "n");
}

TEST_F(EntitiesTest, ModelCountsThatAreNoIntegerInRangeReadAsAbsent) {
  struct Row {
    const char* value;
    std::optional<std::int64_t> read;
  };
  const Row rows[] = {
      {"100", 100},
      {"100.0", 100},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"1e30", std::nullopt},
      {"-1e30", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"\"100\"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    testsupport::writeFile(home() + "/.entities.json", std::string(R"({"model":{"bytes":)") + row.value +
                                                           R"(,"total":)" + row.value + "}}");
    auto report = EntitiesModelFiles::report(home(), yorv::YorvLibraryMode::managed, false, std::nullopt);
    EXPECT_EQ(report.bytes, row.read);
    EXPECT_EQ(report.total, row.read);
  }
}

TEST_F(EntitiesTest, DeletingTheModel) {
  const std::string models = home() + "/models";
  EXPECT_EQ(EntitiesModelFiles::remove(home(), 42, 1700000000), "There was no downloaded model to delete.");

  testsupport::makeDirs(home() + "/.models-deleting-1-1/old");
  testsupport::writeFile(home() + "/.models-deleting-1-1/old/f", "x");
  testsupport::makeDirs(models + "/sub");
  testsupport::writeFile(models + "/sub/weights", std::string(1999999, 'w'));
  const std::string outside = home() + "/keep";
  testsupport::makeDirs(outside);
  testsupport::writeFile(outside + "/precious", "data");
  ASSERT_EQ(::symlink(outside.c_str(), (models + "/inner-link").c_str()), 0);

  // While a topics pass holds the lock, nothing is touched.
  int held = ::open((home() + "/.entities-job.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(EntitiesModelFiles::remove(home(), 42, 1700000000).error(), yorv::YorvEntitiesCopy::stillStopping);
  EXPECT_TRUE(testsupport::exists(models));
  ::close(held);

  EXPECT_EQ(EntitiesModelFiles::remove(home(), 42, 1700000000),
            "Deleted the downloaded model (1 MB). Turning Topics on downloads it again.");
  EXPECT_FALSE(testsupport::exists(models));
  EXPECT_EQ(testsupport::readFile(outside + "/precious"), "data");
  for (const auto& name : testsupport::listNames(home())) EXPECT_FALSE(name.starts_with(".models-deleting-")) << name;
  // The lock was released: it can be taken again at once.
  int again = ::open((home() + "/.entities-job.lock").c_str(), O_RDWR);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

TEST_F(EntitiesTest, TheTopicsControl) {
  EntitiesSchedule schedule;
  auto answer = [&](yorv::YorvOp op, std::optional<std::string> value, yorv::YorvLibraryMode mode) {
    return EntitiesControl::answer(op, value, {home(), mode, schedule, 42, 5000});
  };
  using yorv::YorvOp;
  const auto managed = yorv::YorvLibraryMode::managed, existing = yorv::YorvLibraryMode::existing;
  EXPECT_EQ(answer(YorvOp::entitiesDeleteModel, std::nullopt, managed).error(), yorv::YorvEntitiesCopy::turnOffFirst);
  EXPECT_EQ(answer(YorvOp::entitiesSet, "On", managed).error(), EntitiesControl::neitherOnNorOff);
  EXPECT_FALSE(testsupport::exists(home() + "/entities-setting.json"));
  EXPECT_EQ(answer(YorvOp::entitiesSet, "off", existing).error(), yorv::YorvEntitiesCopy::readOnly);
  EXPECT_TRUE(answer(YorvOp::entitiesStatus, std::nullopt, existing));
  // On an attached library every other operation is refused as read-only
  // first, even one that is no Topics operation at all.
  EXPECT_EQ(answer(YorvOp::ping, std::nullopt, existing).error(), yorv::YorvEntitiesCopy::readOnly);
  EXPECT_EQ(answer(YorvOp::ping, std::nullopt, managed).error(), "ping is not a Topics operation");

  auto off = answer(YorvOp::entitiesSet, "off", managed);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->enabled, false);
  EXPECT_EQ(off->note, "Topics are off. Nothing is downloaded or extracted.");
  EXPECT_FALSE(schedule.due());

  auto on = answer(YorvOp::entitiesSet, "on", managed);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->enabled, true);
  EXPECT_EQ(on->note, "Topics are on. The app downloads the language model (400 MB) if it is not here yet.");
  EXPECT_EQ(schedule.due(), 5002);
}
