/*
 * Sends library requests to the helper through the callable it was built with and turns the
 * replies into results the shell can show. The status, probe and attach requests share ask, which
 * words the failures, so their callers supply only the text of a success. Progress and retry go
 * through state, which returns a library state and leaves the kept report alone. The lock covers
 * just that report and is not held while a request is out, so a reader of current does not wait
 * for the helper.
 */
#include "onboarding/LibrarySetupModel.hpp"

#include "log/AppLog.hpp"
#include "product/ProductName.hpp"

namespace shell {

using yorv::YorvLibraryReport;
using yorv::YorvRequest;

LibrarySetupModel::LibrarySetupModel(Send send) : send_(std::move(send)) {}

std::optional<YorvLibraryReport> LibrarySetupModel::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

// The report is copied out under the lock, so the lock is free again before success runs.
ActionResult LibrarySetupModel::ask(const YorvRequest& request,
                                    const std::function<ActionResult(const YorvLibraryReport&)>& success) {
  auto reply = send_(request);
  if (!reply) {
    AppLog::write("library: the helper did not answer: " + reply.error());
    return {ActionResult::Kind::failure, "Ombrel Viraro is not responding",
            "Quit and reopen " + ProductName::visible() + "."};
  }
  std::optional<YorvLibraryReport> report;
  {
    std::lock_guard guard(lock_);
    // A reply without a report leaves the last one in place, so the recovery step below may come
    // from an earlier reply.
    if (reply->library) current_ = reply->library;
    report = current_;
  }
  // An ok reply that carries no report counts as a failure, because success needs one to describe.
  if (reply->ok && reply->library) return success(*reply->library);
  // The helper's own sentences, in this system's words.
  return {ActionResult::Kind::failure, reply->error.value_or("The helper refused"),
          report && report->recovery ? *report->recovery : std::string("No recovery step was given.")};
}

ActionResult LibrarySetupModel::refresh() {
  return ask(YorvRequest(yorv::YorvOp::libraryStatus), [](const YorvLibraryReport& report) -> ActionResult {
    using K = ActionResult::Kind;
    // The order matters: an existing installation is reported as attached before recorded is
    // looked at, and a detected one is offered only when nothing is recorded.
    if (report.mode == yorv::YorvLibraryMode::existing)
      return {K::ok, "Attached to an existing installation", describe(report)};
    if (report.recorded)
      return {K::warning, "This app is on its own managed library",
              "This app built that library itself and runs the application on it. Point it at an installation you "
              "already have only if you want to read that one instead."};
    if (report.detected)
      return {K::warning, "No library has been chosen yet", "One installation was found. Check every field, then use it."};
    return {K::warning, "No library has been chosen yet", "Nothing was found at the usual place. Fill the fields in below."};
  });
}

ActionResult LibrarySetupModel::check(const yorv::YorvLibraryProposal& proposal,
                                            const std::optional<std::string>& password) {
  // The wording ignores the report, but ask has already kept it for current.
  return ask(YorvRequest(yorv::YorvOp::libraryProbe, password, proposal), [](const YorvLibraryReport&) {
    return ActionResult{ActionResult::Kind::ok, "This library can be opened",
                              "The corpus is there, the database answered, and its schema is new enough. Nothing has "
                              "been saved yet."};
  });
}

ActionResult LibrarySetupModel::use(const yorv::YorvLibraryProposal& proposal,
                                          const std::optional<std::string>& password) {
  return ask(YorvRequest(yorv::YorvOp::libraryAttach, password, proposal), [](const YorvLibraryReport& report) {
    return ActionResult{ActionResult::Kind::ok, "Opened", describe(report)};
  });
}

// No answer and no state both become an unknown state holding the reason, so callers need no error
// path of their own.
yorv::YorvLibraryState LibrarySetupModel::state(yorv::YorvOp op, bool statusFallback) {
  auto reply = send_(YorvRequest(op));
  if (!reply) return yorv::YorvLibraryState::unknown("the helper did not answer: " + reply.error());
  if (reply->libraryState) return *reply->libraryState;
  if (statusFallback && reply->status) return reply->status->libraryState;
  return yorv::YorvLibraryState::unknown(reply->error.value_or("the helper reported no library state"));
}

// Progress also accepts the state inside a general status reply; retry passes false and takes only
// the reply's own library state.
yorv::YorvLibraryState LibrarySetupModel::progress() { return state(yorv::YorvOp::libraryProgress, true); }

yorv::YorvLibraryState LibrarySetupModel::retry() { return state(yorv::YorvOp::libraryRetry, false); }

std::string LibrarySetupModel::describe(const YorvLibraryReport& report) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  };
  if (report.corpusRoot) add(*report.corpusRoot);
  if (report.postgres) add(report.postgres->describedForLog());
  // Some protection line is added whatever the value, so the text is never just a full stop, even
  // with no folder and no database.
  if (report.protection == YorvLibraryReport::privilege) add("writes blocked by the checked database role");
  else if (report.protection == YorvLibraryReport::unverified) add("database role configured; privilege check pending");
  else add("writes blocked by app policy");
  return out + ".";
}

}  // namespace shell
