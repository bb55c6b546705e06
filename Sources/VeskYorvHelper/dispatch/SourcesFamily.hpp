// What the library may read and the optional passes beside it:
// "sources.discover", "sources.read", "sources.write", "pr-sync.status" and
// the three Topics operations. The sources operations never enter the
// runtime queue (discovery waits on a child process, writes serialise on the
// approval's own lock); the Topics operations run on it through `entities`.
// "ingest.start" and "pr-sync.set" belong to the runtime's own families and
// answer here that they are not in this build until those arrive.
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
    std::function<void(const std::string&)> log;
  };

  static constexpr const char* needsApproval =
      "sources.write needs an approval \u2014 the roots and the project folders that were ticked. The helper "
      "approves nothing on its own.";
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
  Outcome entities(yorv::YorvOp op, const Call& call);
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }

  Dependencies deps_;
};

}  // namespace helper
