// The shell's client of the helper's library-setup operations: what the
// helper knows of the library, checking and opening an existing
// installation, and the progress and restart of a managed library's setup.
// Results are in this system's words, the paths in them as they are.
// Operations run one at a time on the onboarding queue; the last library
// report is read from the main thread too, so it sits behind a lock and
// readers get a copy.
#pragma once
#include "YorvLibraryReport.hpp"
#include "YorvLibraryState.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "product/ActionResult.hpp"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

class LibrarySetupModel {
 public:
  using Send = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&)>;

  explicit LibrarySetupModel(Send send);

  ActionResult refresh();  // "library.status"
  ActionResult check(const yorv::YorvLibraryProposal& proposal, const std::optional<std::string>& password);
  ActionResult use(const yorv::YorvLibraryProposal& proposal, const std::optional<std::string>& password);
  yorv::YorvLibraryState progress();  // "library.progress"
  yorv::YorvLibraryState retry();     // "library.retry"

  // "<root> · <user@host:port/db> · <protection line>."
  static std::string describe(const yorv::YorvLibraryReport& report);
  // A copy of the last library report any reply carried.
  std::optional<yorv::YorvLibraryReport> current() const;

 private:
  ActionResult ask(const yorv::YorvRequest& request,
                   const std::function<ActionResult(const yorv::YorvLibraryReport&)>& success);
  yorv::YorvLibraryState state(yorv::YorvOp op, bool statusFallback);

  Send send_;
  mutable std::mutex lock_;
  std::optional<yorv::YorvLibraryReport> current_;
};

}  // namespace shell
