// Test scaffolding: the shared scratch home, made the shell's app home.
#pragma once
#include "TestScratch.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace shelltest {

using testsupport::exists;
using testsupport::modeOf;
using testsupport::readFile;

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A fresh home under /tmp (HOME set, XDG variables cleared) whose
// "<home>/.local/share/<bundle id>" (not created) is the shell's app home.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::string& home() const { return scratch_.home(); }
  const std::string& appHome() const { return scratch_.appHome(); }

 private:
  testsupport::ScratchUserHome scratch_;
};

}  // namespace shelltest
