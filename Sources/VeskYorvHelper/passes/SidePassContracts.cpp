/*
 * Builds the specs that tell ScheduledPass how to run the side passes, and decides whether a pass
 * may start. The periodic passes share one helper that wraps fixed numbers as callbacks, then add
 * their own arguments and exit lines. The ChatGPT API pass fills its spec directly, since it has
 * no deadline and so counts as long-lived. The decision asks for the switch files on each call and
 * keeps nothing between calls.
 */
#include "passes/SidePassContracts.hpp"

#include "core/AppHome.hpp"

#include "YorvJSON.hpp"

#include <sys/stat.h>

namespace helper {

namespace {

// An absent tail leaves the line unchanged; "exited 1" with the tail "boom" becomes "exited 1:
// boom".
std::string withTail(std::string line, const std::optional<std::string>& tail) {
  if (tail) line += ": " + *tail;
  return line;
}

// Captures the numbers by value, so the callbacks outlive this call. `arguments` and `line` stay
// empty here and the caller must set both, because calling an empty std::function throws.
ScheduledPassSpec periodic(std::string name, std::string stem, std::string script, double interval, double deadline,
                           double firstDelay, std::string missing, bool external) {
  ScheduledPassSpec s;
  s.name = std::move(name);
  s.stem = std::move(stem);
  s.scriptName = std::move(script);
  s.interval = [interval] { return interval; };
  s.deadline = [deadline] { return std::optional<double>(deadline); };
  s.firstDelay = [firstDelay] { return firstDelay; };
  s.missingScript = std::move(missing);
  s.external = external;
  return s;
}

}  // namespace

std::string BoardDrainOutcome::line(const std::optional<std::string>& tail) const {
  // A child ended by a signal arrives as 128 plus the signal number, so SIGKILL reads "exited 137"
  // through the default, the one case that shows the tail.
  switch (status) {
    case 0: return "board drain: pass clean";
    case 2: return "board drain: PostgreSQL unavailable; the queue is intact and the next pass picks it up";
    case 3: return "board drain: another pass holds the lock, nothing changed";
    case 4: return "board drain: items still failing; see board_drain.py dead-letters";
    case 5: return "board drain: the pass ran out of its own 240s and ended; the queue keeps what it did not finish";
    default: return withTail("board drain: exited " + std::to_string(status), tail);
  }
}

std::vector<std::string> BoardDrainContract::arguments(const std::string& script) {
  // The child's own limit of 240 s falls 60 s before the spec's 300 s deadline, which leaves it
  // time to stop by itself and exit with 5 before it would be killed.
  return {script, "drain", "--limit", "200", "--deadline-s", "240"};
}

ScheduledPassSpec BoardDrainContract::spec() {
  auto s = periodic("board drain", "board-drain", "board_drain.py", 60, 300, 0, "board items do not reach search", false);
  s.arguments = &BoardDrainContract::arguments;
  s.line = [](std::int32_t status, const std::optional<std::string>& tail) { return BoardDrainOutcome{status}.line(tail); };
  return s;
}

ScheduledPassSpec CacheWarnContract::spec() {
  auto s = periodic("cache warner", "cache-warn", "cache_warn.py", 300, 240, 30, "cache-expiry warnings do not run", true);
  s.arguments = [](const std::string& script) { return std::vector<std::string>{script, "--deliver", "app"}; };
  s.line = [](std::int32_t status, const std::optional<std::string>& tail) {
    return status == 0 ? std::string("cache warner: pass clean") : withTail("cache warner: exited " + std::to_string(status), tail);
  };
  return s;
}

std::string PRSyncContract::line(std::int32_t status, const std::optional<std::string>& tail) {
  switch (status) {
    case 0: return "pr sync: pass clean";
    case 1: return withTail("pr sync: the pass failed or was partial; see pr-sync-alerts.log", tail);
    case 3: return "pr sync: another pass holds the lock, nothing changed";
    case 6: return withTail("pr sync: not run, gh is not installed or not signed in", tail);
    case 7: return "pr sync: not run, it is turned off in Settings";
    default: return withTail("pr sync: exited " + std::to_string(status), tail);
  }
}

ScheduledPassSpec PRSyncContract::spec() {
  auto s = periodic("pr sync", "pr-sync", "pr_sync.py", 3600, 900, 300, "PR forge state is not refreshed", true);
  s.arguments = [](const std::string& script) {
    // The child gets 600 s against the spec's 900 s deadline, so it can end its own pass first.
    return std::vector<std::string>{script, "app-pass", "--deadline", "600"};
  };
  s.line = &PRSyncContract::line;
  return s;
}

std::string PRSyncSwitch::document(bool enabled, double now) {
  // The cast drops the fraction, so 1700000000.9 is written as 1700000000.
  return "{\"changed_at\": " + std::to_string(static_cast<long long>(now)) +
         ", \"enabled\": " + (enabled ? "true" : "false") + "}\n";
}

std::function<std::vector<std::string>(const std::string&)> ChatGPTAPIContract::arguments(
    std::function<std::string()> appHome) {
  // The app home is asked for when the arguments are built, not when the spec is made.
  return [appHome = std::move(appHome)](const std::string& script) {
    return std::vector<std::string>{script, "--app-home", appHome(), "--lifeline-fd", "4"};
  };
}

ScheduledPassSpec ChatGPTAPIContract::spec(std::function<std::string()> appHome) {
  ScheduledPassSpec s;
  s.name = "chatgpt api";
  s.stem = "chatgpt-api";
  s.scriptName = "chatgpt_api.py";
  s.interval = [] { return 60.0; };
  // The empty optional is what makes isLongLived() true.
  s.deadline = [] { return std::optional<double>(); };
  s.firstDelay = [] { return 0.0; };
  s.arguments = arguments(std::move(appHome));
  s.line = [](std::int32_t status, const std::optional<std::string>& tail) {
    return withTail("chatgpt api: exited " + std::to_string(status), tail);
  };
  s.missingScript = "the ChatGPT API does not run";
  s.external = true;
  s.lifeline = true;
  s.publishesState = true;
  return s;
}

bool ChatGPTAPIContract::enabled(const std::optional<std::string>& data) {
  // Data of exactly 65536 bytes is still parsed; one byte more is off without parsing.
  if (!data || data->size() > switchLimit) return false;
  auto parsed = yorv::parseJson(*data);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("enabled");
  // The type is tested before the value is taken, so the string "true" or the number 1 counts as
  // off.
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

bool ChatGPTAPIContract::mayRun(const std::string& appHome) {
  if (!enabled(AppHome::boundedRead(appHome + "/" + fileName, switchLimit))) return false;
  struct stat st {};
  return ::stat((appHome + "/run/" + readerPasswordFile).c_str(), &st) == 0;
}

SidePassRules::Decision SidePassRules::decide(const ScheduledPassSpec& spec, bool eligible, const std::string& appHome,
                                              const std::string& bundleID) {
  // Must stay ahead of the other rules: the board drain gives no reason even when it is not
  // eligible, and it may run in a harness build.
  if (spec.stem == "board-drain") return {eligible, std::nullopt};
  auto no = [](const char* why) { return Decision{false, std::string(why)}; };
  // The first rule that fails supplies the reason. The rules that read files come last, so an
  // ineligible or harness run does not reach them.
  if (!eligible) return no(notEligible);
  if (spec.external && ScheduledPass::isHarness(bundleID)) return no(harnessRefusal);
  // Uses the ChatGPT switch's parser, so its 65536-byte limit and strict boolean hold here too,
  // whatever the read ceiling lets through.
  if (spec.stem == "pr-sync" &&
      !ChatGPTAPIContract::enabled(AppHome::boundedRead(appHome + "/" + PRSyncSwitch::fileName, AppHome::boundedReadCeiling)))
    return no(prSyncOff);
  if (spec.stem == "chatgpt-api" && !ChatGPTAPIContract::mayRun(appHome)) return no(chatgptOff);
  return {true, std::nullopt};
}

}  // namespace helper
