// The helper's status snapshot: what runs, in which phase, for which library.
#pragma once
#include "YorvAttachWait.hpp"
#include "YorvCoder.hpp"
#include "YorvLibraryState.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvRoles.hpp"
#include "YorvStamp.hpp"
#include "YorvUpdateHold.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yorv {

struct YorvService {
  YorvRole role = YorvRole::postgres;
  YorvLane lane;
  bool planned = true;  // written always; a reader takes a missing value as true

  template <class IO>
  void fields(IO& io) {
    io("role", role);
    io("lane", lane);
    if constexpr (IO::reading) {
      std::optional<bool> p;
      io("planned", p);
      planned = p.value_or(true);
    } else {
      io("planned", planned);
    }
  }
  bool operator==(const YorvService&) const = default;
};
YORV_RECORD(yorv::YorvService)

struct YorvStatus {
  std::int32_t helperPID = 0;
  std::string helperBuild;
  std::string appHome;
  std::string transport;
  YorvPhase phase = YorvPhase::idle;
  YorvLibraryMode libraryMode = YorvLibraryMode::managed;
  std::string libraryRoot;
  YorvLibraryState libraryState;
  std::vector<YorvService> services;
  YorvLane postgres;
  YorvLane web;
  std::optional<std::string> webURL;
  std::optional<YorvStamp> stamp;
  std::optional<std::string> sourcesApproval;
  std::optional<std::string> sourcesApprovalReason;
  std::optional<YorvAttachWait> attachWait;
  std::optional<bool> libraryModeResolved;
  std::optional<YorvLibraryUpgrade> libraryUpgrade;
  std::optional<YorvUpdateHold> updateHold;
  std::optional<std::string> helperBundlePath;
  // The clients (raw names) whose credential the keyring keeps locked, so
  // that the running web process serves them not; absent when there is none.
  std::optional<std::vector<std::string>> lockedCredentials;

  // True unless the helper said it does not know its library mode yet.
  bool libraryModeKnown() const { return libraryModeResolved.value_or(true); }

  template <class IO>
  void fields(IO& io) {
    io("helperPID", helperPID);
    io("helperBuild", helperBuild);
    io("appHome", appHome);
    io("transport", transport);
    io("phase", phase);
    io("libraryMode", libraryMode);
    io("libraryRoot", libraryRoot);
    io("libraryState", libraryState);
    io("services", services);
    io("postgres", postgres);
    io("web", web);
    io("webURL", webURL);
    io("stamp", stamp);
    io("sourcesApproval", sourcesApproval);
    io("sourcesApprovalReason", sourcesApprovalReason);
    io("attachWait", attachWait);
    io("libraryModeResolved", libraryModeResolved);
    io("libraryUpgrade", libraryUpgrade);
    io("updateHold", updateHold);
    io("helperBundlePath", helperBundlePath);
    io("lockedCredentials", lockedCredentials);
  }
  bool operator==(const YorvStatus&) const = default;
};
YORV_RECORD(yorv::YorvStatus)

}  // namespace yorv
