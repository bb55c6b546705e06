// Whether the managed library's cluster is to be created, used as it is, or
// refused because a database existed here and its data directory is gone.
#pragma once
#include "YorvLibraryState.hpp"
#include "YorvStamp.hpp"
#include "YorvStampPolicy.hpp"
#include "core/AppHome.hpp"

#include <optional>
#include <string>

namespace helper {

struct ManagedCluster {
  using StampRead = AppHome::StampRead;

  struct Decision {
    enum class Kind { create, useExisting, refuse };
    Kind kind = Kind::create;
    std::string sentence;  // refuse
    bool operator==(const Decision&) const = default;
  };

  // First match wins: an interrupted migration, an unreadable stamp, a
  // cluster present (PG_VERSION), then each piece of evidence that a
  // database existed here; otherwise create.
  static Decision decide(bool pgVersionPresent, const yorv::YorvLibraryState& recordedState,
                         const std::optional<yorv::YorvMigrationLock::Verdict>& migrationInFlight,
                         bool passwordFilePresent, const StampRead& stamp, const std::string& dataDirectory);

  static std::string missing(const std::string& dataDirectory, const std::string& because);
};

}  // namespace helper
