// What a conditional notification post reports to its caller.
#pragma once
#include <string_view>

namespace shell {

enum class YorvDeliveryOutcome { delivered, notDetermined, notAuthorized, requestFailed };

// The case name as log lines write it ("notDetermined").
std::string_view caseName(YorvDeliveryOutcome outcome);

}  // namespace shell
