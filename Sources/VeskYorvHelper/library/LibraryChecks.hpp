// Whether the services may start on the resolved library, checked before the
// start walks its plan. A managed library is refused while a migration is in
// flight on it, while its build stamp cannot be read, or while the stamp policy
// forbids this build to open it. An existing installation is attached only
// after its corpus, its reachability, its identity and ledger and, for a
// read-only role, its privileges were checked; a refusal that waiting can cure
// hands over to the attach wait.
#pragma once
#include "library/YorvRefusal.hpp"
#include "library/AttachWait.hpp"
#include "runtime/RuntimeCore.hpp"

#include "YorvLibraryConfig.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class LibraryChecks {
 public:
  static constexpr double checkTimeout = 15;

  using Check = std::expected<void, YorvRefusal>;
  using Connection = yorv::YorvPostgresConnection;

  LibraryChecks(RuntimeCore& core, AttachWait& attach);

  // The payload's PostgreSQL version text, "unknown" when it cannot be read.
  std::function<std::string()> postgresVersion;
  // The existing installation's checks; the real ones unless a test replaces them.
  std::function<Check(const std::string& corpus)> corpus;
  std::function<Check(const Connection&, double timeout)> reachable;
  std::function<Check(const Connection&, double timeout)> identityAndLedger;
  std::function<Check(const Connection&, double timeout, std::int64_t generation,
                      const yorv::YorvLibraryResolution&)>
      readOnlyPrivileges;

  // Nothing lets the start go on to its walk; a result ends it.
  std::optional<StartResult> check(const yorv::YorvLibraryResolution& resolution, std::uint64_t asked);

 private:
  std::optional<StartResult> managed();
  std::optional<StartResult> existing(const yorv::YorvLibraryResolution& resolution, std::uint64_t asked);
  // Every role of the library's plan painted failed with one reason.
  void failActiveLanes(const std::string& reason, const std::string& recovery,
                       const std::optional<std::string>& detail);
  StartResult refuseLibrary(const std::string& reason, const std::string& recovery,
                            const std::optional<yorv::YorvStamp>& stamp = std::nullopt);
  Check existingChecks(const yorv::YorvLibraryResolution& resolution, std::uint64_t asked);

  RuntimeCore& core_;
  AttachWait& attach_;
  std::int64_t generation_ = 0;  // the proof attempt of the running check
};

}  // namespace helper
