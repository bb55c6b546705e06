// The one step a page offers when the helper answers but refuses to report
// its state, chosen from the words of its refusal.
#pragma once
#include <string>
#include <vector>

namespace shell {

struct HelperRefusalAdvice {
  // Always one step: finish an update, a read-only library, or quit and
  // reopen.
  static std::vector<std::string> steps(const std::string& reason);
};

}  // namespace shell
