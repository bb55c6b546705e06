// The first-run page "What may Ombrel Viraro read?": its messages (posted to
// "veskSources"), its replies (to window.__veskSources), the page itself, the
// two first-run steps that follow library setup, and why the approval is
// asked for again.
#pragma once
#include "sources/SourcesModel.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace yorv {
struct YorvStatus;
}

namespace shell {


struct SourcesStep {
  static constexpr const char* messageName = "veskSources";

  enum class Action { discover, save };
  static std::optional<Action> actionFromRaw(std::string_view raw);

  struct Request {
    std::int64_t id = 0;
    Action action = Action::discover;
    std::map<std::string, bool> rootsEnabled;
    std::set<std::string> excluded;
    bool operator==(const Request&) const = default;
  };

  static std::optional<Request> decode(const nlohmann::json& body);
  // The reply from a result and the model's state now. While the model is
  // conflicted the reply says so, and the page then draws what is stored.
  static nlohmann::json reply(std::int64_t id, const ActionResult& result, const SourcesModel& model, bool saved);
  // The result of a save while the model holds no report; nothing is sent.
  static ActionResult nothingToSave();
  static std::string page();

  // Registers "sources" and "finish-setup", replacing earlier copies.
  static void registerSteps(std::function<std::string()> appHome, std::function<void()> show,
                            std::function<void()> finish);
  static std::optional<std::string> reasonToAskAgain(const yorv::YorvStatus& status);
};

}  // namespace shell
