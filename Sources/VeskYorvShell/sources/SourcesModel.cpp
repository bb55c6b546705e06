/*
 * Keeps what the helper last said about the session folders and turns each reply into a result to
 * show. refresh stores the report and its digest, document builds an approval from that report and
 * the user's ticks, and save sends it with the digest, so a refresh that brought a digest must
 * come first. A save can go on to start, which asks for reading to begin and words the ingest
 * lane. A conflict or a successful write replaces the digest, so the next save goes against the
 * newer state.
 */
#include "sources/SourcesModel.hpp"

#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "recovery/RecoveryPage.hpp"

#include "YorvCopy.hpp"

#include <algorithm>

namespace shell {

using yorv::YorvDiscoveredRoot;
using yorv::YorvRequest;
using yorv::YorvResponse;

namespace {

ActionResult notResponding() {
  return {ActionResult::Kind::failure, "Ombrel Viraro is not responding", "Quit and reopen " + ProductName::visible() + "."};
}

std::int64_t enabledRoots(const yorv::YorvSourcesDocument& document) {
  return std::count_if(document.roots.begin(), document.roots.end(), [](const auto& r) { return r.enabled; });
}

// Adds a plain "s" for every count but 1: "0 sources", "1 source", "2 sources".
std::string plural(std::int64_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

}  // namespace

SourcesModel::SourcesModel(Send send) : send_(std::move(send)) {}

// Logs the reason for a missing reply, because the result shown to the user does not carry it.
std::expected<YorvResponse, std::string> SourcesModel::ask(const YorvRequest& request) {
  auto reply = send_(request);
  if (!reply) AppLog::write("sources: the helper did not answer: " + reply.error());
  return reply;
}

ActionResult SourcesModel::refresh() {
  auto reply = ask(YorvRequest(yorv::YorvOp::sourcesDiscover));
  if (!reply) {
    // Report and digest are dropped together, so a later save is refused instead of being written
    // against a list that could not be confirmed.
    report_.reset();
    digest_.reset();
    return notResponding();
  }
  // A reply marked ok but without a report counts as a failure too, since the code below reads the
  // report unchecked.
  if (!reply->ok || !reply->sourcesReport) {
    report_.reset();
    digest_.reset();
    return {ActionResult::Kind::failure, "Your session folders could not be listed",
            yorv::YorvCopy::sentence(reply->error.value_or("No reason was given."))};
  }
  report_ = reply->sourcesReport;
  digest_ = reply->sourcesDigest;

  // The pointers refer to elements of report_, so report_ must not be reassigned before the detail
  // text is built.
  std::vector<const YorvDiscoveredRoot*> unknown;
  std::int64_t ready = 0;
  for (const auto& root : report_->roots) {
    if (root.state() == YorvDiscoveredRoot::State::unknown) unknown.push_back(&root);
    if (root.state() == YorvDiscoveredRoot::State::ready) ++ready;
  }
  // Unreadable folders outrank the count of ready ones: with three ready and one unknown the
  // result is the warning about one folder. The report is kept all the same, so the others can
  // still be shown and saved.
  if (!unknown.empty()) {
    std::string detail;
    for (const auto* root : unknown) {
      if (!detail.empty()) detail += "; ";
      // The path as it is, then the helper's own sentence for why it could not be read.
      detail += root->path + " \u2014 " + (root->error ? root->error->message : std::string("unknown"));
    }
    const std::string headline = unknown.size() == 1 ? std::string("One folder could not be read")
                                                     : std::to_string(unknown.size()) + " folders could not be read";
    return {ActionResult::Kind::warning, headline, detail};
  }
  // No ready folder is a warning, "0 sources found", not a failure, because the helper did answer.
  return {ready == 0 ? ActionResult::Kind::warning : ActionResult::Kind::ok,
          ready == 1 ? std::string("1 source found") : std::to_string(ready) + " sources found",
          report_->approvalState == "ok" ? "Showing what you have already approved."
                                         : "Nothing is read until you choose below."};
}

ActionResult SourcesModel::save(const yorv::YorvSourcesDocument& document, bool startIngest) {
  if (!digest_)
    return {ActionResult::Kind::failure, "Nothing to save yet",
            "The list of sources has not been read, so there is nothing to save it against. Press Look again."};
  conflicted_ = false;
  YorvRequest request(yorv::YorvOp::sourcesWrite);
  request.sources = document;
  request.sourcesDigest = digest_;
  auto reply = ask(request);
  if (!reply) return notResponding();
  // Tested before the success case. The helper's current approval and digest are taken over, so a
  // second save is compared with what is stored now, and conflicted_ tells the caller to reload
  // the list.
  if (reply->sourcesConflict.value_or(false)) {
    conflicted_ = true;
    recorded_ = reply->sources;
    digest_ = reply->sourcesDigest;
    return {ActionResult::Kind::warning, "Nothing was saved, and nothing was lost",
            yorv::YorvCopy::sentences({reply->error.value_or("the approval changed while this was open"),
                                       "Check it and choose again."})};
  }
  // The new digest lets the user save again without a refresh in between. recorded_ holds the
  // document the helper returned, not the one sent.
  if (reply->ok && reply->sources) {
    recorded_ = reply->sources;
    digest_ = reply->sourcesDigest;
    if (!startIngest)
      return {ActionResult::Kind::ok, "Saved", approvedPhrase(enabledRoots(*reply->sources)) + yorv::YorvSourcesCopy::takesEffect};
    return start(reply->sources);
  }
  return {ActionResult::Kind::failure, "That approval was refused",
          yorv::YorvCopy::sentence(reply->error.value_or("No reason was given."))};
}

ActionResult SourcesModel::start(const std::optional<yorv::YorvSourcesDocument>& after) {
  // Counts the enabled roots of the document passed in, else of the last recorded one, else 0. A
  // document with three roots of which two are enabled gives 2.
  const std::int64_t n = after ? enabledRoots(*after) : recorded_ ? enabledRoots(*recorded_) : 0;
  auto reply = send_(YorvRequest(yorv::YorvOp::ingestStart));
  const std::string product = ProductName::visible();
  if (!reply) {
    ingest_.reset();
    return {ActionResult::Kind::warning, "Saved", "Your approval is recorded. Quit and reopen " + product + "."};
  }
  // The lane given directly in the reply wins; otherwise the first ingest service in the status
  // supplies it. With neither, ingest_ becomes empty and the result says the state is not known.
  std::optional<yorv::YorvLane> lane = reply->ingest;
  if (!lane && reply->status)
    for (const auto& service : reply->status->services)
      if (service.role == yorv::YorvRole::ingest) {
        lane = service.lane;
        break;
      }
  ingest_ = lane;
  if (!lane)
    return {ActionResult::Kind::warning, "Saved",
            plural(n, "source") + " approved. Ombrel Viraro cannot tell yet whether it is reading new sessions. Open " +
                product + " to see what to do."};
  return {verdict(*lane), "Saved", describe(*lane, n)};
}

std::string SourcesModel::approvedPhrase(std::int64_t n) { return plural(n, "source") + " approved. "; }

ActionResult::Kind SourcesModel::verdict(const yorv::YorvLane& lane) {
  switch (lane.health) {
    case yorv::YorvHealth::ready: return ActionResult::Kind::ok;
    case yorv::YorvHealth::failed: return ActionResult::Kind::failure;
    default: return ActionResult::Kind::warning;
  }
}

std::string SourcesModel::describe(const yorv::YorvLane& lane, std::int64_t approved) {
  // Wraps the lane in a made-up ingest service so that RecoveryPage can word it. Library mode and
  // phase are fixed, so the lane is what changes the wording.
  yorv::YorvService service;
  service.role = yorv::YorvRole::ingest;
  service.lane = lane;
  service.planned = true;
  const auto summary = RecoveryPage::serviceSummary(service, yorv::YorvLibraryMode::managed, yorv::YorvPhase::ready,
                                                    true, 0, false, false);
  std::string out = approvedPhrase(approved) + "Reading new sessions: " + summary.state;
  // A state that already ends in an ellipsis gets no full stop. For two sources and the state
  // "Running" the text is "2 sources approved. Reading new sessions: Running."
  if (!summary.state.ends_with("\u2026")) out += ".";
  if (summary.action) out += " " + *summary.action;
  return out;
}

yorv::YorvSourcesDocument SourcesModel::document(const yorv::YorvSourcesReport& report,
                                                 const std::map<std::string, bool>& rootsEnabled,
                                                 const std::set<std::string>& excluded) {
  std::vector<yorv::YorvSourceRoot> roots;
  for (const auto& root : report.roots) {
    if (root.exists) {
      // The tick is looked up by the resolved path first, then by the path as listed, and the
      // kind's default applies if neither is there. A folder listed as /a that resolves to /b and
      // was ticked under /a is found on the second try and stored as /b.
      bool enabled = yorv::defaultEnabled(root.kind);
      if (auto tick = rootsEnabled.find(root.real); tick != rootsEnabled.end()) enabled = tick->second;
      else if (auto byPath = rootsEnabled.find(root.path); byPath != rootsEnabled.end()) enabled = byPath->second;
      roots.push_back(yorv::YorvSourceRoot::make(root.kind, root.real, enabled, root.real));
    } else if (root.enabled) {
      // Approved earlier and away for now: the approval outlives the absence.
      roots.push_back(yorv::YorvSourceRoot::make(root.kind, root.real, true, root.real));
    }
  }
  const auto shown = shownProjects(report);
  // Exclusions of projects beyond the cap are carried over, since the user had no row to change
  // them. In a root of 620 projects, an excluded one at position 510 stays excluded, while an
  // excluded one at position 10 stays so only if it is in the caller's set. The set also removes
  // duplicates and sorts the list.
  std::set<std::string> all(excluded.begin(), excluded.end());
  for (const auto& dir : report.excludedProjects)
    if (!shown.contains(dir)) all.insert(dir);
  return yorv::YorvSourcesDocument::make(std::move(roots), std::vector<std::string>(all.begin(), all.end()));
}

// The cap applies to each root separately, so two roots of 600 projects show up to 1000 folders.
// SourcesTab::plan uses the same cap; if the two differed, document would drop or keep the wrong
// exclusions.
std::set<std::string> SourcesModel::shownProjects(const yorv::YorvSourcesReport& report) {
  std::set<std::string> shown;
  for (const auto& root : report.roots)
    for (std::size_t i = 0; i < root.projects.size() && i < projectCap; ++i) shown.insert(root.projects[i].dir);
  return shown;
}

}  // namespace shell
