#include "registration/UnregisterMode.hpp"

#include "registration/FirstConnection.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "YorvOp.hpp"
#include "YorvRequest.hpp"

namespace shell {

int UnregisterMode::run(HelperClient& client, const std::function<void(const std::string&)>& standardOutput,
                        const std::function<void(const std::string&)>& standardError) {
  const std::string before = client.registrationStatusText();
  std::optional<pid_t> helperPID;
  auto probe = HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::status), 2.0));
  if (probe && probe->ok && probe->status) helperPID = probe->status->helperPID;
  const auto judgement = RegistrationOwnership::judgeBundle(FirstConnection::bundlePathOf(client), helperPID,
                                                            RegistrationOwnership::Intent::userInitiated, false);
  if (!judgement.decision.heal) {
    RegistrationOwnership::logRefusal(judgement, "--unregister");
    standardError(RegistrationOwnership::refusalNotice(judgement.bundlePath, judgement.decision) + "\n");
    return 3;
  }
  (void)HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::shutdown), 30.0));
  const auto error = client.unregister();
  standardOutput("registration: " + before + " -> " + client.registrationStatusText() + "\n");
  if (error) {
    standardError("unregister failed: " + *error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace shell
