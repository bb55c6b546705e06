// Scratch folders and small file helpers for the PostgreSQL tests, on top of
// the shared test support.
#pragma once
#include "TestScratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pgtest {

class ScratchDir : public testsupport::ScratchDir {
 public:
  std::string operator/(const std::string& name) const { return path() + "/" + name; }
};

using testsupport::writeFile;

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void makeDir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << "mkdir " << path;
  ::chmod(path.c_str(), mode);
}

}  // namespace pgtest
