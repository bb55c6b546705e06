#include "instance/SingleInstance.hpp"
#include "support/ShellScratch.hpp"

#include "product/ProductName.hpp"
#include "queues/MainQueue.hpp"

#include "RaiseSocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace shell;
using namespace shelltest;

namespace {

std::string lockIn(const ScratchHome& home) {
  const std::string path = home.home() + "/shell.lock";
  return path;
}

}  // namespace

TEST(SingleInstanceTest, TheFirstTakesTheLockAndWritesItsPidASecondSeesTheHolder) {
  ScratchHome home;
  const std::string path = lockIn(home);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto o = SingleInstance::acquire(path);
    char c = std::holds_alternative<SingleInstance::Acquired>(o) ? 'a' : 'x';
    (void)!::write(pipeFds[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(readFile(path), std::to_string(child) + "\n");
  EXPECT_EQ(modeOf(path), 0600u);

  auto second = SingleInstance::acquire(path);
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Held>(second));
  EXPECT_EQ(std::get<SingleInstance::Held>(second).holder, child);
  EXPECT_EQ(readFile(path), std::to_string(child) + "\n");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // What the dead shell left is taken over, longer text included.
  std::ofstream(path, std::ios::trunc) << "999999\nstale and longer";
  auto after = SingleInstance::acquire(path);
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Acquired>(after));
  EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
  ::close(std::get<SingleInstance::Acquired>(after).fd);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(SingleInstanceTest, HolderTextsThatAreNoNumberWithOneOptionalSignGiveZero) {
  ScratchHome home;
  const std::string path = home.home() + "/holder";
  struct Row {
    std::string text;
    std::int32_t holder;
  };
  const Row rows[] = {
      {"", 0},           {"abc\n", 0},         {"  4242 \n", 4242}, {"+17\n", 17},
      {"-3\n", -3},      {"12x\n", 0},         {"99999999999\n", 0}, {std::string(40, '7'), 0},
      {"++5\n", 0},      {"\xff\xfe" "5\n", 0}, {"+-5\n", 0},         {"-+5\n", 0},
      {"--5\n", 0},      {"- 5\n", 0},
  };
  for (const auto& r : rows) {
    std::ofstream(path, std::ios::trunc) << r.text;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(SingleInstance::readHolder(fd), r.holder) << r.text;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
}

TEST(SingleInstanceTest, AFolderInPlaceOfTheLockFailsWithTheReason) {
  ScratchHome home;
  const std::string path = home.home() + "/lockdir";
  ::mkdir(path.c_str(), 0700);
  auto o = SingleInstance::acquire(path);
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Failed>(o));
  EXPECT_EQ(std::get<SingleInstance::Failed>(o).reason, "cannot open " + path + ": Is a directory");
}

TEST(RaiseTest, ExactNameFromThisUserRaisesOnceOnTheMainQueue) {
  ScratchHome home;
  const std::string rt = home.home() + "/rt";
  ::mkdir(rt.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  auto manual = std::make_shared<ManualExecutor>();
  MainQueue::install(manual);
  int raised = 0;
  {
    auto listener = SingleInstance::observeRaiseRequests([&] { ++raised; });
    ASSERT_TRUE(listener);
    const std::string path = SingleInstance::raiseSocketPath();
    EXPECT_EQ(path, rt + "/" + SingleInstance::raiseName());
    EXPECT_EQ(modeOf(path), 0140600u & 07777u);

    SingleInstance::postRaise();
    SingleInstance::postRaise();
    EXPECT_TRUE(platform::sendRaise(path, SingleInstance::raiseName() + "x", 1));
    EXPECT_TRUE(platform::sendRaise(path, std::string(300, 'a'), 1));
    EXPECT_TRUE(platform::sendRaise(path, "", 1));
    // Everything sent so far has been read once this last one is answered.
    SingleInstance::postRaise();
    for (int i = 0; i < 400 && manual->pending() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(raised, 0);
    manual->runPending();
    EXPECT_EQ(raised, 3);
  }
  // Stopped: the socket is gone and a sender fails quietly.
  EXPECT_FALSE(exists(rt + "/" + SingleInstance::raiseName()));
  EXPECT_FALSE(platform::sendRaise(rt + "/" + SingleInstance::raiseName(), SingleInstance::raiseName(), 0.2));
  MainQueue::install(nullptr);
}

// The command-line uninstall and an open app: the app holding the lock is
// asked to quit over its raise socket and the lock is taken once it has (and
// kept); an app that does not quit within the bound is named in the refusal,
// and nothing is taken. Where no lock can be made at all, no app holds one.
TEST(SingleInstanceTest, TheUninstallAsksTheOpenAppToQuitAndTakesTheLockOnceItHas) {
  ScratchHome home;
  const std::string rt = home.home() + "/rt";
  ::mkdir(rt.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  auto manual = std::make_shared<ManualExecutor>();
  MainQueue::install(manual);
  const std::string path = lockIn(home);

  // An open app: it quits (lets go of the lock) when asked.
  auto open = SingleInstance::acquire(path);
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Acquired>(open));
  int held = std::get<SingleInstance::Acquired>(open).fd;
  int raised = 0, quits = 0;
  {
    auto listener = SingleInstance::observeRaiseRequests([&] { ++raised; }, [&] {
      ++quits;
      if (held >= 0) ::close(held);
      held = -1;
    });
    ASSERT_TRUE(listener);
    std::vector<std::string> said;
    std::atomic<bool> done{false};
    std::expected<int, std::string> closed = -2;
    std::thread uninstall([&] {
      closed = SingleInstance::closeRunning(path, 120, [&](const std::string& line) { said.push_back(line); });
      done = true;
    });
    while (!done) {
      manual->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    uninstall.join();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_GE(*closed, 0);
    EXPECT_EQ(said, (std::vector<std::string>{"app          open (process " + std::to_string(::getpid()) +
                                                  "); asking it to quit first",
                                              "app          quit"}));
    EXPECT_GE(quits, 1);
    EXPECT_EQ(raised, 0);
    // Kept: an app started now finds it held.
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Held>(SingleInstance::acquire(path)));
    ::close(*closed);
  }

  // An app that does not quit: the refusal says so, and the lock stays its own.
  auto stubborn = SingleInstance::acquire(path);
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Acquired>(stubborn));
  std::vector<std::string> said;
  const auto refused = SingleInstance::closeRunning(path, 2, [&](const std::string& line) { said.push_back(line); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProductName::visible() +
                                 " is open and did not quit within 2 seconds, so nothing was removed. Quit it first "
                                 "(Quit in its tray menu or its window's menu), then run the uninstall again");
  EXPECT_EQ(said.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Held>(SingleInstance::acquire(path)));
  ::close(std::get<SingleInstance::Acquired>(stubborn).fd);

  // No folder for the lock: no app can hold it, and nothing is said.
  said.clear();
  const auto none = SingleInstance::closeRunning(home.home() + "/missing/shell.lock", 2,
                                                 [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, -1);
  EXPECT_TRUE(said.empty());
  MainQueue::install(nullptr);
}
