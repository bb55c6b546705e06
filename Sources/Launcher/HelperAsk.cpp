#include "HelperAsk.hpp"

#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvPeer.hpp"

#include <chrono>
#include <cmath>

namespace launcher {

Answer ask(const yorv::YorvRequest& request, const std::string& service, const std::string& bundleId,
           const std::string& helper, double timeoutSeconds) {
  // The helper is read through once per start: its pin's digest serves the
  // check of the process that answers, which runs that same file, and every
  // later ask while the helper is still opening.
  auto pin = yorv::YorvPeer::make(helper, platform::rememberingCodeSigning());
  if (!pin) {
    std::string s = "cannot verify the helper's signature \u2014 refusing to connect";
    if (!pin.error().empty()) s += " (" + pin.error() + ")";
    return std::unexpected(s);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string timedOut = "no reply within " + yorv::wholeSeconds(timeoutSeconds) + "s";
  auto path = platform::ipcSocketPath(service, bundleId);
  if (!path) return std::unexpected(path.error());
  auto client = platform::IpcClient::connect(*path, pin->requirement, timeoutSeconds);
  if (!client) {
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
