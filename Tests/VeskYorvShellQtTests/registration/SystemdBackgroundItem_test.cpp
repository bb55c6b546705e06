// The background-item status read on a bus where no user service manager
// runs: the bus's "no manager" answer is kept until the manager's name gets
// an owner, so a machine without one is not asked (and the bus does not try
// to start one) at every read; a time-out is never kept.
#include <gtest/gtest.h>

#include "TestScratch.hpp"
#include "support/QtTestSupport.hpp"

#include <algorithm>
#include <fstream>
#include <string>

namespace {

class NoManagerBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // As on a machine without a user manager: the bus may start one on
    // demand, and that start fails.
    testsupport::makeDirs(scratch / "services");
    testsupport::writeFile(scratch / "start-manager",
                           "#!/bin/sh\necho tried >> '" + scratch / "attempts" + "'\nexit 1\n", 0700);
    testsupport::writeFile(scratch / "services/org.freedesktop.systemd1.service",
                           "[D-BUS Service]\nName=org.freedesktop.systemd1\nExec=" + scratch / "start-manager" + "\n");
    bus.emplace(scratch / "services");
    ASSERT_FALSE(bus->address().empty());
    reader.emplace(YORV_BACKGROUND_ITEM_READER, std::vector<std::string>{},
                   std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
    ASSERT_TRUE(reader->waitFor("ready"));
  }
  void TearDown() override {
    if (reader) reader->stop();
    if (manager) manager->stop();
    bus.reset();
  }

  // One status read, as the reader's answer line.
  std::string read() {
    reader->send("read");
    return reader->waitFor("status ").value_or("no answer");
  }
  std::string settled() {
    reader->send("settled");
    return reader->waitFor("settled ").value_or("no answer");
  }
  int attempts() {
    std::ifstream in(scratch / "attempts");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  // Reads until the answer is `want` (the owner change reaches the reader
  // on its own time); whether it came.
  bool readsUntil(const std::string& want) {
    return shellqt::pumpUntil([&] { return read() == want; }, 15);
  }
  void startManager() {
    manager.emplace(YORV_SERVICE_MANAGER, std::vector<std::string>{},
                    std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
    ASSERT_TRUE(manager->waitFor("ready"));
  }

  testsupport::ScratchDir scratch;
  std::optional<shellqt::PrivateBus> bus;
  std::optional<shellqt::ChildProgram> reader;
  std::optional<shellqt::ChildProgram> manager;
};

TEST_F(NoManagerBus, TheAnswerIsKeptUntilTheNameGetsAnOwnerAndATimeOutIsNeverKept) {
  EXPECT_EQ(settled(), "settled none") << "nothing is known before the bus was asked";
  EXPECT_EQ(read(), "status 3 0");
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(read(), "status 3 0");
  EXPECT_EQ(settled(), "settled 3 0");
  EXPECT_EQ(attempts(), 1) << "the second read did not make the bus start a manager again";

  // A manager takes the name but leaves the call unanswered: the time-out
  // says nothing of whether one is there, and is not kept.
  startManager();
  manager->send("silent true");
  manager->send("own");
  ASSERT_EQ(manager->waitFor("owned"), "owned");
  ASSERT_TRUE(shellqt::pumpUntil(
      [&] {
        reader->send("read");
        reader->waitFor("status ");
        return manager->waitFor("GetUnitFileState ", 0.05).has_value();
      },
      15))
      << "the owner change reached the reader and the manager was asked";
  EXPECT_EQ(settled(), "settled none");
  manager->send("silent false");
  ASSERT_TRUE(manager->waitFor("done silent"));
  EXPECT_EQ(read(), "status 1 1") << "the next read asked again";
  EXPECT_EQ(manager->waitFor("GetUnitFileState "), "GetUnitFileState net.ombrel.test.helper.service");
  EXPECT_EQ(settled(), "settled none") << "a manager's answer is asked for every time";

  // The manager goes: reads ask the bus again, which tries to start one,
  // until a read finds the answer kept once more.
  manager->send("release");
  ASSERT_EQ(manager->waitFor("released"), "released");
  const int whileOwned = attempts();
  ASSERT_TRUE(shellqt::pumpUntil(
      [&] {
        const int before = attempts();
        EXPECT_EQ(read(), "status 3 0");
        return attempts() == before;
      },
      15));
  EXPECT_GT(attempts(), whileOwned) << "a read asked once the name had no owner";
  EXPECT_EQ(settled(), "settled 3 0");
}

}  // namespace
