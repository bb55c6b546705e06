// The test programs' main, unless a program brings its own (which then calls
// runAllTests too).
#include "TestRun.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return testsupport::runAllTests();
}
