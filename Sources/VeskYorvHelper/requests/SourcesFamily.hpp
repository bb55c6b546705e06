// What the library may read and the optional passes beside it:
// "sources.discover", "sources.read", "sources.write", "pr-sync.status" and
// the three Topics operations. The sources operations never enter the
// runtime queue (discovery waits on a child process, writes serialise on the
// approval's own lock); the Topics operations run on it through `entities`.
// "ingest.start" starts a skipped ingest worker on the runtime queue and
// answers with its lane and the status; "pr-sync.set" runs on the runtime
// queue through `setPRSync`.
#pragma once
#include "Handler.hpp"
#include "sources/SourceApproval.hpp"

#include "YorvEntities.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class SourcesFamily final : public OperationFamily {
 public:
  struct Dependencies {
    std::string appHome;
    // The runtime's discovery of the session folders.
    SourceApproval::Discovery discover;
    // The runtime's Topics control, run on its queue.
    std::function<std::expected<yorv::YorvEntitiesReport, std::string>(yorv::YorvOp,
                                                                      const std::optional<std::string>&)>
        entities;
    // The runtime's pull-request switch, run on its queue: the state read back.
    std::function<std::expected<bool, std::string>(bool on)> setPRSync;
    std::function<void(const std::string&)> log;
    // The runtime's start of a skipped ingest worker and its status.
    std::function<yorv::YorvLane()> startIngest;
    std::function<yorv::YorvStatus(std::string_view transport)> status;
  };

  static constexpr const char* needsApproval =
      "sources.write needs an approval \u2014 the roots and the project folders that were ticked. The helper "
      "approves nothing on its own.";
  static constexpr const char* prSyncNeeds = "pr-sync.set needs \"on\" or \"off\"";
  static constexpr const char* conflict =
      "somebody else changed what this app may read while this window was open. Nothing has been overwritten "
      "\u2014 this is what is saved now.";

  explicit SourcesFamily(Dependencies deps) : deps_(std::move(deps)) {}

  Outcome perform(yorv::YorvOp op, const Call& call) override;

 private:
  Outcome discover();
  Outcome read();
  Outcome write(const Call& call);
  Outcome prSyncStatus();
  Outcome startIngest(const Call& call);
  Outcome prSyncSet(const Call& call);
  Outcome entities(yorv::YorvOp op, const Call& call);
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }

  Dependencies deps_;
};

}  // namespace helper
