/*
 * Decides which role, if any, a program connecting to the helper's socket may take. authorize gets
 * the roles from roles(), which pins the code of the shell bundle, the launcher and the onboarding
 * driver through makeRoles and keeps the result, then admit tests the peer's audit token against
 * each pinned requirement in turn. Everything read from the system goes through the functions in
 * env_, which live() fills with the real ones. rolesLock_ guards the kept roles and the last
 * failure, so connections may ask for them from several threads.
 */
#include "PeerAuth.hpp"

#include "Bundle.hpp"
#include "System.hpp"
#include "YorvNames.hpp"
#include "core/Log.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The two tables share one index order, which is also the order of the paths makeRoles hands to
// pin: 0 shell, 1 launcher, 2 driver. Reordering one of the three alone would give a program
// another program's role.
constexpr const char* positionNames[] = {"the shell", "the MCP launcher", "the onboarding driver"};
constexpr PeerCaller positionCallers[] = {PeerCaller::shell, PeerCaller::launcher, PeerCaller::onboardingDriver};

}  // namespace

PeerAuth::Environment PeerAuth::live() {
  Environment e;
  e.bundlePath = []() -> std::optional<std::string> {
    if (auto b = platform::mainBundle()) return b->path;
    return std::nullopt;
  };
  e.bundleID = [] { return yorv::YorvNames::bundleID(); };
  e.uptime = [] { return platform::uptimeSeconds(); };
  e.pin = [](const std::string& required, const std::vector<std::optional<std::string>>& optional) {
    return yorv::YorvPeer::makeRoles(required, optional);
  };
  e.verdict = [](const platform::AuditToken& token, const std::string& requirement) {
    return platform::verdict(token, requirement);
  };
  e.log = [](const std::string& line) { Log::write(line); };
  return e;
}

PeerAuth& PeerAuth::shared() {
  static PeerAuth* instance = new PeerAuth(live());  // lives as long as the process
  return *instance;
}

std::optional<std::string> PeerAuth::launcherCodeURL(const std::string& bundle) {
  std::string p = bundle + "/Contents/MacOS/" + yorv::YorvNames::mcpLauncherName;
  if (isExecutableFile(p)) return p;
  return std::nullopt;
}

std::optional<std::string> PeerAuth::onboardingDriverCodeURL(const std::string& bundleID, const std::string& bundle) {
  if (bundleID != yorv::YorvNames::harnessBundleID) return std::nullopt;
  std::string p = bundle + "/Contents/MacOS/" + yorv::YorvNames::onboardingDriverName;
  if (isExecutableFile(p)) return p;
  return std::nullopt;
}

std::expected<PeerRoles, std::string> PeerAuth::makeRoles(const std::string& shell,
                                                          const std::optional<std::string>& launcher,
                                                          const std::optional<std::string>& driver) const {
  // The shell is the required pin, so its failure fails the whole build, while an optional program
  // that cannot be pinned comes back in `dropped` and is only logged.
  auto pinned = env_.pin(shell, {launcher, driver});
  if (!pinned) {
    const std::optional<std::string> paths[] = {shell, launcher, driver};
    std::string described;
    for (int i = 0; i < 3; ++i) {
      if (i) described += ", ";
      described += std::string(positionNames[i]) + " (" + paths[i].value_or("none in this build") + ")";
    }
    return std::unexpected(pinned.error() + " \u2014 roles: " + described);
  }
  for (const auto& d : pinned->dropped) {
    const char* name = d.index >= 0 && d.index < 3 ? positionNames[d.index] : "a caller";
    log(std::string("caller left out: ") + name + ": " + d.reason);
  }
  PeerRoles roles;
  roles.admission = pinned->admission;
  // An empty slot is skipped but keeps its index, so with no launcher the driver at index 2 still
  // maps to positionCallers[2] and the list holds two entries.
  for (std::size_t i = 0; i < pinned->members.size() && i < 3; ++i)
    if (pinned->members[i]) roles.members.emplace_back(positionCallers[i], *pinned->members[i]);
  return roles;
}

std::expected<PeerRoles, std::string> PeerAuth::buildLiveRoles() const {
  auto bundle = env_.bundlePath ? env_.bundlePath() : std::nullopt;
  if (!bundle)
    return std::unexpected("the helper does not run from inside an application bundle, so there is no shell to pin");
  return makeRoles(*bundle, launcherCodeURL(*bundle), onboardingDriverCodeURL(env_.bundleID(), *bundle));
}

std::expected<PeerRoles, std::string> PeerAuth::roles() {
  // The lock stays held through the build, so connections arriving together wait for one build
  // instead of each starting their own. Callers get a copy and use it after the lock is released.
  std::lock_guard<std::mutex> guard(rolesLock_);
  if (builtRoles_) return *builtRoles_;
  const double now = env_.uptime();
  // With a failure at uptime 100, calls before 110 get the stored reason back and the first call
  // from 110 on builds again. A success is kept and never rebuilt.
  if (lastFailure_ && now - lastFailure_->at < retryAfterSeconds) return std::unexpected(lastFailure_->why);
  auto built = buildLiveRoles();
  if (!built) {
    log("callers' roles not pinned (" + built.error() + "); next try in 10s at the earliest");
    lastFailure_ = Failure{now, built.error()};
    return std::unexpected(built.error());
  }
  builtRoles_ = *built;
  if (lastFailure_) {
    log("callers' roles pinned after an earlier failure");
    lastFailure_.reset();
  }
  return *builtRoles_;
}

std::optional<PeerCaller> PeerAuth::admit(const platform::AuditToken& token, const PeerRoles& roles) const {
  // The first match wins, in the order shell, launcher, driver. The reason inside a failed verdict
  // is dropped, since failing one role says nothing about the next.
  for (const auto& [caller, pin] : roles.members)
    if (env_.verdict(token, pin.requirement)) return caller;
  return std::nullopt;
}

std::optional<PeerCaller> PeerAuth::authorize(const std::optional<platform::AuditToken>& token) {
  auto r = roles();
  // A foreign program may knock thousands of times a second: each kind of
  // refusal is logged once a minute.
  auto refuse = [this](const std::string& kind, const std::string& line) -> std::optional<PeerCaller> {
    if (auto once = refusals_.pass(kind, line, env_.uptime())) log(*once);
    return std::nullopt;
  };
  if (!r) return refuse("no requirement", "no peer requirement (" + r.error() + ") \u2014 refusing the connection");
  if (!token) return refuse("no token", "cannot read the credentials of a caller on the socket \u2014 refusing the connection");
  // Every member requirement is narrower than the admission requirement, and
  // the transport holds each message to the admitted process and executable.
  auto caller = admit(*token, *r);
  if (!caller) return refuse("no role", "a caller on the socket proves no role \u2014 refusing the connection");
  return caller;
}

}  // namespace helper
