/*
 * Binds a raise listener to a scratch path and drives it with sendRaise from the test body, while
 * the two callbacks record calls and lines under one mutex and wake the waits through one
 * condition variable.
 */
#include "RaiseSocket.hpp"

#include "TestScratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// A raise whose handler throws (no memory, say) costs that one raise, with
// a line, never the listener: the next five raises are each heard.
TEST(RaiseSocket, AListenerWhoseHandlerThrowsOnceHearsTheNextRaises) {
  testsupport::ScratchDir scratch;
  const std::string path = scratch / "raise";
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::vector<std::string> lines;
  auto listener = platform::RaiseListener::bind(
      path, "raise-me",
      [&] {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
        // The count goes up before the throw, so the failed raise is call 1 and five more make 6.
        if (calls == 1) throw std::bad_alloc();
      },
      [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        changed.notify_all();
      });
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(platform::sendRaise(path, "raise-me", 5));
  {
    // Holds back the next raises until the failure has been reported; the scope then frees the
    // mutex, which both callbacks need.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !lines.empty(); }));
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(platform::sendRaise(path, "raise-me", 5));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 6; }))
        << calls - 1 << " of the next 5 heard";
  }
  // The listener goes first because the checks below read lines without the mutex.
  listener->reset();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "the raise socket: cannot take a connection: std::bad_alloc; trying again now and then until it "
                      "can");
  for (const auto& line : lines)
    EXPECT_EQ(line.find("no longer watched"), std::string::npos) << line;
}
