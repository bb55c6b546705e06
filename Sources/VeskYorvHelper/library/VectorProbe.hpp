// Whether pgvector works in the managed cluster that answers, and which
// cluster that is: one psql run of four statements, its verdict, the lane it
// paints, and the supervisor's probe on its own queue: again only when the
// server or the files it loads the extension from may have changed since a
// usable verdict, and at most every 30 s.
#pragma once
#include "runtime/RuntimeCore.hpp"

#include "Dispatch.hpp"
#include "Files.hpp"
#include "core/Spawn.hpp"
#include "library/LibraryInit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace helper {

struct VectorProbe {
  struct Answer {
    std::string version;
    std::string systemIdentifier;
    std::string dataDirectory;
    bool operator==(const Answer&) const = default;
  };
  struct Verdict {
    enum class Kind { usable, broken, unmeasured };
    Kind kind = Kind::unmeasured;
    Answer answer;       // usable
    std::string reason;  // broken, unmeasured
    static Verdict usable(Answer a) { return {Kind::usable, std::move(a), {}}; }
    static Verdict broken(std::string r) { return {Kind::broken, {}, std::move(r)}; }
    static Verdict unmeasured(std::string r) { return {Kind::unmeasured, {}, std::move(r)}; }
    bool operator==(const Verdict&) const = default;
  };
  struct MoveEvidence {
    std::string recordedClient;
    std::string recordedRoot;
    bool clientExistsNow = false;
    std::optional<std::string> rootResolvesNow;
    bool operator==(const MoveEvidence&) const = default;
  };

  static Verdict parse(std::int32_t status, std::string_view output);
  static std::string recovery(const std::string& reason, const std::optional<MoveEvidence>& evidence);
};

// The postmaster a probe talks to.
struct ProbedTarget {
  std::uint64_t generation = 0;
  std::int32_t pid = 0;
  std::int64_t port = 0;
  bool operator==(const ProbedTarget&) const = default;
};

class VectorProbing : public std::enable_shared_from_this<VectorProbing> {
 public:
  static constexpr const char* queueLabel = "net.ombrel.vesk.yorv.vector";
  static constexpr double tickCadence = 30;
  static constexpr double tickTimeout = 8;

  explicit VectorProbing(RuntimeCore& core) : core_(core), queue_(queueLabel) {}
  ~VectorProbing();

  VectorProbe::Verdict probeVector(double timeout);
  // Records the verdict and paints the postgres lane; true for usable.
  bool applyVectorVerdict(const VectorProbe::Verdict& verdict, const std::string& source);
  std::optional<VectorProbe::MoveEvidence> moveEvidence();
  // The supervisor's probe, off the runtime queue, at most every 30 s: while
  // the last verdict is usable, only once the postmaster was replaced, the
  // payload's PostgreSQL folders changed or the client's file is another
  // (or gone: the app was moved). A verdict that is not usable is asked
  // again every 30 s, as it may pass with no such change.
  void probeVectorIfDueLocked();
  // Seconds from now until probeVectorIfDueLocked would probe on the clock:
  // nothing while a usable verdict holds (a change of the files is seen at
  // a tick; a new postmaster comes with an item of its own on the queue).
  std::optional<double> nextProbeLocked();
  ProbedTarget probedPostmaster();

  // Runs the client; tests replace it. Answers (status, output).
  std::function<Spawn::Capture(double timeout)> runClient;
  // The folders the server loads extensions from, as the `pg_config` beside
  // the payload's server names them: the control and script files' (its
  // share folder's "extension") and the modules' (its package library
  // folder). They are the system's where the payload links to the system's
  // PostgreSQL. Asked once, when the watch is made.
  std::vector<std::string> serverExtensionFolders() const;

 private:
  Spawn::Capture runPsql(double timeout);
  // The identity of the client's file now (device and inode), at the path
  // recorded when postgres started; none when it is not there.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> clientIdentity() const;
  // Whether the payload's PostgreSQL folders changed since last asked;
  // the watch is made on first use, of the folders there then.
  bool filesChanged();

  // What a usable verdict held for: the postmaster and the client's file
  // it was given with. Runtime queue.
  struct Held {
    ProbedTarget target;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> client;
  };
  std::optional<Held> held_;
  std::unique_ptr<platform::FolderWatch> filesWatch_;
  RuntimeCore& core_;
  platform::SerialQueue queue_;
};

// The refusals of a database that is not the cluster the library's journal recorded.
struct ClusterProof {
  static std::optional<std::string> refusal(const std::optional<LibraryInit::RecordedSchema>& recorded,
                                            const VectorProbe::Verdict& verdict, bool journalRequired,
                                            const std::string& journalPath);
  static std::string noJournalRefusal(const std::string& journalPath);
};

}  // namespace helper
