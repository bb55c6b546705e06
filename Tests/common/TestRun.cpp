/*
 * Runs the GoogleTest suites, then walks the results that the UnitTest singleton still holds to
 * report the skips. That walk must follow RUN_ALL_TESTS, which fills in those results.
 */
#include "TestRun.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testsupport {

namespace {

// The messages GTEST_SKIP gave, on one line.
std::string skipReason(const testing::TestResult& result) {
  std::string why;
  // One test can hold several skip parts: "a\nb" and an empty message give "a b; no reason given".
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string message = part.message();
    for (char& c : message)
      if (c == '\n') c = ' ';
    if (!why.empty()) why += "; ";
    why += message.empty() ? "no reason given" : message;
  }
  return why.empty() ? "no reason given" : why;
}

}  // namespace

int runAllTests() {
  const int failed = RUN_ALL_TESTS();
  const auto& unit = *testing::UnitTest::GetInstance();
  int skipped = 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      // A test that a filter left out has should_run() false and doesn't count as skipped.
      if (!info.should_run() || !info.result()->Skipped()) continue;
      ++skipped;
      std::printf("skipped: %s.%s: %s\n", suite.name(), info.name(), skipReason(*info.result()).c_str());
    }
  }
  std::fflush(stdout);
  // A failure outranks skips, though the skip lines are still printed.
  if (failed != 0) return failed;
  return skipped > 0 ? skippedExitCode : 0;
}

}  // namespace testsupport
