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

  // ---------------------------------------------------------------- publishing
  // Replaces (or, with `replacing` false, creates) one file crash-safely: a
  // new 0600 file beside it, written, synced and renamed over it, then the
  // folder synced. A reader sees the old or the new content, never a mix.
  static YorvResult<> publish(std::string_view bytes, const std::string& target, bool replacing);

  // The whole file, or nothing when it is missing, unreadable, a symbolic
  // link, not a regular file, or larger than the smaller of `limit` and 1 MiB.
  static constexpr std::size_t boundedReadCeiling = 1048576;
  static std::optional<std::string> boundedRead(const std::string& path, std::size_t limit);

  // Makes the entries of a folder durable.
  static YorvResult<> fsyncDirectory(const std::string& directory);
};

}  // namespace helper
