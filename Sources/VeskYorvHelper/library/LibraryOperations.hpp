// The library family of requests: the first-run library pages (report,
// probe, attach, set up, retry, progress) and the Library page (facts, export
// copy, reviewed update, ending a stuck statement).
#pragma once
#include "requests/Handler.hpp"
#include "library/LibraryRuntime.hpp"
#include "library/LibrarySetup.hpp"
#include "library/YorvRefusal.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class LibraryOperations : public OperationFamily {
 public:
  struct Dependencies {
    Runtime* runtime = nullptr;         // status, stop and start
    LibraryRuntime* library = nullptr;  // the runtime's library members
    std::function<void(const std::string&)> log;
  };

  explicit LibraryOperations(Dependencies deps) : deps_(std::move(deps)) {}

  Outcome perform(yorv::YorvOp op, const Call& call) override;

  // Probes, or attaches (restarting the services on the library).
  std::expected<yorv::YorvLibraryReport, YorvRefusal> libraryAction(yorv::YorvOp op,
                                                                    const yorv::YorvLibraryProposal& proposal,
                                                                    const std::optional<std::string>& password);

 private:
  void log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
  }
  Dependencies deps_;
};

}  // namespace helper
