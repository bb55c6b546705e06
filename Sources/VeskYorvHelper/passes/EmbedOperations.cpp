/*
 * Carries out one semantic-indexing request. perform picks a branch by operation; estimate,
 * confirm, revoke, requeue and check-again require a managed library and a readable region, run
 * the payload's Python job through runShort, and finish in closing, while run now, pause and
 * resume go to the host's control function instead. closing asks status again, so the caller sees
 * the state as it stands after the action. Secrets reach the job on its standard input, not in its
 * arguments. Confirm and revoke also change the consent key and the ledger mark in the Keychain,
 * so the order of their steps decides what stays in force after a failure.
 */
#include "passes/EmbedOperations.hpp"

#include "Crypto.hpp"
#include "passes/EmbedRecords.hpp"
#include "passes/ProviderKeychain.hpp"

#include "YorvEmbedPolicy.hpp"
#include "YorvJSON.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvEmbedReport;
using yorv::YorvOp;
using Answer = std::expected<YorvEmbedReport, std::string>;

namespace {

std::unexpected<std::string> refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

}  // namespace

// ---------------------------------------------------------------- pieces

std::optional<std::vector<std::string>> EmbedOperations::confirmArguments(std::optional<std::int64_t> cap) {
  // An empty list and nullopt mean different things to confirm: the first runs the command without
  // a cap, the second refuses the request. A cap of 250 gives the two arguments
  // "--monthly-cap-usd" and "250".
  if (!cap) return std::vector<std::string>{};
  if (!yorv::YorvEmbedCopy::inMonthlyCapRange(*cap)) return std::nullopt;
  return std::vector<std::string>{"--monthly-cap-usd", std::to_string(*cap)};
}

// Strict on purpose of the caller: upper-case digits, another length, a non-string or output that
// is not a JSON object all give nullopt, and confirm then stores no ledger mark.
std::optional<std::string> EmbedOperations::recordedConsent(std::string_view confirmOutput) {
  auto parsed = yorv::parseJson(confirmOutput);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("consent_id");
  if (id == parsed->end() || !id->is_string()) return std::nullopt;
  const std::string text = id->get<std::string>();
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return text;
}

std::string EmbedCheckAgain::note(std::string_view stdoutText) {
  // state stays empty when the output is not JSON, not an object or has no string "state", so a
  // garbled answer falls through to the last sentence and is not reported as a check that was set.
  auto parsed = yorv::parseJson(platform::trimmed(stdoutText, platform::UnicodeTrim::whitespaceAndNewlines));
  std::string state;
  if (parsed && parsed->is_object())
    if (auto it = parsed->find("state"); it != parsed->end() && it->is_string()) state = it->get<std::string>();
  if (state == "pending")
    return "Check set. The next pass sends at most 20 records. If they come back right, indexing goes on; if not, it "
           "stops again. Click Run now to check sooner.";
  if (state == "already_pending") return "A check is already set. Click Run now to check sooner.";
  if (state == "not_halted") return "Indexing is not stopped, so there is nothing to check.";
  return "The check could not be confirmed. Click Refresh to see where it stands.";
}

std::expected<bool, std::string> EmbedPauseControl::paused(const std::string& runFolder) {
  struct stat st{};
  const std::string path = runFolder + "/" + fileName;
  // lstat does not follow links, so a symbolic link or a folder under this name is not a regular
  // file and ends in the error below, as does an errno other than ENOENT. Doubt is thus not read
  // as "not paused".
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return true;
  } else if (errno == ENOENT) {
    return false;
  }
  return std::unexpected(std::string(unreadable));
}

std::expected<void, std::string> EmbedPauseControl::sync(const std::string& folder) {
  // Removing a file changes its folder, so the folder is what must be synced; until then a crash
  // could bring the pause file back. Call this after the removal.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Resume directory open failed: " + std::to_string(errno));
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the fsync error is kept first.
    const int e = errno;
    ::close(fd);
    return std::unexpected("Resume directory sync failed: " + std::to_string(e));
  }
  ::close(fd);
  return {};
}

