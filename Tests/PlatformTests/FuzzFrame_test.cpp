// The socket fuzz target, run over its seed corpus the way libFuzzer runs it:
// with an interval timer whose SIGALRM interrupts the target's waits. An
// interrupted wait is no stalled server, so every input must come back.
#include "support/ChildRun.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/time.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(YORV_SOURCE_DIR) + "/Tests/fuzz/corpus/frame")) {
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

void feed(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(FuzzFrame, AnAlarmInterruptingItsWaitsIsNotAStall) {
  if (!testsupport::isChildRun()) {
    // The target aborts on what it takes for a stall, so it runs in a child.
    auto run = testsupport::runCurrentTestInChild({}, {});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  const auto inputs = seeds();
  ASSERT_FALSE(inputs.empty());
  // The listener's threads start with the alarm blocked, so only this
  // thread's waits take it, as the fuzzing thread's do under libFuzzer.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);
  feed(std::string());
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};  // no SA_RESTART: poll() ends with EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, nullptr), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);
  itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  for (int round = 0; round < 200; ++round)
    for (const auto& input : inputs) feed(input);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace
