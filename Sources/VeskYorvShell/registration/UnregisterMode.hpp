// "--unregister": stops the helper and removes its registration, when this
// copy may change it.
#pragma once
#include "helperclient/HelperClient.hpp"

#include <functional>
#include <string>

namespace shell {

struct UnregisterMode {
  // 0 done, 1 the unregister failed, 3 refused by the ownership rules.
  static int run(HelperClient& client, const std::function<void(const std::string&)>& standardOutput,
                 const std::function<void(const std::string&)>& standardError);
};

}  // namespace shell
