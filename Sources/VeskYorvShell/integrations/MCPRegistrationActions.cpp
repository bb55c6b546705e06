// The model's instance: asking the helper, and the actions that only talk to
// it (refresh, the wiki command, rotate, the write switch) or run the
// launcher test. Connect and Remove of a client's entry have files of their own.
#include "integrations/MCPRegistrationModel.hpp"

#include "YorvCopy.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPStdioProbe.hpp"
#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "System.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace shell {

using yorv::YorvMCPClient;
using yorv::YorvOp;
using Kind = MCPRegistrationResult::Kind;

namespace {

std::string actionDisplayName(YorvMCPClient client) { return yorv::YorvMCPClients::display(client); }

MCPRegistrationResult outcome(Kind kind, std::string headline, std::string detail) {
  MCPRegistrationResult r;
  r.kind = kind;
  r.headline = std::move(headline);
  r.detail = std::move(detail);
  return r;
}

// `stat` follows links, so a launcher link whose target is gone fails here. The regular-file test
// matters because a directory can also pass the X_OK check.
bool isExecutableLauncher(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> misplacedCopyRefusal() {
  const std::string bundle = RegistrationOwnership::mainBundlePath();
  const auto volume = RegistrationOwnership::volumeFacts(bundle);
  const auto location = RegistrationOwnership::classify(bundle, volume, false);
  if (RegistrationOwnership::misplacedCopy(location, bundle, volume.readOnly))
    return RegistrationOwnership::wikiMoveFirst(bundle);
  return std::nullopt;
}

// A helper's reason that means it predates the wiki command.
std::string wikiReason(std::string reason) {
  // Only the beginning is compared, so whatever the helper adds after it does not matter. Other
  // reasons pass through unchanged.
  if (reason.starts_with("client unknown")) return yorv::YorvCopy::wikiQuitAndReopen;
  return reason;
}

}  // namespace


MCPRegistrationModel::MCPRegistrationModel(Send send, Run run, Executable executable)
    : send_(std::move(send)), run_(std::move(run)), executable_(std::move(executable)) {
  // An empty `run` or `executable` gets its default here, so later calls need no null check. The
  // remaining hooks are public members that a caller may replace after construction.
  if (!run_)
    run_ = [](const std::vector<std::string>& argv) {
      return MCPCommand::run(argv, toolTimeout, std::nullopt, std::nullopt, toolGrace);
    };
  if (!executable_) executable_ = [](const std::string& name) { return MCPClientPaths::executable(name); };
  wikiPlacementRefusal = misplacedCopyRefusal;
  probe = [](const std::string& launcher, YorvMCPClient client, double timeout) {
    return MCPStdioProbe::search(launcher, client, timeout);
  };
  uptime = platform::uptimeSeconds;
}

// The one path by which the actions change or query registrations. It sorts a reply into none,
// refused or answered, and refreshes `clients` on the way, so an action that calls `status()`
// afterwards sees the newest list.
MCPRegistrationModel::Asked MCPRegistrationModel::ask(YorvOp op, std::optional<YorvMCPClient> client,
                                                      std::optional<std::string> value) {
  yorv::YorvRequest request(op, std::move(value));
  if (client) request.client = std::string(yorv::rawValue(*client));
  auto reply = send_(request);
  if (!reply) return {Asked::Kind::none, reply.error(), {}};
  // Taken before the reply is moved out below, and also from a refusal that carries a list. A
  // reply without one leaves the old list standing.
  if (reply->mcpClients) clients = *reply->mcpClients;
  // Both conditions are needed: an ok reply without registrations falls through and counts as
  // refused, with "no reason given" if it has no error.
  if (reply->ok && reply->mcpClients) return {Asked::Kind::answered, "", std::move(*reply)};
  std::string reason = reply->error.value_or("no reason given");
  return {Asked::Kind::refused, std::move(reason), std::move(*reply)};
}

MCPRegistrationResult MCPRegistrationModel::refresh() { return refresh(false); }

MCPRegistrationResult MCPRegistrationModel::refresh(bool unlocking) {
  // The caller knows the client is locked from the app's newest word on it,
  // which this model's own last list may be older than.
  auto asked = ask(YorvOp::mcpStatus, std::nullopt,
                   unlocking ? std::optional<std::string>(yorv::YorvMCPStatusValue::unlock) : std::nullopt);
  if (asked.kind == Asked::Kind::none)
    return outcome(Kind::failure, "Ombrel Viraro's helper did not answer", asked.sentence);
  if (asked.kind == Asked::Kind::refused) return outcome(Kind::failure, "The helper refused", asked.sentence);
  // Two clients give "a: registered · b: not registered". An empty list is still a success, with
  // an empty detail.
  std::string detail;
  for (const auto& c : clients)
    detail += (detail.empty() ? "" : " \u00b7 ") + c.client + (c.registered ? ": registered" : ": not registered");
  return outcome(Kind::ok, "Ready", detail);
}

// Answers from the last list held, without asking the helper. It returns a copy, which outlives
// the next replacement of `clients`.
std::optional<yorv::YorvMCPClientStatus> MCPRegistrationModel::status(YorvMCPClient client) const {
  for (const auto& c : clients)
    if (c.client == yorv::rawValue(client)) return c;
  return std::nullopt;
}

// Also answers from the held list, so before a reply has filled `clients` there is no path.
std::optional<std::string> MCPRegistrationModel::launcherPath() const {
  for (const auto& c : clients)
    if (!c.launcherPath.empty()) return c.launcherPath;
  return std::nullopt;
}

std::optional<MCPRegistrationResult> MCPRegistrationModel::holdUntilModeKnown(YorvMCPClient client) {
  auto reply = send_(yorv::YorvRequest(YorvOp::status));
  // Only an explicit false holds Connect back. No reply, a reply without a status, or a status
  // without the field all let it go on, and the request that follows then reports its own failure.
  if (!reply || !reply->status || reply->status->libraryModeResolved.value_or(true)) return std::nullopt;
  AppLog::write("connect " + std::string(yorv::rawValue(client)) + ": held, the helper has not read the library mode");
  return outcome(Kind::warning, "Ombrel Viraro is still opening your library",
                 "Connect waits until it knows which library it is on, so " + actionDisplayName(client) +
                     " gets the right permission. Nothing was saved. Press Connect again in a few seconds.");
}

// The checks that can refuse without changing anything come first: placement, then library mode.
// Only then is the credential registered.
MCPRegistrationResult MCPRegistrationModel::turnOnWiki() {
  // Clearing the hook switches the placement check off.
  if (auto refusal = wikiPlacementRefusal ? wikiPlacementRefusal() : std::nullopt) {
    AppLog::write("wiki turn on refused: the app is not in a stable place");
    return outcome(Kind::failure, "Move " + ProductName::visible() + " first", *refusal);
  }
  if (auto hold = holdUntilModeKnown(YorvMCPClient::wiki)) return *hold;
  auto asked = ask(YorvOp::mcpRegister, YorvMCPClient::wiki);
  const std::string notOn = "The wiki command was not turned on";
  if (asked.kind == Asked::Kind::none)
    return outcome(Kind::failure, ProductName::visible() + " did not answer", asked.sentence);
  // A cancelled keyring prompt arrives as an ordinary refusal and is told apart only by this
  // phrase in its reason, so the phrase must match what the helper sends.
  const bool cancelled = asked.sentence.find(yorv::YorvCopy::keyringPromptCancelled) != std::string::npos;
  if (asked.kind == Asked::Kind::refused && cancelled)
    return outcome(Kind::failure, keyringCancelled(YorvMCPClient::wiki), "");
  if (asked.kind == Asked::Kind::refused) return outcome(Kind::failure, notOn, wikiReason(asked.sentence));
  // An answered request is not taken as proof. The list it brought must name the wiki client and
  // show it registered before success is reported.
  const auto wiki = status(YorvMCPClient::wiki);
  if (!wiki) return outcome(Kind::failure, notOn, "The app did not keep its credential.");
  if (!wiki->registered)
    return outcome(Kind::failure, notOn, wiki->unknownReason.value_or("The app did not keep its credential."));
  std::string detail = yorv::YorvCopy::wikiOnAttached;
  std::string push = "none";
  // Three cases: no `mayWrite` gives the attached text and push "none", true gives the managed
  // text and "on", false gives the push-off text and "off".
  if (wiki->mayWrite) {
    detail = *wiki->mayWrite ? yorv::YorvCopy::wikiOnManaged : yorv::YorvCopy::wikiOnPushOff;
    push = *wiki->mayWrite ? "on" : "off";
  }
  AppLog::write("wiki turned on (push " + push + ")");
  return outcome(Kind::ok, "Wiki command on", detail);
}

MCPRegistrationResult MCPRegistrationModel::turnOffWiki() {
  // Unlike the other actions this does not stop at a refusal, because the revocation state in the
  // reply decides the outcome, not its ok flag.
  auto asked = ask(YorvOp::mcpRevoke, YorvMCPClient::wiki);
  if (asked.kind == Asked::Kind::none) return wikiNotRevoked("unknown", asked.sentence);
  const std::string revocation = asked.reply.mcpRevocation.value_or("unknown");
  // An absent credential is the wanted end state, so an error sent along with it is logged and
  // does not fail the action.
  if (revocation == "absent") {
    if (!asked.reply.ok)
      AppLog::write("wiki turn off: credential absent; the app also said: " +
                    asked.reply.error.value_or("no reason given"));
    // Cross-checks the claim against the registrations. If the list still shows the wiki client as
    // registered, the turn-off is reported as not done.
    if (auto wiki = status(YorvMCPClient::wiki); wiki && wiki->registered)
      return wikiNotRevoked("still-present", "the app still lists the wiki command's credential");
    AppLog::write("wiki turned off");
    auto r = outcome(Kind::ok, "Wiki command off", yorv::YorvCopy::wikiOff);
    // Both are set only on this path, after the reply and the list have agreed.
    r.configurationRemoved = true;
    r.credentialRevoked = true;
    return r;
  }
  // Any state other than "still-present", including a missing one, is reported as "unknown".
  const std::string reason = wikiReason(asked.reply.error.value_or("no reason given"));
  return wikiNotRevoked(revocation == "still-present" ? "still-present" : "unknown", reason);
}

// Runs one real search through the launcher without asking the helper for anything. The launcher
// path comes from the held list, so a refresh must have filled `clients` first.
MCPRegistrationResult MCPRegistrationModel::test(YorvMCPClient client) {
  if (client == YorvMCPClient::wiki)
    return outcome(Kind::failure, "Not in this version", "Run the command with ping in a terminal.");
  const auto launcher = launcherPath();
  // Checked before the probe so that a broken link gets its own instruction instead of a general
  // test failure.
  if (!launcher || !isExecutableLauncher(*launcher))
    return outcome(Kind::failure, "The launcher link does not resolve",
                   "Open Ombrel Viraro once from where it is now, then try again.");
  const double started = uptime();
  auto answer = probe(*launcher, client, probeTimeout);
  const double elapsed = uptime() - started;
  // Whole milliseconds, cut and not rounded: 1.2349 s becomes 1234. The time is reported for a
  // failed probe too.
  const std::string ms = std::to_string(static_cast<std::int64_t>(std::trunc(elapsed * 1000)));
  if (!answer) return outcome(Kind::failure, "The launcher test failed", answer.error() + " (" + ms + " ms)");
  std::string detail = "viraro_search returned " + std::to_string(answer->rows) + " result" +
                       (answer->rows == 1 ? "" : "s");
  // The total is named only when it exceeds the rows returned: 5 rows of a total of 40 that is
  // only a floor reads "5 results of 40+".
  if (answer->total && answer->rows < *answer->total)
    detail += " of " + std::to_string(*answer->total) + (answer->totalIsFloor ? "+" : "");
  detail += " in " + ms + " ms, through " + *launcher + ".";
  // A partial search is a warning: the launcher and library did answer, but the results may be
  // incomplete.
  if (answer->warning)
    return outcome(Kind::warning, "Launcher and library responded, partly",
                   detail + " The search was partial: " + *answer->warning + ".");
  return outcome(Kind::ok, "Launcher and library responded", detail + " " + testLauncherCaveat(client));
}

// Reads the client's configuration before asking for a new credential, so nothing is replaced when
// the file is unreadable or holds no entry of this app.
MCPRegistrationResult MCPRegistrationModel::rotate(YorvMCPClient client) {
  if (client == YorvMCPClient::wiki)
    return outcome(Kind::failure, "Not in this version", "Turn the wiki command off and on again for a new credential.");
  const std::string name = client == YorvMCPClient::claudeCode ? "Claude Code" : "Codex";
  auto scan = scanIntegration(client);
  if (!scan)
    return outcome(Kind::failure, name + "'s configuration could not be read",
                   scan.error() + ". Nothing was rotated — a credential is only worth replacing while something is using it.");
  // An entry that starts only an earlier launcher still counts as a registration. An entry in
  // `nameTaken` does not, since it starts something else.
  if (scan->ours.empty() && scan->stale.empty())
    return outcome(Kind::failure, name + " is not connected",
                   "Nothing in " + MCPClientPaths::configPath(client) +
                       " invokes this app's launcher, so there is no registration to rotate. Press Connect first.");
  auto asked = ask(YorvOp::mcpRotate, client);
  if (asked.kind == Asked::Kind::none)
    return outcome(Kind::failure, "Ombrel Viraro's helper did not answer", asked.sentence);
  if (asked.kind == Asked::Kind::refused) return outcome(Kind::failure, "The helper refused", asked.sentence);
  return outcome(Kind::ok, name + " credential rotated",
                 "Rotation is a restart, not an expiry (M6): the registry never touches disk, so the old credential "
                 "stopped working the moment the web lane came back up on the new one — there is no five-second "
                 "window and nothing re-reads a file. No configuration changed; the next session picks up the new "
                 "credential on its own.");
}

// The permission travels as the request's value, "write" or "read". The success text follows from
// what was asked for; the returned list is not compared with it.
MCPRegistrationResult MCPRegistrationModel::setWrite(YorvMCPClient client, bool mayWrite) {
  auto asked = ask(YorvOp::mcpGrant, client, mayWrite ? "write" : "read");
  if (asked.kind == Asked::Kind::none) return outcome(Kind::failure, "Ombrel Viraro did not answer", asked.sentence);
  if (asked.kind == Asked::Kind::refused) return outcome(Kind::failure, "The setting was not changed", asked.sentence);
  if (client == YorvMCPClient::wiki)
    return mayWrite ? outcome(Kind::ok, "Push allowed", yorv::YorvCopy::wikiPushOn)
                    : outcome(Kind::ok, "Push off", yorv::YorvCopy::wikiPushOff);
  return mayWrite ? outcome(Kind::ok, actionDisplayName(client) + " may write", yorv::YorvCopy::mcpGrantOnDetail)
                  : outcome(Kind::ok, actionDisplayName(client) + " may only read", yorv::YorvCopy::mcpGrantOffDetail);
}

}  // namespace shell
