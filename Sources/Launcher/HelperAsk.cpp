#include "HelperAsk.hpp"

#include "IpcTransport.hpp"
#include "PeerCredentials.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvPeer.hpp"

#include <chrono>
#include <cmath>
#include <optional>

namespace launcher {

Answer ask(const yorv::YorvRequest& request, const std::string& service, const std::string& bundleId,
           const std::string& helper, double timeoutSeconds) {
  // A helper running from this bundle's own helper file is the program the
  // pin names, with nothing to read. Only a helper running from another file
  // is compared by digest; the pin's digest is then kept by the file's
  // identity, so the check of the process that answers, and every later ask
  // while the helper is still opening, reads the bundle's helper no more.
  std::optional<std::string> unpinnable;
  auto checkHelper = [&](const platform::AuditToken& server) -> std::expected<void, std::string> {
    if (platform::runsFile(server, helper)) return {};
    auto pin = yorv::YorvPeer::make(helper, platform::rememberingCodeSigning());
    if (!pin) {
      unpinnable = pin.error();
      return std::unexpected(pin.error());
    }
    return platform::verdict(server, pin->requirement);
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string timedOut = "no reply within " + yorv::wholeSeconds(timeoutSeconds) + "s";
  auto path = platform::ipcSocketPath(service, bundleId);
  if (!path) return std::unexpected(path.error());
  auto client = platform::IpcClient::connect(*path, checkHelper, timeoutSeconds);
  if (!client) {
    if (unpinnable) {
      std::string s = "cannot verify the helper's signature \u2014 refusing to connect";
      if (!unpinnable->empty()) s += " (" + *unpinnable + ")";
      return std::unexpected(s);
    }
    if (client.error().kind == platform::IpcFailure::Kind::timedOut) return std::unexpected(timedOut);
    return std::unexpected(client.error().message);
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto reply = (*client)->call(yorv::YorvCoder::encode(request), std::max(0.0, timeoutSeconds - spent));
  if (!reply) {
    if (reply.error().kind == platform::IpcFailure::Kind::timedOut) return std::unexpected(timedOut);
    return std::unexpected(reply.error().message);
  }
  auto response = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
  if (!response) return std::unexpected("unparseable reply");
  return *response;
}

}  // namespace launcher
