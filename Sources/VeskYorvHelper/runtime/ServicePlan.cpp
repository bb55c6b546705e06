/*
 * Holds the fixed table of services and derives the start, stop and restart lists from it:
 * active() filters by mode, from() cuts that list at a role, and chain() narrows the result for a
 * restart. The rest turns wait outcomes and starting roles into sentences.
 */
#include "runtime/ServicePlan.hpp"

#include <cmath>

namespace helper {

using yorv::YorvLibraryMode;
using yorv::YorvRole;

const std::vector<ServiceSpec>& Plan::services() {
  // Columns are role, start deadline, stop grace, stop signal, modes, kind and cascades. Row order
  // is start order and must also match the role enumeration, because coversEveryRole() compares
  // the two index by index.
  static const std::vector<ServiceSpec> table{
      {YorvRole::postgres, 60, 20, SIGINT, {YorvLibraryMode::managed}, ServiceKind::longLived, true},
      {YorvRole::ingest, 60, 10, SIGTERM, {YorvLibraryMode::managed}, ServiceKind::longLived, false},
      {YorvRole::web, 45, 5, SIGTERM, {YorvLibraryMode::managed, YorvLibraryMode::existing}, ServiceKind::longLived,
       false},
      {YorvRole::derive, 600, 15, SIGTERM, {YorvLibraryMode::managed}, ServiceKind::scheduled, false},
  };
  return table;
}

std::vector<ServiceSpec> Plan::active(YorvLibraryMode mode) {
  std::vector<ServiceSpec> out;
  for (const auto& s : services())
    if (s.modes.contains(mode)) out.push_back(s);
  return out;
}

const ServiceSpec& Plan::spec(YorvRole role) {
  for (const auto& s : services())
    if (s.role == role) return s;
  // Every role has a row; coversEveryRole() is checked before every start.
  return services().front();
}

std::vector<ServiceSpec> Plan::from(YorvRole role, YorvLibraryMode mode) {
  auto list = active(mode);
  // from(web, managed) gives web and derive; from(ingest, existing) gives nothing, as ingest is
  // not active there.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].role == role) return {list.begin() + static_cast<std::ptrdiff_t>(i), list.end()};
  return {};
}

std::vector<ServiceSpec> Plan::chain(YorvRole role, YorvLibraryMode mode) {
  auto f = from(role, mode);
  // The empty check must come first, since front() on an empty vector is undefined. In managed
  // mode chain(postgres) is all four specs and chain(ingest) is ingest alone.
  if (f.empty() || f.front().cascades) return f;
  return {f.front()};
}

bool Plan::coversEveryRole(const std::vector<ServiceSpec>& list) {
  const auto roles = yorv::allCases<YorvRole>();
  // Equal sizes keep roles[i] in bounds below and rule out a missing or surplus row.
  if (list.size() != roles.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].role != roles[i]) return false;
  return true;
}

YorvError WaitOutcome::error(YorvRole role, double deadline, const std::string& log) const {
  const std::string name(yorv::rawValue(role));
  switch (kind) {
    case Kind::ready:
      return YorvError(name + " reported ready \u2014 this is not an error");
    case Kind::exited:
      return YorvError(name + " exited before it answered \u2014 see " + log);
    case Kind::timedOut:
      // The fraction is dropped, not rounded: 45.9 is written as 45.
      return YorvError(name + " did not answer within " + std::to_string(static_cast<long long>(std::trunc(deadline))) +
                       "s \u2014 see " + log);
    case Kind::abandoned:
      return YorvError(name + " start abandoned: a shutdown was requested");
    case Kind::unusable:
      return YorvError(name + " is running but cannot serve: " + reason);
  }
  // Reached only with a value outside the enumerators; leaving out a default lets the compiler
  // warn when a kind is added.
  return YorvError(name);
}

std::string startingReason(yorv::YorvRole role) {
  switch (role) {
    case yorv::YorvRole::postgres: return "initialising the database";
    case yorv::YorvRole::ingest: return "starting the ingest worker";
    case yorv::YorvRole::web: return "starting waitress";
    // The same words as MaintenanceSchedules::deriveWaiting, kept in two places.
    case yorv::YorvRole::derive: return "waiting for the first derivation pass";
  }
  return {};
}

}  // namespace helper
