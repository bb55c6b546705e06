// The nine semantic-indexing operations ("embed.status", ".estimate",
// ".confirm", ".revoke", ".run-now", ".pause", ".resume", ".requeue",
// ".check-again"). Six run a short command of the payload's embedding job
// with the secrets line on its standard input; three are the runtime's run
// controls. Every success ends with a fresh status carrying the action's
// note. They run on the request's thread; the runtime is reached only
// through the host's functions.
#pragma once
#include "passes/EmbedCommand.hpp"
#include "passes/EmbedConsent.hpp"
#include "passes/EmbedSchedule.hpp"

#include "YorvEmbed.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvOp.hpp"
#include "YorvRoles.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

class EmbedOperations {
 public:
  struct Host {
    std::function<yorv::YorvLibraryMode()> mode;  // the runtime's mode for status replies
    std::function<std::string()> resources;       // the bundle's Contents/Resources
    // The short commands' environment before the forbidden keys are taken out.
    std::function<Spawn::Environment()> environment;
    std::function<EmbedScheduleReport()> scheduleReport;
    std::function<yorv::YorvPhase()> phase;
    // The runtime's run now, pause and resume: a note or the failure.
    std::function<std::expected<std::optional<std::string>, std::string>(yorv::YorvOp)> control;
    std::function<void(const std::string&)> log;
    std::function<double()> now;  // Unix seconds
    double shortTimeout = 60;
    double estimateTimeout = 900;
  };

  static constexpr const char* readOnly =
      "This library is read-only. Choose the app's own library from Library to use these controls.";
  static constexpr const char* regionUnreadable =
      "the keyring would not return the OpenAI region; open Settings and choose one";

  explicit EmbedOperations(Host host) : host_(std::move(host)) {}

  std::expected<yorv::YorvEmbedReport, std::string> perform(yorv::YorvOp op, const std::optional<std::string>& estimate,
                                                            const std::optional<std::string>& token,
                                                            const std::optional<std::string>& connection,
                                                            std::optional<std::int64_t> monthlyCapUSD,
                                                            EmbedEstimateRegistry& registry);
  std::expected<yorv::YorvEmbedReport, std::string> status();

  // "--monthly-cap-usd <n>" for 1…1000, nothing extra without a cap; none
  // for any other cap.
  static std::optional<std::vector<std::string>> confirmArguments(std::optional<std::int64_t> monthlyCapUSD);
  // The "consent_id" of 32 lower-case hex digits the confirm command printed.
  static std::optional<std::string> recordedConsent(std::string_view confirmOutput);

 private:
  EmbedCommand::Outcome runShort(const std::string& command, const std::vector<std::string>& extra,
                                 const std::string& input, double timeout);
  std::expected<yorv::YorvEmbedReport, std::string> closing(std::optional<std::string> note,
                                                            const char* consentAfterFailure);
  std::expected<yorv::YorvEmbedReport, std::string> estimate(const std::optional<std::string>& connection,
                                                             EmbedEstimateRegistry& registry);
  std::expected<yorv::YorvEmbedReport, std::string> confirm(const std::optional<std::string>& estimate,
                                                            const std::optional<std::string>& token,
                                                            const std::optional<std::string>& connection,
                                                            std::optional<std::int64_t> cap,
                                                            EmbedEstimateRegistry& registry);
  std::expected<yorv::YorvEmbedReport, std::string> revoke();
  std::expected<yorv::YorvEmbedReport, std::string> requeueOrCheck(yorv::YorvOp op);
  bool managed() const { return host_.mode() == yorv::YorvLibraryMode::managed; }
  void log(const std::string& line) const {
    if (host_.log) host_.log(line);
  }

  Host host_;
};

struct EmbedCheckAgain {
  static std::string note(std::string_view stdoutText);
};

// The pause setting: "embed-paused" in the app home's run folder.
struct EmbedPauseControl {
  static constexpr const char* fileName = "embed-paused";
  static constexpr const char* unreadable =
      "The pause setting cannot be read. Open logs, then click Pause to set it again.";
  // A regular file is paused, none is not; anything else is the sentence.
  static std::expected<bool, std::string> paused(const std::string& runFolder);
  // Makes a removal in `folder` durable; the sentence when it could not.
  static std::expected<void, std::string> sync(const std::string& folder);
};

}  // namespace helper