// ---------------------------------------------------------------- the short commands

EmbedCommand::Outcome EmbedOperations::runShort(const std::string& command, const std::vector<std::string>& extra,
                                                const std::string& input, double timeout) {
  const std::string resources = host_.resources();
  // The command word goes last, after the options. A confirm with a cap of 250 runs embed_job.py
  // with --secrets-stdin --monthly-cap-usd 250 confirm.
  std::vector<std::string> arguments{resources + "/payload/embed_job.py", "--secrets-stdin"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(command);
  // No short command ever gets the provider key or the database password.
  auto environment = EmbedSpawnPlan::environment(host_.environment());
  return EmbedCommand::run(resources + "/runtime/bin/python3", arguments, environment, input, timeout);
}

Answer EmbedOperations::status() {
  // 1.
  if (host_.mode() == yorv::YorvLibraryMode::existing) {
    // An existing library is answered here, before the Keychain is read or a process started.
    YorvEmbedReport r{.consentState = "unavailable"};
    r.libraryMode = yorv::YorvLibraryMode::existing;
    return r;
  }
  // 2-5.
  auto key = EmbedConsentKey::read();
  // A consent key that cannot be read is treated like a missing one and status goes on, whereas an
  // unreadable ledger mark ends it below.
  std::optional<std::string> consentKey = key ? *key : std::nullopt;
  auto mark = EmbedLedgerHead::read();
  // Each return between here and the building of the secrets line must call this first, or the key
  // stays in memory.
  auto forget = [&] {
    if (consentKey) platform::wipeSecret(*consentKey);
  };
  if (!mark) {
    forget();
    return refuse("the keyring would not return the ledger mark, so what is left cannot be checked");
  }
  if (!managed()) {
    forget();
    return refuse(readOnly);
  }
  auto region = ProviderKeychain::region();
  if (!region) {
    forget();
    return refuse(regionUnreadable);
  }
  // 6.
  std::string line = EmbedCommand::secretsLine(consentKey, *mark, *region);
  // The line now holds the key too, so this copy can go at once; the line itself is wiped after
  // the command has run, before its result is looked at.
  forget();
  auto outcome = runShort("status", {}, line, host_.shortTimeout);
  platform::wipeSecret(line);
  if (outcome.status != 0) return refuse(EmbedCommand::refusal(outcome, "status"));
  // 7.
  auto parsed = YorvEmbedReport::parseStatus(outcome.stdoutText);
  if (!parsed) return refuse("the embedding status could not be read");
  YorvEmbedReport report = std::move(*parsed);
  // 8. The helper's own view of its pass.
  EmbedScheduleReport own = host_.scheduleReport ? host_.scheduleReport() : EmbedScheduleReport{};
  report.lastPass = yorv::YorvEmbedPass::newer(own.lastPass, report.lastPass);
  // The error text came with the payload's report. Once the pass shown is the helper's own, or
  // equal to it, that text is dropped.
  if (own.lastPass && report.lastPass && *own.lastPass == *report.lastPass) report.lastPassError.reset();
  // This needs the parsed report, because the reason shown depends on whether the payload calls
  // the consent confirmed.
  report.schedule =
      EmbedSchedule::shownReason(own.skipReason, EmbedSchedule::keyStored(), report.consentState == "confirmed");
  report.paused = own.paused;
  report.running = own.running;
  report.libraryMode = yorv::YorvLibraryMode::managed;
  report.runtimePhase = host_.phase();
  return report;
}

// By now the action has succeeded, so a failed refresh must not look like a failed action. The
// error goes to the log, and the caller gets a report with the note, a refresh message and
// consentAfterFailure as its state; confirm passes "confirmed", for example, and requeue
// "unknown".
Answer EmbedOperations::closing(std::optional<std::string> note, const char* consentAfterFailure) {
  auto fresh = status();
  if (fresh) {
    fresh->actionNote = std::move(note);
    return fresh;
  }
  log("embed action finished; status could not refresh: " + fresh.error());
  YorvEmbedReport r{.consentState = consentAfterFailure};
  r.refreshError = "Could not refresh. Click Refresh to check again.";
  r.actionNote = std::move(note);
  return r;
}

Answer EmbedOperations::estimate(const std::optional<std::string>& connection, EmbedEstimateRegistry& registry) {
  if (!managed()) return refuse(readOnly);
  auto region = ProviderKeychain::region();
  if (!region) return refuse(regionUnreadable);
  // An estimate needs neither the consent key nor the ledger mark, so the secrets line carries
  // just the region.
  auto outcome = runShort("estimate", {}, EmbedCommand::secretsLine(std::nullopt, std::nullopt, *region),
                          host_.estimateTimeout);
  if (outcome.status != 0) return refuse(EmbedCommand::refusal(outcome, "estimate"));
  // The trimmed text is both what is parsed and what the token is issued for. confirm must be
  // given this same text, because consume compares against it.
  const std::string raw(platform::trimmed(outcome.stdoutText, platform::UnicodeTrim::whitespaceAndNewlines));
  auto parsed = yorv::YorvEmbedEstimate::parse(raw);
  if (!parsed) return refuse("the estimate could not be read, so nothing is shown");
  if (!connection) return refuse("an estimate is issued to a connection, and this request has none");
  const std::string token = registry.issue(raw, *connection, host_.now());
  auto report = closing(std::nullopt, "unknown");
  if (report) {
    report->estimate = std::move(*parsed);
    report->estimateToken = token;
  }
  return report;
}

// Steps that can refuse without side effects come first, then the token is used up, the key
// replaced, the command run and the ledger mark written. Nothing is rolled back: a failure after
// the key was replaced leaves the new key stored, and the user needs a new estimate to try again.
Answer EmbedOperations::confirm(const std::optional<std::string>& estimate, const std::optional<std::string>& token,
                                const std::optional<std::string>& connection, std::optional<std::int64_t> cap,
                                EmbedEstimateRegistry& registry) {
  // 1-2.
  if (!estimate || estimate->empty() || !yorv::YorvEmbedEstimate::parse(*estimate))
    return refuse("embed.confirm needs the estimate that was shown; the helper confirms nothing on its own");
  auto extra = confirmArguments(cap);
  if (!extra)
    return refuse("the monthly limit is whole dollars from " + std::to_string(yorv::YorvEmbedCopy::monthlyCapMinimum) +
                  " to " + std::to_string(yorv::YorvEmbedCopy::monthlyCapMaximum) + " \u2014 type one and click Turn on");
  // The library and the region are checked before the token is used up and
  // the key replaced, so that an unrelated refusal leaves the consent in
  // force and the estimate usable.
  if (!managed()) return refuse(readOnly);
  auto region = ProviderKeychain::region();
  if (!region) return refuse(regionUnreadable);
  // Nothing is turned on that could not run: without a key the consent would
  // only wait, and the pane would say it is on.
  if (auto key = EmbedSchedule::keyStored(); !key)
    return refuse(EmbedSchedule::keyringUnsure + key.error() + ", so nothing was turned on");
  else if (!*key)
    return refuse(std::string(EmbedSchedule::noKey) +
                  ", so nothing was turned on. Add one under OpenAI key, above, then click Estimate cost and Turn on");
  // 3-4.
  if (auto consumed = registry.consume(token, *estimate, connection, host_.now()); !consumed)
    return refuse(consumed.error());
  // Replacing the key ends the old consent, so it waits until the token is accepted; a stale token
  // leaves the earlier consent as it was.
  auto key = EmbedConsentKey::replace();
  if (!key) return refuse("the consent could not be signed: " + key.error());
  // 7.
  std::string input = EmbedCommand::secretsLine(*key, std::nullopt, *region) + *estimate;
  // input has its own copy of the key by now, followed by the estimate text, and is wiped in turn
  // once the command returns.
  platform::wipeSecret(*key);
  auto outcome = runShort("confirm", *extra, input, host_.shortTimeout);
  platform::wipeSecret(input);
  if (outcome.status != 0) return refuse(EmbedCommand::refusal(outcome, "confirm"));
  // 8-9.
  auto consent = recordedConsent(outcome.stdoutText);
  if (!consent) return refuse("the consent was written but its id could not be read, so it is not trusted \u2014 confirm again");
  // The new mark names the consent but has no seq or mac. EmbedLedgerHead::record advances a mark
  // only for a matching consent id, so without this write the ledger heads of the new consent
  // would be ignored.
  if (auto written = EmbedLedgerHead::write(EmbedLedgerHead{*consent, std::nullopt, std::nullopt}); !written)
    return refuse("the consent could not be recorded: " + written.error());
  // 10.
  return closing("Semantic indexing is on. Click Refresh to check progress.", "confirmed");
}

Answer EmbedOperations::revoke() {
  // Both go first, whatever follows: a refused revocation still fails closed.
  auto keyGone = EmbedConsentKey::remove();
  auto markGone = EmbedLedgerHead::remove();
  if (!managed()) return refuse(readOnly);
  auto region = ProviderKeychain::region();
  if (!region) return refuse(regionUnreadable);
  auto outcome = runShort("revoke", {}, EmbedCommand::secretsLine(std::nullopt, std::nullopt, *region),
                          host_.shortTimeout);
  if (outcome.status != 0) return refuse(EmbedCommand::refusal(outcome, "revoke"));
  // The two removal results are held back until the command has succeeded, since both sentences
  // state that the withdrawal itself worked. If the command fails, its own refusal is returned
  // instead.
  if (!keyGone) return refuse("the consent file is gone but its key could not be retired: " + keyGone.error());
  if (!markGone)
    return refuse("the consent is withdrawn but the ledger mark could not be cleared: " + markGone.error());
  return closing("Off. Click Estimate cost to turn it on again.", "awaiting_confirmation");
}

Answer EmbedOperations::requeueOrCheck(YorvOp op) {
  const bool requeue = op == YorvOp::embedRequeue;
  const std::string command = requeue ? "requeue" : "check-again";
  if (!managed()) return refuse(readOnly);
  auto region = ProviderKeychain::region();
  if (!region) return refuse(regionUnreadable);
  auto outcome = runShort(command, {}, EmbedCommand::secretsLine(std::nullopt, std::nullopt, *region),
                          host_.shortTimeout);
  std::string note;
  // Exit status 3 is not a failure here: it becomes the "locked" note on a normal report. Other
  // non-zero codes are refused.
  if (outcome.status == 0)
    note = requeue ? "Retry counts reset. This adds no budget. Click Refresh to check what is left before you run "
                     "again."
                   : EmbedCheckAgain::note(outcome.stdoutText);
  else if (outcome.status == 3)
    note = yorv::YorvEmbedCopy::passText("locked");
  else
    return refuse(EmbedCommand::refusal(outcome, command));
  return closing(note, "unknown");
}

Answer EmbedOperations::perform(YorvOp op, const std::optional<std::string>& estimateText,
                                const std::optional<std::string>& token, const std::optional<std::string>& connection,
                                std::optional<std::int64_t> monthlyCapUSD, EmbedEstimateRegistry& registry) {
  switch (op) {
    case YorvOp::embedStatus: return status();
    case YorvOp::embedEstimate: return estimate(connection, registry);
    case YorvOp::embedConfirm: return confirm(estimateText, token, connection, monthlyCapUSD, registry);
    case YorvOp::embedRevoke: return revoke();
    case YorvOp::embedRequeue:
    case YorvOp::embedCheckAgain: return requeueOrCheck(op);
    case YorvOp::embedRunNow:
    case YorvOp::embedPause:
    case YorvOp::embedResume: {
      // The host may leave control unset, and calling an empty std::function would throw. A
      // control that succeeds may return no note, which closing accepts.
      if (!host_.control) return refuse(std::string(yorv::rawValue(op)) + " is not available in this build");
      auto note = host_.control(op);
      if (!note) return refuse(note.error());
      return closing(*note, "unknown");
    }
    default: return refuse(std::string(yorv::rawValue(op)) + " is not an embed operation");
  }
}

}  // namespace helper
