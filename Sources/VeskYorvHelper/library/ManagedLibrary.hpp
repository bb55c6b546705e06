// The managed library after its PostgreSQL is ready: proved and stamped when
// it is already set up, else set up by the payload's library_init.py with its
// journal mirrored into the library state; and the post-start proof (pgvector
// and the cluster's identity) with the build stamp both roads end with.
#pragma once
#include "library/LibraryInit.hpp"
#include "runtime/RuntimeCore.hpp"
#include "library/VectorProbe.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace helper {

class PostStartProof {
 public:
  static constexpr double startTimeout = 20;

  PostStartProof(RuntimeCore& core, VectorProbing& probing) : core_(core), probing_(probing) {}

  // pgvector and the cluster identity of the database that answers.
  YorvResult<> verifyVectorAndRecord(const std::optional<LibraryInit::RecordedSchema>& recorded, bool journalRequired);
  // Writes or refreshes STAMP.json for this build and sets the runtime's stamp.
  YorvResult<> stampManagedLibrary(std::int64_t schemaVersion);

 private:
  RuntimeCore& core_;
  VectorProbing& probing_;
};

class ManagedLibrary : public std::enable_shared_from_this<ManagedLibrary> {
 public:
  ManagedLibrary(RuntimeCore& core, PostStartProof& proof) : core_(core), proof_(proof) {}

  // The runtime role's login check, and the schema update of a set-up
  // library; each runs when its family is present.
  std::function<YorvResult<>()> verifyRuntimeRoleAuthentication;
  std::function<YorvResult<>()> upgradeManagedLibrary;
  LibraryInit::Timing initTiming;

  YorvResult<> prepareManagedLibrary(double deadline);

  // What the journal watcher may record: only progress and failure. A state
  // read while the script rewrites init.json must not reach library.json.
  static bool recordsJournalState(const yorv::YorvLibraryState& state);

 private:
  YorvResult<> readyRoad(std::int64_t schemaVersion);
  YorvResult<> setupRoad(double deadline);

  RuntimeCore& core_;
  PostStartProof& proof_;
};

}  // namespace helper
