// The payload postgres's version line: read by running the program, and
// answered again without running it while the program file is the same, in
// this helper run and later ones.
#include "service/PostgresLaunch.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace helper;

namespace {

struct PostgresVersionTest : ::testing::Test, testsupport::RuntimeFixture {
  std::shared_ptr<ServiceRuntime> rt;
  PostgresLaunch* launch = nullptr;
  std::string bin = scratch.appHome() + "/no-bundle/Contents/Resources/pgsql/bin";
  std::string runs = scratch.appHome() + "/runs.txt";

  void SetUp() override {
    testsupport::makeDirs(bin);
    rt = make();
    launch = rt->family<PostgresLaunch>();
    ASSERT_NE(launch, nullptr);
  }
  // A stand-in postgres that counts its runs and answers `line` with `status`.
  void program(const std::string& line, int status = 0) {
    testsupport::writeFile(bin + "/postgres",
                           "#!/bin/sh\necho run >> '" + runs + "'\necho '" + line + "'\nexit " +
                               std::to_string(status) + "\n",
                           0700);
  }
  int timesRun() {
    std::ifstream in(runs);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
};

TEST_F(PostgresVersionTest, TheSameProgramIsRunOnceAndAChangedOneAgain) {
  program("postgres (PostgreSQL) 15.8");
  EXPECT_EQ(launch->readPostgresVersion(), "postgres (PostgreSQL) 15.8");
  EXPECT_EQ(launch->readPostgresVersion(), "postgres (PostgreSQL) 15.8");
  EXPECT_EQ(timesRun(), 1);

  // An update puts another program in its place: it is asked again.
  std::filesystem::remove(bin + "/postgres");
  program("postgres (PostgreSQL) 16.4 (longer line)");
  EXPECT_EQ(launch->readPostgresVersion(), "postgres (PostgreSQL) 16.4 (longer line)");
  EXPECT_EQ(timesRun(), 2);
}

TEST_F(PostgresVersionTest, ALaterHelperRunKnowsTheSameProgram) {
  program("postgres (PostgreSQL) 15.8");
  EXPECT_EQ(launch->readPostgresVersion(), "postgres (PostgreSQL) 15.8");
  auto again = [&] {
    rt.reset();
    rt = make();
    launch = rt->family<PostgresLaunch>();
    return launch->readPostgresVersion();
  };
  EXPECT_EQ(again(), "postgres (PostgreSQL) 15.8");
  EXPECT_EQ(timesRun(), 1);

  // Another file in its place is asked, in a later run as well.
  std::filesystem::remove(bin + "/postgres");
  program("postgres (PostgreSQL) 16.4");
  EXPECT_EQ(again(), "postgres (PostgreSQL) 16.4");
  EXPECT_EQ(timesRun(), 2);
  // A record that cannot be read is no answer.
  testsupport::writeFile(scratch.appHome() + "/run/postgres-version.json", "{\"line\": 7}");
  EXPECT_EQ(again(), "postgres (PostgreSQL) 16.4");
  EXPECT_EQ(timesRun(), 3);
}

TEST_F(PostgresVersionTest, AFailureIsUnknownAndNotKept) {
  program("broken", 3);
  EXPECT_EQ(launch->readPostgresVersion(), "unknown");
  EXPECT_EQ(launch->readPostgresVersion(), "unknown");
  EXPECT_EQ(timesRun(), 2);

  std::filesystem::remove(bin + "/postgres");
  EXPECT_EQ(launch->readPostgresVersion(), "unknown");
  EXPECT_EQ(timesRun(), 2);
}

}  // namespace
