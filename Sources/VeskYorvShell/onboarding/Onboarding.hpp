// The message contract of the first-run pages that post to "veskOnboard"
// (the setup page, the existing-library page and the finish page): its
// actions, the decoder of a posted message, the two replies the pages draw,
// and the setup and existing-library pages themselves. All pure.
#pragma once
#include "YorvLibraryReport.hpp"
#include "YorvMCPClient.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {
class YorvLibraryState;
}

namespace shell {


struct Onboarding {
  static constexpr const char* messageName = "veskOnboard";

  // `cancel`: the person leaves the library choice for the library they are on.
  enum class Action { status, probe, attach, progress, retry, finish, connect, semantic, topics, finishDone, start, cancel };
  static std::optional<Action> actionFromRaw(std::string_view raw);
  static std::string rawValue(Action action);
  // finish, connect, semantic, topics, finishDone and start.
  static bool isFinishAction(Action action);
  // The finish actions and cancel: the action alone, with no library or
  // password.
  static bool carriesNoLibrary(Action action);

  struct Request {
    std::int64_t id = 0;
    Action action = Action::status;
    std::optional<yorv::YorvLibraryProposal> proposal;
    std::optional<std::string> password;  // exactly as typed
    std::optional<yorv::YorvMCPClient> client;
    std::optional<bool> on;
    bool operator==(const Request&) const = default;
  };

  // The page message as the web view delivers it; none for anything this
  // shell does not accept.
  static std::optional<Request> decode(const nlohmann::json& body);
  // The port of a "library" object: a whole number as it is; text trimmed,
  // then decimal digits with one optional sign (anything else, a lone sign or
  // an overflow gives 0); none when missing, of another type, or blank.
  static std::optional<std::int64_t> port(const nlohmann::json& value);

  // The argument of window.__veskSetup.
  static nlohmann::json setupReply(std::int64_t id, const yorv::YorvLibraryState& state, const std::string& appHome);
  // "done", "running", "failed" or "pending" for the phase at `index`.
  static std::string phaseState(const yorv::YorvLibraryState& state, int index);
  // The argument of window.__veskOnboard; `kind` is "ok", "warn" or "bad".
  static nlohmann::json reply(std::int64_t id, const std::string& kind, const std::string& headline,
                              const std::string& detail, const std::optional<yorv::YorvLibraryReport>& report);

  // The progress page of a managed library's setup.
  static std::string setupPage();
  // The page that opens an installation someone else runs.
  static std::string page(bool showWelcome, bool onManagedLibrary);
};

}  // namespace shell
