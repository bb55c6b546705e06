/*
 * Brings a managed library into service once its PostgreSQL answers, by one of two roads. After
 * the payload files and the role password are in place, a library recorded as ready is proved, put
 * through the optional login check and upgrade, and stamped; any other goes through the setup
 * script first. On success both roads prove, stamp and then record the ready state, in that order.
 * They share the runtime core's locked state, where the proof leaves the versions that the stamp
 * later reads.
 */
#include "library/ManagedLibrary.hpp"

#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "YorvStampPolicy.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "core/Secrets.hpp"

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace helper {

using yorv::YorvLibraryPhase;
using yorv::YorvLibraryState;
using yorv::YorvRole;

YorvResult<> PostStartProof::verifyVectorAndRecord(const std::optional<LibraryInit::RecordedSchema>& recorded,
                                                   bool journalRequired) {
  const VectorProbe::Verdict verdict = probing_.probeVector(startTimeout);
  // The cluster's identity is judged before the verdict is applied, so a refusal leaves the
  // postgres lane and any held verdict as they were. An unusable verdict carries no identity to
  // compare; unless a required journal is missing, it passes this test and fails at the next one.
  if (auto refusal = ClusterProof::refusal(recorded, verdict, journalRequired, core_.appHome() + "/init.json"))
    return yorvFail(*refusal);
  if (probing_.applyVectorVerdict(verdict, "start")) return {};
  return yorvFail(verdict.reason);
}

YorvResult<> PostStartProof::stampManagedLibrary(std::int64_t schemaVersion) {
  // The pgvector version comes from the shared state, where applying the probe's verdict put it.
  // That is why verifyVectorAndRecord must succeed before this is called.
  const auto [postgres, vector] =
      core_.withState([](LockedState& s) { return std::pair{s.pgVersionSeen, s.pgvectorVersionSeen}; });
  const std::string build = core_.environment().helperBuild;
  const std::string home = core_.appHome();
  const auto read = AppHome::readStampResultAt(home);
  auto write = [&](const std::string& createdAt) -> YorvResult<> {
    yorv::YorvStamp stamp{build, schemaVersion, postgres, vector, createdAt};
    return AppHome::publish(yorv::YorvCoder::encode(stamp), home + "/STAMP.json", true);
  };
  // An unreadable stamp is left in place and does not stop the start. Writing over it would lose
  // the creation time and the build that last opened the library.
  if (read.kind == AppHome::StampRead::Kind::unreadable) {
    core_.log("not stamping: " + read.reason);
  } else if (read.kind == AppHome::StampRead::Kind::present) {
    const yorv::YorvStamp& existing = *read.stamp;
    // The builds are compared before anything is written, so an older build is turned away with
    // the newer build's stamp intact.
    if (yorv::YorvStampPolicy::order(build, existing.appBuild) == yorv::YorvBuildOrder::older)
      return yorvFail("refusing to stamp: this library was last opened by build " + existing.appBuild +
                      " and this is build " + build);
    if (!(existing.appBuild == build && existing.schemaVersion == schemaVersion && existing.pgvectorVersion == vector)) {
      // The creation time is carried over from the existing stamp; only a library without a stamp
      // gets the current time.
      if (auto written = write(existing.createdAt); !written) return written;
      core_.log("library stamp moved from build " + existing.appBuild + " schema " +
                std::to_string(existing.schemaVersion) + " to build " + build + " schema " +
                std::to_string(schemaVersion));
    }
  } else {
    if (auto written = write(yorv::iso8601(core_.now())); !written) return written;
    core_.log("library stamped: build " + build + ", schema " + std::to_string(schemaVersion));
  }
  // The stamp is read back from disk, so the runtime holds what the file really says, including
  // when nothing was written above.
  const auto again = AppHome::readStampResultAt(home);
  core_.withState([&](LockedState& s) { s.stamp = again.stamp; });
  return {};
}

bool ManagedLibrary::recordsJournalState(const YorvLibraryState& state) {
  // Ready is left out on purpose: the two roads set it themselves, after the proof and the stamp.
  return state.kind() == YorvLibraryState::Kind::initializing || state.kind() == YorvLibraryState::Kind::failed;
}

YorvResult<> ManagedLibrary::prepareManagedLibrary(double deadline) {
  const YorvLibraryState recorded = core_.withState([](LockedState& s) { return s.libraryState; });
  // An unreadable record says neither ready nor new, so the start ends here, before either road
  // has changed anything.
  if (recorded.kind() == YorvLibraryState::Kind::unknown)
    return yorvFail("this app's library record cannot be read: " + recorded.reason().value_or(""));
  const std::string root = core_.resources();
  for (const std::string& path : {root + "/runtime/bin/python3", root + "/payload/library_init.py",
                                 root + "/payload/migrations"}) {
    // With an error code, exists does not throw: a path that cannot be examined simply counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      const std::string message = "this build cannot create a library: " + path + " is missing";
      core_.setLibraryState(YorvLibraryState::failed(std::nullopt, message));
      return yorvFail(message);
    }
  }
  auto password = Secrets::ensureRolePassword();
  if (!password) return std::unexpected(password.error());
  core_.withState([&](LockedState& s) { s.rolePassword = *password; });
  // A recorded ready state is not enough by itself. Without a schema version in the journal there
  // is nothing to stamp, so control falls through to setup.
  if (recorded.isReady()) {
    if (auto schema = LibraryInit::recordedSchemaVersion(core_.appHome())) return readyRoad(schema->schemaVersion);
    core_.log("library is recorded ready but its journal reports no schema version \u2014 re-running setup, which is "
              "idempotent, to establish it");
  }
  return setupRoad(deadline);
}

