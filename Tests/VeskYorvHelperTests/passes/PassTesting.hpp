// A scratch app home with the stand-in payload for the side-pass and topics
// tests, and waiting for a child to end without collecting it.
#pragma once
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "support/Scratch.hpp"
#include "support/StagedPayload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace passtesting {

class PassTest : public ::testing::Test {
 protected:
  testsupport::ScratchHome scratch;
  testsupport::StagedPayload payload;

  void SetUp() override { ASSERT_TRUE(helper::AppHome::prepare()); }

  std::string home() const { return scratch.appHome(); }
  helper::ChildEnvironment environment() const { return helper::childEnvironment(std::nullopt, home()); }
  std::function<helper::ChildEnvironment()> environmentMaker() const {
    return [this] { return environment(); };
  }
  void steer(const std::string& json) const { testsupport::StagedPayload::steer(home(), json); }
  std::string helperLog() const { return testsupport::readFile(home() + "/logs/helper.log"); }
  int count(const std::string& text, const std::string& needle) const {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }

  // Waits until the child has ended, leaving it for the pass to collect.
  static void waitEnded(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  // Waits until a file holds text (the child has started its work).
  static bool waitForText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (testsupport::readFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace passtesting
