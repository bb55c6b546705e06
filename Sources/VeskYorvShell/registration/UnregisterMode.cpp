/*
 * Removes the helper's registration on request and reports the outcome through the two output
 * callbacks and the exit code. The ownership judgement comes before any change, so a refusal
 * leaves both helper and registration alone. After that the helper is asked to shut down, the item
 * is unregistered, and unit files are removed by hand if no service manager answers.
 */
#include "registration/UnregisterMode.hpp"

#include "product/ShownWords.hpp"
#include "registration/BackgroundItemService.hpp"
#include "registration/FirstConnection.hpp"
#include "registration/HelperUnits.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "YorvOp.hpp"
#include "YorvRequest.hpp"

namespace shell {

int UnregisterMode::run(HelperClient& client, const std::function<void(const std::string&)>& standardOutput,
                        const std::function<void(const std::string&)>& standardError) {
  // Taken before anything changes, since the report prints it beside the status read afterwards.
  const std::string before = client.registrationStatusText();
  std::optional<pid_t> helperPID;
  auto probe = HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::status), 2.0));
  // Without a good reply that carries a status, the pid stays empty and the judgement has to rest
  // on other evidence.
  if (probe && probe->ok && probe->status) helperPID = probe->status->helperPID;
  const auto judgement = RegistrationOwnership::judgeBundle(FirstConnection::bundlePathOf(client), helperPID,
                                                            RegistrationOwnership::Intent::userInitiated, false);
  if (!judgement.decision.heal) {
    RegistrationOwnership::logRefusal(judgement, "--unregister");
    standardError(RegistrationOwnership::refusalNotice(judgement.bundlePath, judgement.decision) + "\n");
    return 3;
  }
  (void)HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::shutdown), 30.0));
  // Runs whatever the shutdown request returned, so a silent helper does not block unregistering.
  auto error = client.unregister();
  standardOutput("registration: " + ShownWords::status(before) + " -> " +
                 ShownWords::status(client.registrationStatusText()) + "\n");
  // With no user service manager to disable them, the units this copy wrote
  // go by hand; that is the whole of unregistering here.
  if (error && (!client.items() || !client.items()->status().managerAnswered)) {
    auto removed = HelperUnits::removeUnmanaged(client.target().service, client.target().helperExecutable);
    if (!removed) {
      standardError("unregister failed: no user service manager answers, and " + removed.error() + "\n");
      return 1;
    }
    for (const auto& path : *removed) standardOutput("registration: no user service manager answers; removed " + path + "\n");
    // Removal by hand counts as success, so the error is dropped and the run ends with 0.
    error.reset();
  }
  if (error) {
    standardError("unregister failed: " + *error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace shell
