// What a conditional notification post reports to its caller.
#pragma once
#include <string_view>

namespace shell {

// `noService`: no notification service answered, so nothing could refuse.
enum class YorvDeliveryOutcome { delivered, notDetermined, notAuthorized, requestFailed, noService };

// The case name as log lines write it ("notDetermined"); `noService` in
// words, since that is what a reader of the log needs to know.
std::string_view caseName(YorvDeliveryOutcome outcome);

}  // namespace shell
