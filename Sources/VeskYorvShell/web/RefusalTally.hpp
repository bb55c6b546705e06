// Refusals of one kind while one page is loaded: the first is logged at
// once, the rest are only counted and reported in one line when the page
// goes, so a page that repeats a refused request cannot fill the log.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace shell {

class RefusalTally {
 public:
  // The line to log for this refusal: `line` for the first one of the page,
  // nothing for the ones after it.
  std::optional<std::string> refuse(const std::string& line);
  // The page went: "<n> more <what> on that page" when more than the first
  // was refused, nothing otherwise; the count starts again.
  std::optional<std::string> close(const std::string& what);

  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

}  // namespace shell
