/*
 * Turns messages from the sources page into typed requests, and results plus model state into the
 * JSON that the page draws. Decoding is strict, so code that receives a Request can rely on its
 * shape: a save names at least one root, and a discover carries no choices. The two onboarding
 * steps share one persistent mark: the sources step may set it to pending, and the finishing step
 * stays open while it reads pending. The approval strings in YorvStatus decide both whether the
 * sources step is done and which sentence explains a renewed question.
 */
#include "onboarding/SourcesStep.hpp"

#include "onboarding/FinishSetup.hpp"
#include "onboarding/OnboardingFlow.hpp"

#include "YorvStatus.hpp"

#include <nlohmann/json.hpp>

namespace shell {

using nlohmann::json;

std::optional<SourcesStep::Action> SourcesStep::actionFromRaw(std::string_view raw) {
  if (raw == "discover") return Action::discover;
  if (raw == "save") return Action::save;
  return std::nullopt;
}

// All or nothing: one malformed entry refuses the whole message, so a partly read choice never
// reaches a save. Keys not looked up here are ignored.
std::optional<SourcesStep::Request> SourcesStep::decode(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("id");
  auto action = body.find("action");
  if (id == body.end() || !id->is_number_integer() || action == body.end() || !action->is_string()) return std::nullopt;
  auto named = actionFromRaw(action->get<std::string>());
  if (!named) return std::nullopt;
  // A non-negative JSON integer may be held as unsigned, and 9223372036854775808 would turn
  // negative in the int64 below. Negative ids pass through.
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  Request request{id->get<std::int64_t>(), *named};

  if (auto roots = body.find("roots"); roots != body.end()) {
    if (!roots->is_array()) return std::nullopt;
    for (const auto& entry : *roots) {
      if (!entry.is_object()) return std::nullopt;
      auto path = entry.find("path");
      auto enabled = entry.find("enabled");
      if (path == entry.end() || !path->is_string() || path->get<std::string>().empty() || enabled == entry.end() ||
          !enabled->is_boolean())
        return std::nullopt;
      // A path listed twice keeps its last value.
      request.rootsEnabled[path->get<std::string>()] = enabled->get<bool>();
    }
  }
  if (auto excluded = body.find("excluded"); excluded != body.end()) {
    if (!excluded->is_array()) return std::nullopt;
    for (const auto& dir : *excluded) {
      if (!dir.is_string() || dir.get<std::string>().empty()) return std::nullopt;
      // Exclusions are a flat set of dirs with no root attached, and repeats collapse.
      request.excluded.insert(dir.get<std::string>());
    }
  }
  // The test is on content, not on the presence of keys: a discover with "roots":[] passes, while
  // a save with "roots":[] is refused. A save may leave "excluded" out.
  if (*named == Action::save) {
    if (request.rootsEnabled.empty()) return std::nullopt;
  } else if (!request.rootsEnabled.empty() || !request.excluded.empty()) {
    return std::nullopt;
  }
  return request;
}

// The page's own save() shows the same words when it has no roots, and they name its "Look again"
// button, so the texts have to change together.
ActionResult SourcesStep::nothingToSave() {
  return {ActionResult::Kind::failure, "Nothing to save yet", "The list of sources has not been read. Press Look again."};
}

// "roots" is sent only when the model holds a report. Without it the page forgets what it had
// drawn, and "canSave" being false keeps Continue disabled.
json SourcesStep::reply(std::int64_t id, const ActionResult& result, const SourcesModel& model, bool saved) {
  json out{{"id", id},
           {"kind", ActionResult::rawValue(result.kind)},
           {"headline", result.headline},
           {"detail", result.detail},
           {"saved", saved},
           {"copy",
            {{"names", yorv::YorvSourcesCopy::namesProvenance},
             {"system", yorv::YorvSourcesCopy::systemBoundary},
             {"takesEffect", yorv::YorvSourcesCopy::takesEffect}}},
           {"canSave", model.report().has_value()}};
  if (model.conflicted()) out["conflicted"] = true;
  if (const auto& report = model.report()) {
    out["approvalState"] = report->approvalState;
    out["answered"] = report->isAnswered();
    std::set<std::string> excluded(report->excludedProjects.begin(), report->excludedProjects.end());
    json roots = json::array();
    for (const auto& root : report->roots) {
      json projects = json::array();
      // Projects past the cap are not sent; "hidden" below carries their number, so projectCap + 3
      // projects give 3.
      for (std::size_t i = 0; i < root.projects.size() && i < SourcesModel::projectCap; ++i) {
        const auto& p = root.projects[i];
        json project{{"dir", p.dir},           {"label", p.label()},       {"provenance", p.provenance()},
                     {"verified", p.nameVerified}, {"sessions", p.sessions}, {"readable", p.readable},
                     {"partial", p.partial},   {"excluded", excluded.contains(p.dir)}};
        if (p.error) project["error"] = {{"code", p.error->code}, {"message", p.error->message}};
        projects.push_back(project);
      }
      // Until the report records choices, "enabled" shows the default for the root's kind instead
      // of root.enabled. The size is compared before subtracting because an unsigned difference
      // would wrap for a root below the cap.
      json object{{"kind", std::string(yorv::rawValue(root.kind))},
                  {"title", std::string(yorv::title(root.kind))},
                  {"blurb", std::string(yorv::blurb(root.kind))},
                  {"path", root.path},
                  {"state", std::string(yorv::rawValue(root.state()))},
                  {"detail", root.detail()},
                  {"fileCount", root.fileCount},
                  {"enabled", report->recordsChoices() ? root.enabled : yorv::defaultEnabled(root.kind)},
                  {"canEnable", root.exists},
                  {"partial", root.partial},
                  {"hidden", root.projects.size() > SourcesModel::projectCap
                                 ? static_cast<std::int64_t>(root.projects.size() - SourcesModel::projectCap)
                                 : 0},
                  {"projects", projects}};
      if (root.error)
        object["error"] = {{"code", root.error->code}, {"errno", root.error->errorNumber}, {"message", root.error->message}};
      roots.push_back(object);
    }
    out["roots"] = roots;
  }
  if (const auto& lane = model.ingest()) {
    // Stays 0 when nothing is recorded. The count comes from the recorded choices, not from the
    // report drawn above.
    std::int64_t n = 0;
    if (const auto& recorded = model.recorded())
      for (const auto& root : recorded->roots) n += root.enabled ? 1 : 0;
    out["ingest"] = {{"summary", SourcesModel::describe(*lane, n)}};
  }
  return out;
}

// The lambdas keep their own copies of the callbacks, and appHome is asked again at each use, so a
// later change of home is followed.
void SourcesStep::registerSteps(std::function<std::string()> appHome, std::function<void()> show,
                                std::function<void()> finish) {
  OnboardingFlow::Step sources{
      "sources",
      [](const yorv::YorvStatus& status) { return status.sourcesApproval == std::optional<std::string>("ok"); },
      [appHome, show](const yorv::YorvStatus& status) {
        // Only an absent approval with no mark yet starts a pending setup; an existing mark is
        // left as it is. The mark is written before the page is shown.
        const std::string home = appHome();
        if (status.sourcesApproval == std::optional<std::string>("absent") && !FinishSetup::read(home))
          FinishSetup::write(FinishSetup::Mark::pending, home);
        show();
      }};
  // Counts as done when setup was left in this run, which also skips the file read, or when the
  // mark is anything but pending, including no mark at all.
  OnboardingFlow::Step finishing{
      "finish-setup",
      [appHome](const yorv::YorvStatus&) {
        return FinishSetup::leftThisRun.load() || FinishSetup::read(appHome()) != FinishSetup::Mark::pending;
      },
      [finish](const yorv::YorvStatus&) { finish(); }};
  OnboardingFlow::replace({std::move(sources), std::move(finishing)});
}

// Nothing is returned for a status without an approval or for ok, absent and legacy. Any value not
// named here falls through to the last sentence, so an unfamiliar state is explained instead of
// passed over.
std::optional<std::string> SourcesStep::reasonToAskAgain(const yorv::YorvStatus& status) {
  const auto& approval = status.sourcesApproval;
  const std::string reason = status.sourcesApprovalReason.value_or("");
  if (!approval || *approval == "ok" || *approval == "absent" || *approval == "legacy") return std::nullopt;
  if (*approval == "moved")
    return "One of the folders you approved is not where it was. " +
           (reason.empty() ? std::string("Nothing is being read until you choose again.") : reason);
  if (*approval == "unreadable") return "Your saved approval could not be read, so nothing is being read either. " + reason;
  return "This app cannot tell what it has been allowed to read. " + reason;
}

}  // namespace shell