YorvResult<> ManagedLibrary::readyRoad(std::int64_t schemaVersion) {
  // The journal is not required here, so a missing one passes this proof; it is refused further
  // down, before the stamp.
  if (auto proved = proof_.verifyVectorAndRecord(LibraryInit::recordedSchemaVersion(core_.appHome()), false); !proved)
    return proved;
  // The login check comes before the upgrade, so a role that cannot log in stops the start with
  // the schema unchanged. A hook that was not set is skipped.
  if (verifyRuntimeRoleAuthentication)
    if (auto verified = verifyRuntimeRoleAuthentication(); !verified) return verified;
  if (upgradeManagedLibrary)
    if (auto upgraded = upgradeManagedLibrary(); !upgraded) return upgraded;
  if (!LibraryInit::recordedSchemaVersion(core_.appHome()))
    return yorvFail(ClusterProof::noJournalRefusal(core_.appHome() + "/init.json"));
  if (auto stamped = proof_.stampManagedLibrary(schemaVersion); !stamped) return stamped;
  core_.setLibraryState(YorvLibraryState::ready(schemaVersion));
  return {};
}

YorvResult<> ManagedLibrary::setupRoad(double deadline) {
  const std::string home = core_.appHome();
  const std::string root = core_.resources();
  // The script is given the path of the superuser's password file, so the file has to be written
  // before the script runs.
  if (auto written = Secrets::writePGPassword(core_.queueState().pgPassword); !written) return written;
  YorvLibraryPhase from = YorvLibraryPhase::role;
  if (auto journal = AppHome::boundedRead(home + "/init.json", AppHome::boundedReadCeiling)) {
    // A journal left by an unfinished run supplies the phase to show, so progress resumes there
    // and not at role. The phase only feeds the state set below; it is not passed to the script.
    const YorvLibraryState state = LibraryInit::state(*journal);
    if (recordsJournalState(state) && state.phase()) from = *state.phase();
  }
  core_.setLibraryState(YorvLibraryState::initializing(from));
  const std::int64_t port = core_.port(YorvRole::postgres);
  core_.log(std::string("library setup: ") + yorv::YorvNames::managedDatabase + " as " + yorv::YorvNames::managedRole +
            " on 127.0.0.1:" + std::to_string(port) + ", deadline " +
            std::to_string(static_cast<long long>(std::trunc(deadline))) + "s");
  auto socketDirectory = AppHome::pgSocketDirectory();
  if (!socketDirectory) return std::unexpected(socketDirectory.error());

  LibraryInit::Request request;
  request.python = root + "/runtime/bin/python3";
  request.script = root + "/payload/library_init.py";
  request.migrations = root + "/payload/migrations";
  request.appHome = home;
  request.host = "127.0.0.1";
  request.port = static_cast<long>(port);
  request.superuser = yorv::YorvNames::managedSuperuser;
  request.superuserPasswordFile = Secrets::pgPasswordPath();
  request.rolePasswordFile = Secrets::rolePasswordPath();
  request.database = yorv::YorvNames::managedDatabase;
  request.role = yorv::YorvNames::managedRole;
  request.socketDirectory = *socketDirectory;
  request.postmasterPID = core_.pid(YorvRole::postgres);
  request.deadline = deadline;
  request.environment = core_.childEnvironment();
  // The callback holds a weak pointer, so a state reported after this object is gone is dropped
  // and the callback does not keep the object alive. It works only if the object is owned by a
  // shared_ptr; otherwise no progress is mirrored.
  std::weak_ptr<ManagedLibrary> weak = weak_from_this();
  request.onState = [weak](const YorvLibraryState& state) {
    if (!recordsJournalState(state)) return;
    if (auto self = weak.lock()) self->core_.setLibraryState(state);
  };
  const LibraryInit::Outcome outcome = LibraryInit::run(request, initTiming);

  if (auto version = outcome.finalState.schemaVersion(); outcome.finalState.isReady() && version) {
    // The journal is read afresh and now required: setup has just reported success, so a journal
    // that cannot be read means that the cluster cannot be recognised.
    if (auto proved = proof_.verifyVectorAndRecord(LibraryInit::recordedSchemaVersion(home), true); !proved)
      return proved;
    if (auto stamped = proof_.stampManagedLibrary(*version); !stamped) return stamped;
    core_.setLibraryState(YorvLibraryState::ready(*version));
    core_.log("library ready at schema " + std::to_string(*version));
    return {};
  }
  core_.setLibraryState(outcome.finalState);
  core_.log("library setup failed: " + outcome.finalState.operatorDetail());
  core_.log("library setup tail: " + outcome.logTail);
  return yorvFail(outcome.finalState.operatorDetail());
}

}  // namespace helper
