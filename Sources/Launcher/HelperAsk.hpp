// One request to the helper of the launcher's own bundle, over a connection
// that proves the helper (this user, the pinned executable) before a byte is
// sent, and is closed again after the reply.
#pragma once
#include "LauncherCore.hpp"

namespace launcher {

// `service` is the helper's service name ("<bundle id>.helper"), `helper` the
// executable to pin, `bundleId` the bundle's identifier (it names the private
// folder the socket may live in).
Answer ask(const yorv::YorvRequest& request, const std::string& service, const std::string& bundleId,
           const std::string& helper, double timeoutSeconds);

}  // namespace launcher
