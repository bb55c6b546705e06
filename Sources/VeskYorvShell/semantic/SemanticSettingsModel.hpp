// The state and the helper conversation behind semantic indexing: the last
// embedding report, the estimate on screen with its one-use token, the
// monthly limit typed by the user, and which controls are usable. Driven one
// operation at a time by the action runner on its queue; every operation
// blocks for its round trip and answers one result.
#pragma once
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "product/ActionResult.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class SemanticSettingsModel {
 public:
  // One request with its time-out in seconds: the reply, or why there is none.
  using Send = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&, double)>;

  struct Controls {
    bool estimate = false, runNow = false, pause = false, resume = false, retry = false, turnOff = false,
         checkAgain = false;
    bool operator==(const Controls&) const = default;
  };
  struct CostLines {
    std::string headline, ready, terms;
    bool operator==(const CostLines&) const = default;
  };

  explicit SemanticSettingsModel(Send send);

  ActionResult refresh(bool background);
  ActionResult estimate();
  ActionResult confirm();
  ActionResult pause();
  ActionResult resume();
  ActionResult runNow();
  ActionResult retry();
  ActionResult checkAgain();
  ActionResult turnOff();

  // The limit field's text: true when it holds a whole number of dollars, 1 to 1000.
  bool setMonthlyCap(const std::string& text);

  std::optional<CostLines> costLines() const;
  bool canConfirm() const;
  Controls controls() const;
  ActionResult describe(const yorv::YorvEmbedReport& report) const;
  std::vector<std::string> progressLines() const;
  bool retryVisible() const;
  bool checkAgainVisible() const;

  const std::optional<yorv::YorvEmbedReport>& report() const { return report_; }
  const std::optional<yorv::YorvEmbedEstimate>& shown() const { return shown_; }
  const std::optional<std::string>& shownToken() const { return shownToken_; }
  std::optional<std::int64_t> monthlyCapUSD() const { return monthlyCapUSD_; }

  // Whether a confirmed pass may run on the report's budget, counts and state.
  static bool passMayRun(const yorv::YorvEmbedReport& report);

 private:
  using Presenter = std::function<ActionResult(const yorv::YorvEmbedReport&)>;
  // `advice` ends a refusal's sentence when it tells the person what helps
  // ("Click Refresh to check again."); nothing when the helper's own reason
  // does.
  ActionResult ask(const yorv::YorvRequest& request, double timeout, bool keepState, const Presenter& present,
                   std::optional<std::string> advice = "Click Refresh to check again.");
  ActionResult control(yorv::YorvOp op);
  void forget();

  Send send_;
  std::optional<yorv::YorvEmbedReport> report_;
  std::optional<yorv::YorvEmbedEstimate> shown_;
  std::optional<std::string> shownToken_;
  std::optional<std::int64_t> monthlyCapUSD_;
  // The last call was answered by the helper with a refusal.
  bool refused_ = false;
};

}  // namespace shell
