/*
 * Judges whether a status answer belongs to a normal start. The first overload turns away failed
 * or empty replies and works out the build match; the second tests the phase, then the recovery
 * page's own rules in order.
 */
#include "recovery/SplashHold.hpp"

#include "product/ShellBuild.hpp"
#include "recovery/RecoveryPage.hpp"

#include "YorvResponse.hpp"

namespace shell {

bool SplashHold::isNormalStart(const std::expected<yorv::YorvResponse, std::string>& result) {
  if (!result || !result->ok || !result->status) return false;
  const auto& status = *result->status;
  const std::string own = ShellBuild::number();
  const bool buildMatches = status.helperBuild == "unknown" || own == "unknown" || status.helperBuild == own;
  return isNormalStart(status, buildMatches);
}

bool SplashHold::isNormalStart(const yorv::YorvStatus& status, bool buildMatches) {
  using yorv::YorvPhase;
  if (!buildMatches) return false;
  if (status.phase != YorvPhase::idle && status.phase != YorvPhase::starting && status.phase != YorvPhase::ready)
    return false;
  if (RecoveryPage::showsTrouble(status)) return false;
  if (RecoveryPage::pageCanShow(status)) return true;
  const auto broken = RecoveryPage::brokenService(status);
  if (RecoveryPage::isNeutralWait(status, broken)) return true;
  // With no page to show, no neutral wait and no broken service, nothing accounts for the delay; a
  // broken service passes only while its lane is starting.
  if (!broken) return false;
  return broken->lane.health == yorv::YorvHealth::starting;
}

}  // namespace shell
