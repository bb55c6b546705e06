// The splash stays up a moment on a normal start instead of flashing it: the
// main window keeps when the animated splash was shown, and asks of each
// status answer whether the start is going as it should.
#pragma once
#include <expected>
#include <optional>
#include <string>

namespace yorv {
struct YorvResponse;
struct YorvStatus;
}  // namespace yorv

namespace shell {

struct SplashHold {
  // Uptime seconds at which the animated splash was shown.
  std::optional<double> paintedAt;

  // Whether a status answer shows a start going as it should: a reply with a
  // status, from a helper of this build, on its way to the library page.
  static bool isNormalStart(const std::expected<yorv::YorvResponse, std::string>& result);
  static bool isNormalStart(const yorv::YorvStatus& status, bool buildMatches);

  bool operator==(const SplashHold&) const = default;
};

}  // namespace shell
