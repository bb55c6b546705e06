// The app home: the one folder under which every helper file lives, its
// layout, the crash-safe writer and bounded reader of its files, and the
// payload root inside the application bundle.
#pragma once
#include "core/YorvError.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct AppHome {
  // ---------------------------------------------------------------- the root
  // "${XDG_DATA_HOME:-~/.local/share}/<bundle id>", without a trailing
  // separator. Test and harness builds use VESK_YORV_APP_HOME when it holds
  // an absolute path. The sentence says why no app home can be used.
  static std::expected<std::string, std::string> resolveRootUnchecked();
  // Computed once per process.
  static std::expected<std::string, std::string> resolved();
  // The root; when it cannot be used, writes "app home refused: <reason>" to
  // standard error and ends the process with status 78.
  static std::string root();
  // Tests point the process at a scratch app home (nothing restores the
  // resolved one).
  static void useRootForTesting(std::optional<std::string> root);
};

}  // namespace helper
