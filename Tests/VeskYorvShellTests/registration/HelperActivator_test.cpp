#include "registration/HelperActivator.hpp"
#include "support/FakeHelper.hpp"

#include "YorvOp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace shell;
using shelltest::FakeHelper;

namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Asks `ask` until it holds, for at most 30 s: the shell's own steps (a
// process seen ended, a socket taken) have no event a test can wait on.
template <class Ask>
bool within30s(Ask ask) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ask()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// A helper that answers when the shell starts (the last shell's, asked to
// stop a moment before) is left running and followed: once it ends, the shell
// takes the socket with one line in the log and the next connection starts a
// helper of its own, so the window never rests on a socket no one serves.
TEST(HelperActivatorTest, AHelperThatAnsweredAtStartIsFollowedAndReplacedOnceItEnds) {
  FakeHelper fake(R"([{"exit": true}])");
  const pid_t previous = fake.pid();
  HelperActivator activator(fake.target());
  ASSERT_EQ(activator.start(), std::nullopt);
  EXPECT_EQ(activator.helper(), 0) << "a helper was started beside one that answers";
  EXPECT_EQ(count(fake.logText(), "leaving it running"), 1u);

  // The helper that answered ends (as one asked to stop does).
  HelperClient client(HelperClient::noManager, fake.target());
  EXPECT_FALSE(client.transport(yorv::YorvRequest(yorv::YorvOp::ping), 30).has_value());
  fake.setScript(R"([{"phase": "ready"}])");
  ASSERT_TRUE(within30s([&] { return count(fake.logText(), "when this shell started has gone") == 1; }))
      << fake.logText();

  // The next request finds a helper, started by this shell on its socket.
  HelperResult reply = std::unexpected(std::string("not asked"));
  ASSERT_TRUE(within30s([&] {
    reply = client.transport(yorv::YorvRequest(yorv::YorvOp::status), 30);
    return reply.has_value();
  })) << reply.error();
  ASSERT_TRUE(reply->status);
  EXPECT_NE(activator.helper(), 0);
  EXPECT_EQ(reply->status->helperPID, activator.helper());
  EXPECT_NE(reply->status->helperPID, previous);
  const std::string log = fake.logText();
  EXPECT_EQ(count(log, "the helper (pid " + std::to_string(previous) + ") that answered when this shell started has gone"),
            1u)
      << log;
  EXPECT_EQ(count(log, "started the helper (pid"), 1u) << log;

  // The helper this shell started is ended (its script) and collected.
  fake.setScript(R"([{"exit": true}])");
  const pid_t started = activator.helper();
  EXPECT_FALSE(client.transport(yorv::YorvRequest(yorv::YorvOp::ping), 30).has_value());
  EXPECT_TRUE(within30s([&] {
    return count(fake.logText(), "the helper (pid " + std::to_string(started) + ") ended") == 1;
  })) << fake.logText();
}
