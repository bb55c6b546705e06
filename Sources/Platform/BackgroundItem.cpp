#include "BackgroundItem.hpp"

namespace platform {

std::int64_t backgroundItemStatus(std::optional<std::string_view> unitFileState) {
  if (!unitFileState) return 3;
  const std::string_view s = *unitFileState;
  if (s == "enabled" || s == "enabled-runtime") return 1;
  if (s == "disabled" || s == "masked" || s == "masked-runtime") return 0;
  return -1;
}

}  // namespace platform
