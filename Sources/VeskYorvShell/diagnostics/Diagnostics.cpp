/*
 * Turns the state of the app and its helper into text and carries out the two actions of the
 * diagnostics window. The text builders collect lines, short ones for the window and aligned ones
 * for the clipboard; presentation stops early without a service manager, report without a helper
 * status. DiagnosticsController sends its requests through the HelperClient it was given. Its
 * switch works in a circle: toggleBackgroundItem judges ownership, changes the registration and
 * ends in reflect, whose flag keeps the check box's own signal from starting another toggle.
 */
#include "diagnostics/Diagnostics.hpp"

#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "registration/HelperUnits.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "Crypto.hpp"
#include "YorvNames.hpp"

namespace shell {

namespace {

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Fills a label with spaces to 15 columns, so values line up: "app build" has 9 characters and
// gets 6 spaces. A label of 15 or more comes back as it is.
std::string pad(const std::string& label) { return label.size() >= 15 ? label : label + std::string(15 - label.size(), ' '); }

// As wide as a padded label, so a continuation line starts under the value above it; the 15 here
// and in pad must change together.
const std::string kIndent(15, ' ');

}  // namespace

std::string Diagnostics::noManagerNote(const std::string& helper) {
  if (auto note = HelperUnits::unrunnableNote(helper)) return *note;
  return "No user service manager (systemd --user) runs here, so nothing can start the helper at login. " +
         ProductName::visible() + " starts it itself while it is open.";
}

std::string Diagnostics::windowPlace(ShownPage page, const std::string& reportPath) {
  switch (page) {
    case ShownPage::setup: return "the first-run setup page";
    case ShownPage::welcome: return "the first-run welcome page";
    case ShownPage::sources: return "the first-run sources page";
    case ShownPage::finish: return "the Finish setting up page";
    case ShownPage::library: break;
  }
  return reportPath;
}

std::string Diagnostics::presentation(const StatusItemModel& model, yorv::YorvBackgroundItem item, bool managerRuns,
                                      const std::string& helper) {
  std::vector<std::string> l{model.stateLine};
  if (model.recovery) l.push_back(*model.recovery);
  for (const auto& lane : model.lanes) {
    l.push_back("");
    l.push_back(lane.name + ": " + lane.state);
    if (lane.detail && !lane.detail->empty()) l.push_back(*lane.detail);
    if (lane.action) l.push_back(*lane.action);
  }
  l.push_back("");
  if (!managerRuns) {
    // Why is said beside the switch, in the same words: not twice.
    l.push_back("Background item: not available");
    l.push_back("");
    l.push_back("Copy diagnostics includes the full status and reasons.");
    return join(l);
  }
  l.push_back("Background item: " + yorv::YorvBackgroundItems::label(item));
  // The advice depends on the state: missing gets the step to turn the item on, on gets none, and
  // every other state gets the off-and-on step.
  if (item == yorv::YorvBackgroundItem::missing) l.push_back("Turn the background item on below; until then the app "
                                                             "starts the helper itself while it runs.");
  else if (item != yorv::YorvBackgroundItem::on)
    l.push_back("Turn the background item off and on below.");
  l.push_back("");
  l.push_back("Copy diagnostics includes the full status and reasons.");
  return join(l);
}

// The report's own words are written as they are shown; the paths, names and
// the helper's sentences put into them stay as they are.
std::string Diagnostics::report(const std::optional<yorv::YorvStatus>& status, const std::optional<std::string>& failure,
                                yorv::YorvBackgroundItem item, const std::string& appBuild, const std::string& appHome,
                                const std::string& reportPath, double zoom,
                                const std::optional<yorv::YorvDiskSpace::Reading>& disk, bool managerRuns,
                                const std::string& helper) {
  std::vector<std::string> l;
  l.push_back(pad("app build") + appBuild);
  l.push_back(pad("app home") + appHome);
  l.push_back(pad("disk") + yorv::YorvDiskSpace::describe(disk));
  if (!managerRuns) {
    l.push_back(pad("background") + "not available");
    l.push_back(kIndent + noManagerNote(helper));
  } else {
    l.push_back(pad("background") + yorv::YorvBackgroundItems::label(item));
    if (item != yorv::YorvBackgroundItem::on)
      if (auto r = yorv::YorvBackgroundItems::recovery(item)) l.push_back(kIndent + *r);
  }
  l.push_back(pad("window") + reportPath + ", dark, zoom " + std::to_string(static_cast<long long>(zoom * 100)) + "%");
  l.push_back("");
  // What follows reads the status, so without one the report ends here with the recorded failure.
  // The lines above need only what the app was handed itself.
  if (!status) {
    l.push_back("helper         unknown \u2014 " + failure.value_or("no reason recorded"));
    l.push_back("");
    l.push_back("Nothing below could be measured. The helper did not answer, so this");
    l.push_back("report describes the app and not the runtime.");
    return join(l);
  }
  const auto& s = *status;
  l.push_back(pad("helper pid") + std::to_string(s.helperPID));
  l.push_back(pad("helper build") + s.helperBuild);
  l.push_back(pad("transport") + s.transport);
  l.push_back(pad("phase") + std::string(yorv::rawValue(s.phase)));
  l.push_back(pad("library") + std::string(yorv::rawValue(s.libraryMode)) + " at " + s.libraryRoot);
  l.push_back(pad("data") + s.appHome);
  l.push_back(pad("setup") + s.libraryState.operatorDetail());
  if (s.stamp)
    l.push_back(pad("stamp") + s.stamp->postgresVersion + " \u00b7 pgvector " + s.stamp->pgvectorVersion +
                " \u00b7 schema " + std::to_string(s.stamp->schemaVersion) + " \u00b7 app build " + s.stamp->appBuild);
  l.push_back("");
  for (const auto& service : s.services) {
    const auto& lane = service.lane;
    l.push_back(pad(std::string(yorv::rawValue(service.role))) + std::string(yorv::rawValue(lane.health)));
    if (lane.reason) l.push_back(kIndent + *lane.reason);
    if (lane.recovery) l.push_back(kIndent + "fix: " + *lane.recovery);
    if (lane.detail) l.push_back(kIndent + "detail: " + *lane.detail);
    if (lane.restarts && *lane.restarts >= 1) l.push_back(kIndent + std::to_string(*lane.restarts) + " restart(s)");
  }
  // An empty list would otherwise end the report silently and could pass for a runtime without
  // trouble.
  if (s.services.empty()) {
    l.push_back("services       none reported \u2014 this is not a healthy runtime, it is one");
    l.push_back(kIndent + "that said nothing");
  }
  return join(l);
}

// Keeps a reference to the client, which must therefore outlive the controller. The bundle path is
// what toggleBackgroundItem later judges ownership by.
DiagnosticsController::DiagnosticsController(HelperClient& client, std::string bundlePath)
    : client_(client), bundlePath_(bundlePath.empty() ? RegistrationOwnership::mainBundlePath() : std::move(bundlePath)) {}

DiagnosticsController::Switch DiagnosticsController::reflect(yorv::YorvBackgroundItem item,
                                                             const std::function<void(const Switch&)>& apply) {
  // The flag is up only while apply runs, so apply has to set the check box before it returns; a
  // change signalled later would be taken for the person's own click.
  reflecting_ = true;
  Switch s{item == yorv::YorvBackgroundItem::on, "Background item: " + yorv::YorvBackgroundItems::label(item)};
  // Without a manager the item's state no longer counts: the switch is replaced by one that is
  // off, locked and carries the reason, even if the item was on.
  if (!managerRuns_) s = {false, "Background item: not available", false, Diagnostics::noManagerNote(client_.target().helperExecutable)};
  if (apply) apply(s);
  reflecting_ = false;
  return s;
}

std::string DiagnosticsController::runKeychainRoundTrip() {
  // A fresh value for each run, so the digest of an item left by an earlier run cannot pass for
  // this one's.
  const std::string probe = "yorv-probe-" + platform::uuidUpper();
  const yorv::YorvRequest store(yorv::YorvOp::secretStore, probe);
  auto wrote = HelperClient::checkVersion(client_.transport(store, HelperClient::waitFor(store, 20)));
  // Two kinds of failure are told apart here and in readBack: no usable reply at all is
  // "unreachable", while a reply that is not ok or has no digest is "failed".
  if (!wrote) return ShownWords::fill("keyring: write unreachable \u2014 {}", {wrote.error()});
  if (!wrote->ok || !wrote->digest)
    return ShownWords::fill("keyring: write failed \u2014 {}", {wrote->error.value_or("no reason")});
  std::string label = readBack(*wrote->digest);
  // The check's own item goes again, whatever the read said: nothing of it
  // stays in the person's keyring.
  const yorv::YorvRequest clear(yorv::YorvOp::secretClear);
  auto cleared = HelperClient::checkVersion(client_.transport(clear, HelperClient::waitFor(clear, 20)));
  // A failed removal does not replace the verdict but is added to its end, so both results reach
  // the person.
  if (!cleared || !cleared->ok) {
    const std::string why = cleared ? cleared->error.value_or("no reason") : cleared.error();
    AppLog::write("keyring round-trip item not removed: " + why);
    label += ShownWords::fill("; its test item stays in the keyring \u2014 {}", {why});
  }
  return label;
}

// Compares digests only, so the secret itself is not asked back from the helper. Called between
// storing and clearing, as the item must still be there to be read.
std::string DiagnosticsController::readBack(const std::string& written) {
  const yorv::YorvRequest digest(yorv::YorvOp::secretDigest);
  auto read = HelperClient::checkVersion(client_.transport(digest, HelperClient::waitFor(digest, 20)));
  if (!read) return ShownWords::fill("keyring: read unreachable \u2014 {}", {read.error()});
  if (!read->ok || !read->digest)
    return ShownWords::fill("keyring: read failed \u2014 {}", {read->error.value_or("no reason")});
  if (*read->digest == written) {
    AppLog::write("keyring round-trip ok");
    return ShownWords::fill("keyring: round-trip ok, digest {}\u2026 (service {}.test)",
                            {written.substr(0, 16), yorv::YorvNames::bundleID()});
  }
  AppLog::write("keyring round-trip MISMATCH");
  return ShownWords::fill("keyring: DIGEST MISMATCH \u2014 wrote {}\u2026, read {}\u2026",
                          {written.substr(0, 12), read->digest->substr(0, 12)});
}

std::optional<DiagnosticsController::Toggle> DiagnosticsController::toggleBackgroundItem(bool on) {
  if (reflecting_) return std::nullopt;
  // Stays empty when the helper does not answer or its reply carries no status; ownership is then
  // judged without a running helper's pid.
  std::optional<pid_t> pid;
  if (auto status = HelperClient::checkVersion(client_.transport(yorv::YorvRequest(yorv::YorvOp::status), 2));
      status && status->ok && status->status)
    pid = status->status->helperPID;
  auto judgement = RegistrationOwnership::judgeBundle(bundlePath_, pid, RegistrationOwnership::Intent::userInitiated, false);
  Toggle t;
  // A refusal leaves the registration untouched. The switch is put back from the client's present
  // state, since the person's click has already moved the box.
  if (!judgement.decision.heal) {
    RegistrationOwnership::logRefusal(judgement, "background item switch");
    t.refusal = Alert{"Another copy of " + ProductName::visible() + " holds the background item.",
                      RegistrationOwnership::refusalNotice(judgement.bundlePath, judgement.decision)};
    t.shown = reflect(client_.backgroundItem());
    return t;
  }
  // The answer shows the state the client reports after the change, not the wish: asked to turn on
  // but still missing, the switch comes back off. The error text goes to the log.
  auto change = client_.setBackgroundItem(on);
  AppLog::write(std::string("background item set to ") + (on ? "true" : "false") + " \u2014 now " +
                std::string(yorv::rawValue(change.state)) + (change.error ? " (" + *change.error + ")" : ""));
  t.shown = reflect(change.state);
  return t;
}

}  // namespace shell
