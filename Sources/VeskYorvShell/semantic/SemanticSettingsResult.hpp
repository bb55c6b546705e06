// What every semantic indexing operation answers: a kind that colours it, a
// short headline and whole sentences of detail.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct SemanticSettingsResult {
  enum class Kind { ok, warning, failure, working };
  Kind kind = Kind::ok;
  std::string headline;  // no final full stop
  std::string detail;
  bool operator==(const SemanticSettingsResult&) const = default;

  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kindFromRaw(std::string_view raw);
};

}  // namespace shell
