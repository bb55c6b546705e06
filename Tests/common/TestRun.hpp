#pragma once

namespace testsupport {

// What a test program exits with when every test it ran passed but some
// skipped: CTest reports such a run as skipped (SKIP_RETURN_CODE in
// cmake/YorvSuites.cmake), never as passed.
constexpr int skippedExitCode = 77;

// Runs the tests (InitGoogleTest has run), then prints one line for each
// skipped test, "skipped: <suite>.<test>: <why>", which scripts/test repeats
// in its log. The exit code: a failure's, else skippedExitCode when a test
// skipped, else 0.
int runAllTests();

}  // namespace testsupport
