// Why a check or a library action refused: what is wrong, what the user should
// do, and whether waiting can help. The failure value of every check; never
// thrown.
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace helper {

struct YorvRefusal {
  // What is wrong, naming the object concerned (a path, a connection, a role).
  std::string reason;
  // What the user should do: one or more whole sentences.
  std::string recovery;
  // The fault may clear by itself (the database is not answering yet).
  bool waitable = false;
  // A short page title and the next step under it, when the refusal has them.
  std::optional<std::string> headline;
  std::optional<std::string> step;

  static YorvRefusal plain(std::string reason, std::string recovery) {
    return {std::move(reason), std::move(recovery), false, std::nullopt, std::nullopt};
  }
  bool operator==(const YorvRefusal&) const = default;
};

}  // namespace helper
