/*
 * Chooses between creating a cluster, using the one present and refusing, from facts the caller
 * has already gathered; it touches no file itself. Refusals that hold even with a cluster in place
 * come first, then the cluster itself, then the signs that a database once existed. Creation is
 * what remains when no such sign is found, so an empty database does not replace a lost one.
 */
#include "postgres/ManagedCluster.hpp"

namespace helper {

using yorv::YorvLibraryPhase;
using yorv::YorvLibraryState;

// `because` is set after "and" and closed with a full stop here, so pass a clause with no capital
// or final stop.
std::string ManagedCluster::missing(const std::string& dataDirectory, const std::string& because) {
  return "this library's PostgreSQL data directory is missing: nothing is at " + dataDirectory + ", and " + because +
         ". The app will not build a new empty database over a library that has one. Restore db/ and run/ together "
         "from the same backup, or finish the migration that moved it \u2014 " +
         std::string(yorv::YorvMigrationLock::runbook) + " \u2014 before starting the app against this library.";
}

ManagedCluster::Decision ManagedCluster::decide(bool pgVersionPresent, const YorvLibraryState& state,
                                                const std::optional<yorv::YorvMigrationLock::Verdict>& migration,
                                                bool passwordFilePresent, const StampRead& stamp,
                                                const std::string& dataDirectory) {
  auto refuse = [](std::string s) { return Decision{Decision::Kind::refuse, std::move(s)}; };
  if (migration) return refuse(migration->reason);
  if (stamp.kind == StampRead::Kind::unreadable)
    return refuse("this library's stamp cannot be read: " + stamp.reason +
                  ". The app will not open a library whose recorded build it cannot check \u2014 an older binary "
                  "meeting a newer schema half-works, which is the expensive kind. Restore STAMP.json from a backup "
                  "or export, or remove it only if you are certain no newer build has opened this library.");
  // Has to come before the evidence below: a password file or a stamp is normal beside a live
  // cluster and would otherwise refuse it.
  if (pgVersionPresent) return {Decision::Kind::useExisting, {}};

  auto gone = [&](const std::string& because) { return refuse(missing(dataDirectory, because)); };
  if (passwordFilePresent)
    return gone("this library already has a database password in run/pg.pw, which is only ever written when a "
                "cluster has been created here");
  // A stamp at schema 0 is no evidence of a database; schema 1 or higher is.
  if (stamp.kind == StampRead::Kind::present && stamp.stamp && stamp.stamp->schemaVersion >= 1)
    return gone("STAMP.json records this library at schema " + std::to_string(stamp.stamp->schemaVersion) +
                ", so a database has run here");
  switch (state.kind()) {
    case YorvLibraryState::Kind::initializing:
      // Relies on an initializing state carrying a phase, as the ready case relies on a schema
      // version; both are dereferenced unchecked.
      return gone("library.json records this library still being built (" +
                  std::string(yorv::rawValue(*state.phase())) + ")");
    case YorvLibraryState::Kind::ready:
      return gone("library.json records this library ready at schema " + std::to_string(*state.schemaVersion()));
    case YorvLibraryState::Kind::failed: {
      auto phase = state.phase();
      // Failing at the files phase is the one failure that still allows creation. A failure with
      // no phase is refused.
      if (phase == YorvLibraryPhase::files) break;
      return gone("library.json records this library failing at " +
                  (phase ? std::string(yorv::rawValue(*phase)) : std::string("no phase")) + " (" +
                  state.reason().value_or("") +
                  "), which is a state it can only reach with a database already created");
    }
    case YorvLibraryState::Kind::unknown:
      // An unreadable state cannot rule out an earlier database, so it refuses too.
      return gone("this library's recorded state could not be read (" + state.reason().value_or("") + ")");
    case YorvLibraryState::Kind::uninitialized:
      break;
  }
  return {Decision::Kind::create, {}};
}

}  // namespace helper
