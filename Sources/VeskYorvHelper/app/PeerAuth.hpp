// Admission of peers: only this bundle's own programs may talk to the helper,
// each proven by the code it runs.
#pragma once
#include "PeerCredentials.hpp"
#include "YorvPeer.hpp"
#include "core/Log.hpp"
#include "requests/PeerCaller.hpp"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper {

struct PeerRoles {
  yorv::YorvPeer::Pin admission;  // every kept role's code satisfies it
  std::vector<std::pair<PeerCaller, yorv::YorvPeer::Pin>> members;  // shell, launcher, onboarding driver
};

class PeerAuth {
 public:
  // What admission reads of the world; tests stand in their own.
  struct Environment {
    std::function<std::optional<std::string>()> bundlePath;  // the application bundle the helper runs from
    std::function<std::string()> bundleID;
    std::function<double()> uptime;  // seconds, CLOCK_BOOTTIME
    std::function<std::expected<yorv::YorvPeer::Roles, std::string>(const std::string&,
                                                                     const std::vector<std::optional<std::string>>&)>
        pin;
    std::function<std::expected<void, std::string>(const platform::AuditToken&, const std::string&)> verdict;
    std::function<void(const std::string&)> log;
  };
  static Environment live();

  explicit PeerAuth(Environment env) : env_(std::move(env)) {}
  // The process's one instance, over the live environment.
  static PeerAuth& shared();

  // The roles, built once; after a failure no new build for 10 seconds.
  std::expected<PeerRoles, std::string> roles();

  // The proven caller of a new connection, or nothing to refuse it (the reason
  // is logged). `token` is absent when the transport could not read one.
  std::optional<PeerCaller> authorize(const std::optional<platform::AuditToken>& token);

  // The caller of the first member whose requirement the peer satisfies.
  std::optional<PeerCaller> admit(const platform::AuditToken& token, const PeerRoles& roles) const;

  // Pins the shell (a bundle) and the optional launcher and driver executables.
  std::expected<PeerRoles, std::string> makeRoles(const std::string& shell, const std::optional<std::string>& launcher,
                                                  const std::optional<std::string>& driver) const;

  // <bundle>/Contents/MacOS/vesk-mcp when it is an executable file.
  static std::optional<std::string> launcherCodeURL(const std::string& bundle);
  // <bundle>/Contents/MacOS/vesk-onboarding-driver when it is an executable
  // file and `bundleID` is the harness identifier.
  static std::optional<std::string> onboardingDriverCodeURL(const std::string& bundleID, const std::string& bundle);

  static constexpr double retryAfterSeconds = 10;

 private:
  std::expected<PeerRoles, std::string> buildLiveRoles() const;
  void log(const std::string& line) const {
    if (env_.log) env_.log(line);
  }

  struct Failure {
    double at = 0;
    std::string why;
  };

  Environment env_;
  std::mutex rolesLock_;
  std::optional<PeerRoles> builtRoles_;
  std::optional<Failure> lastFailure_;
  LogRepeats refusals_;
};

}  // namespace helper
