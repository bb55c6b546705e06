// What the library may read and the optional passes beside it:
// "sources.discover", "sources.read", "sources.write", "pr-sync.status" and
// the three Topics operations. The sources operations never enter the
// runtime queue (discovery waits on a child process, writes serialise on the
// approval's own lock); the Topics operations run on it through `entities`.
// "pr-sync.set" runs on the runtime queue through `setPRSync`; "ingest.start"
// belongs to the runtime's own family and answers here that it is not in
// this build until that arrives.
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
  Outcome prSyncSet(const Call& call);
  Outcome entities(yorv::YorvOp op, const Call& call);
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }

  Dependencies deps_;
};

}  // namespace helper
