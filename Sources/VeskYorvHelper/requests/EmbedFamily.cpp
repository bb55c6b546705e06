/*
 * Passes one request's embed fields to EmbedOperations and turns the result into an Outcome. A
 * refusal is logged and returned at once. A report may still gain a note after a failed web
 * restart, so it is moved into the reply only at the end.
 */
#include "requests/EmbedFamily.hpp"

#include "core/Log.hpp"
#include "runtime/Runtime.hpp"

namespace helper {

Outcome EmbedFamily::perform(yorv::YorvOp op, const Call& call) {
  const std::string name(yorv::rawValue(op));
  const auto& request = call.request;
  auto result = operations_.perform(op, request.embedEstimate, request.embedToken, call.connection,
                                    request.embedMonthlyCapUSD, EmbedEstimateRegistry::shared());
  if (!result) {
    log(name + " refused: " + logValue(result.error()));
    return Outcome::failed(result.error());
  }
  yorv::YorvEmbedReport report = std::move(*result);
  if (op != yorv::YorvOp::embedStatus) log(name + ": consent=" + logValue(report.consentState));
  if (op == yorv::YorvOp::embedConfirm && runtime_.webHoldsConfig()) {
    // The web process reads the consent key only when it starts.
    if (auto restarted = runtime_.republishRegistry("provider key embed.confirm"); !restarted) {
      log("embed.confirm: web restart failed: " + logValue(restarted.error()));
      // The confirmation has already succeeded, so a failed restart does not turn it into a
      // failure. The advice follows a note that is already there, after a space, or becomes the
      // note.
      report.actionNote = report.actionNote ? *report.actionNote + " " + restartAdvice : std::string(restartAdvice);
    }
  }
  yorv::YorvResponse reply{true};
  reply.embed = std::move(report);
  return Outcome::success(std::move(reply));
}

}  // namespace helper
