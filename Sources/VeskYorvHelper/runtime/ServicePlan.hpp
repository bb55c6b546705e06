// The service plan: which services run in which library mode, in what order
// they start (stopping walks it backwards), how long each may take and how
// each is stopped; the outcome of a readiness wait and why a service is
// skipped. Pure values, no state.
#pragma once
#include "YorvLibraryConfig.hpp"
#include "YorvRoles.hpp"
#include "core/YorvError.hpp"

#include <csignal>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace helper {

enum class ServiceKind {
  longLived,  // a child process that is launched, waited for and supervised
  scheduled,  // passes the runtime arms and runs on schedules
};

struct ServiceSpec {
  yorv::YorvRole role = yorv::YorvRole::postgres;
  double startDeadline = 0;  // seconds the launch may take
  double stopGrace = 0;      // seconds a stop waits after the stop signal
  int stopSignal = SIGTERM;
  std::set<yorv::YorvLibraryMode> modes;
  ServiceKind kind = ServiceKind::longLived;
  bool cascades = false;     // restarting it restarts every later active service
  bool operator==(const ServiceSpec&) const = default;
};

struct Plan {
  // The table, in start order.
  static const std::vector<ServiceSpec>& services();
  // The specs that run in `mode`, in plan order.
  static std::vector<ServiceSpec> active(yorv::YorvLibraryMode mode);
  // The spec of a role; every role has one.
  static const ServiceSpec& spec(yorv::YorvRole role);
  // The active specs from `role` to the end; empty when `role` is not active.
  static std::vector<ServiceSpec> from(yorv::YorvRole role, yorv::YorvLibraryMode mode);
  // What a restart of `role` restarts: all of from() when its first spec
  // cascades, else that spec alone.
  static std::vector<ServiceSpec> chain(yorv::YorvRole role, yorv::YorvLibraryMode mode);
  // True when the plan's roles, in order, are every role in its order.
  static bool coversEveryRole(const std::vector<ServiceSpec>& services = Plan::services());
};

// The result of a readiness wait.
struct WaitOutcome {
  enum class Kind { ready, exited, timedOut, abandoned, unusable };
  Kind kind = Kind::ready;
  std::string reason;  // unusable

  static WaitOutcome ready() { return {Kind::ready, {}}; }
  static WaitOutcome exited() { return {Kind::exited, {}}; }
  static WaitOutcome timedOut() { return {Kind::timedOut, {}}; }
  static WaitOutcome abandoned() { return {Kind::abandoned, {}}; }
  static WaitOutcome unusable(std::string why) { return {Kind::unusable, std::move(why)}; }

  // The sentence of the outcome, beginning with the role's raw name; `log` is
  // the role's log, `deadline` is written in whole seconds.
  YorvError error(yorv::YorvRole role, double deadline, const std::string& log) const;
  bool operator==(const WaitOutcome&) const = default;
};

// Why a service is not started now.
struct Skip {
  std::string reason;    // the lane's reason
  std::string detail;    // what the gate said
  std::string recovery;  // the step shown to the person
  bool operator==(const Skip&) const = default;
};

// The lane's reason while `role` is being started.
std::string startingReason(yorv::YorvRole role);

}  // namespace helper
