// The semantic indexing section's words for one embedding report: its status
// (the first rule that matches), the short note on the last pass, the
// progress lines and whether Retry failed rows and Check again show at all.
// Pure; any thread. The texts are written as the pane shows them, times in
// the person's own zone and format.
#pragma once
#include "YorvEmbed.hpp"
#include "product/ActionResult.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct SemanticTexts {
  static ActionResult describe(const yorv::YorvEmbedReport& report);
  // " Last pass: <at>. <words>", or " <schedule>.", or nothing.
  static std::string passLine(const yorv::YorvEmbedReport& report);
  static std::vector<std::string> progressLines(const std::optional<yorv::YorvEmbedReport>& report);
  static bool retryVisible(const std::optional<yorv::YorvEmbedReport>& report);
  static bool checkAgainVisible(const std::optional<yorv::YorvEmbedReport>& report);
};

}  // namespace shell
