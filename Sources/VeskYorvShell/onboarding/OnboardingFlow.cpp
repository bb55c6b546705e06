/*
 * Keeps the registered first-run steps in one list shared by the whole process and picks the first
 * unsatisfied one, so list order decides what is offered.
 */
#include "onboarding/OnboardingFlow.hpp"

#include "YorvStatus.hpp"

#include <algorithm>

namespace shell {

std::vector<OnboardingFlow::Step>& OnboardingFlow::steps() {
  static std::vector<Step> registered;
  return registered;
}

void OnboardingFlow::replace(std::vector<Step> ours) {
  auto& all = steps();
  std::erase_if(all, [&](const Step& step) {
    return std::any_of(ours.begin(), ours.end(), [&](const Step& mine) { return mine.id == step.id; });
  });
  // A step registered again moves to the end, behind the steps that stayed.
  for (auto& step : ours) all.push_back(std::move(step));
}

std::optional<OnboardingFlow::Step> OnboardingFlow::nextStep(const yorv::YorvStatus& status) {
  if (!status.libraryState.isReady()) return std::nullopt;
  for (const auto& step : steps())
    if (!step.isSatisfied(status)) return step;
  return std::nullopt;
}

}  // namespace shell
