// Helper statuses as the recovery tests need them: a phase, a mode, and the
// services with their lanes.
#pragma once
#include "YorvStatus.hpp"

#include <optional>
#include <string>
#include <vector>

namespace recoverytest {

inline yorv::YorvService service(yorv::YorvRole role, yorv::YorvHealth health,
                                 std::optional<std::string> reason = std::nullopt, bool planned = true) {
  yorv::YorvService s;
  s.role = role;
  s.lane.health = health;
  s.lane.reason = std::move(reason);
  s.planned = planned;
  return s;
}

inline yorv::YorvStatus status(yorv::YorvPhase phase, yorv::YorvLibraryMode mode,
                               std::vector<yorv::YorvService> services) {
  yorv::YorvStatus s;
  s.phase = phase;
  s.libraryMode = mode;
  s.libraryRoot = "/srv/library";
  s.appHome = "/home/someone/.local/share/vesk-yorv";
  s.services = std::move(services);
  for (const auto& v : s.services)
    if (v.role == yorv::YorvRole::postgres) s.postgres = v.lane;
  return s;
}

}  // namespace recoverytest
