// The first-run steps that come after library setup and before the library
// itself, in the order they are offered. The steps are registered by their
// owners at start-up; the main window asks for the next one on every render.
// Main queue only.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yorv {
struct YorvStatus;
}

namespace shell {

struct OnboardingFlow {
  struct Step {
    std::string id;
    std::function<bool(const yorv::YorvStatus&)> isSatisfied;
    std::function<void(const yorv::YorvStatus&)> show;
  };

  // The registered steps, empty when the shell starts.
  static std::vector<Step>& steps();
  // Removes every registered step with one of these ids, then appends them.
  static void replace(std::vector<Step> ours);
  // While the library is not ready: nothing. Otherwise the first step not
  // satisfied, or nothing.
  static std::optional<Step> nextStep(const yorv::YorvStatus& status);
};

}  // namespace shell
