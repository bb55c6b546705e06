/*
 * Gives log lines the text for a delivery outcome; a value outside the enum leaves the switch and
 * reads as "requestFailed".
 */
#include "YorvDeliveryOutcome.hpp"

namespace shell {

std::string_view caseName(YorvDeliveryOutcome outcome) {
  switch (outcome) {
    case YorvDeliveryOutcome::delivered: return "delivered";
    case YorvDeliveryOutcome::notDetermined: return "notDetermined";
    case YorvDeliveryOutcome::notAuthorized: return "notAuthorized";
    case YorvDeliveryOutcome::requestFailed: return "requestFailed";
    case YorvDeliveryOutcome::noService: return "no notification service answered";
  }
  return "requestFailed";
}

}  // namespace shell
