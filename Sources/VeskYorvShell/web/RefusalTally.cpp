/*
 * Keeps one running count that refuse raises and close reads and resets.
 */
#include "web/RefusalTally.hpp"

namespace shell {

std::optional<std::string> RefusalTally::refuse(const std::string& line) {
  if (count_++ > 0) return std::nullopt;
  return line;
}

std::optional<std::string> RefusalTally::close(const std::string& what) {
  // The first was logged already: five refusals give 4 more.
  const std::uint64_t more = count_ > 0 ? count_ - 1 : 0;
  count_ = 0;
  if (more == 0) return std::nullopt;
  return std::to_string(more) + " more " + what + " on that page";
}

}  // namespace shell
