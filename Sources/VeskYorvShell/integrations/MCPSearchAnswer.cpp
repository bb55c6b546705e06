/*
 * Turns the JSON result of a `viraro_search` call into a summary or one sentence of failure. The
 * entry point looks first for a reported tool error, whose text it puts into the sentence, and
 * only then for the structured summary, which a second step checks part by part. The first part
 * that is missing or of the wrong kind ends that check and is named in the failure. Nothing is
 * kept between calls.
 */
#include "integrations/MCPSearchAnswer.hpp"

#include "Text.hpp"
#include "TextFields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace shell {

using nlohmann::json;

std::optional<std::int64_t> MCPSearchAnswer::integer(const json& value) {
  if (value.is_boolean() || !value.is_number()) return std::nullopt;
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v <= -1000000000000000LL || v >= 1000000000000000LL) return std::nullopt;
    return v;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v >= 1000000000000000ULL) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // A whole number written as a float counts too: 3.0 gives 3, while 3.5 gives nothing. Below
  // 10^15 a double holds whole numbers exactly, so the cast loses nothing.
  const double d = value.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 1e15) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool MCPSearchAnswer::isBoolean(const json& value) { return value.is_boolean(); }

std::optional<bool> MCPSearchAnswer::boolean(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::string MCPSearchAnswer::textOf(const json& result) {
  if (!result.is_object()) return "";
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& item : *content) {
    // One item that is not an object voids the whole text, whereas an object without a "text"
    // string is merely passed over: texts "a" and "b" around such an object give "a", a line feed,
    // "b".
    if (!item.is_object()) return "";
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    out += (first ? "" : "\n") + text->get<std::string>();
    first = false;
  }
  return out;
}

std::expected<MCPSearchSummary, std::string> MCPSearchAnswer::read(const json& result) {
  if (result.is_object()) {
    // The error flag is tested before the summary, so a reply carrying both is reported as failed.
    // A flag that is not a JSON boolean is ignored.
    if (auto error = result.find("isError"); error != result.end() && error->is_boolean() && error->get<bool>()) {
      std::string reason(platform::trimmed(textOf(result), platform::UnicodeTrim::whitespaceAndNewlines));
      const std::string prefix = "Error executing tool viraro_search: ";
      // Trimming has taken the prefix's own last space when nothing follows it.
      if ((reason + " ").starts_with(prefix))
        reason = std::string(platform::trimmed(reason.substr(std::min(prefix.size(), reason.size())),
                                               platform::UnicodeTrim::whitespaceAndNewlines));
      reason = reason.empty() ? "the bridge gave no reason" : platform::prefixCharacters(reason, 300);
      return std::unexpected("viraro_search failed: " + reason);
    }
    if (auto structured = result.find("structuredContent"); structured != result.end() && structured->is_object())
      if (auto search = structured->find("search"); search != structured->end() && search->is_object())
        return summary(*search);
  }
  return std::unexpected(
      "viraro_search answered without its summary: the MCP bridge is older than this app, or not the app's own");
}

std::expected<MCPSearchSummary, std::string> MCPSearchAnswer::summary(const json& search) {
  auto unknown = [](const char* part) {
    return std::unexpected("viraro_search sent a summary this app does not recognise (" + std::string(part) + ")");
  };
  auto field = [&](const char* key) -> const json* {
    auto it = search.find(key);
    return it == search.end() ? nullptr : &*it;
  };
  const json* version = field("version");
  // An empty optional also differs from 1, so a version that is no whole number is refused here as
  // well.
  if (!version || integer(*version) != 1) return unknown("version");
  const json* rows = field("rows");
  auto rowCount = rows ? integer(*rows) : std::nullopt;
  if (!rowCount || *rowCount < 0) return unknown("rows");
  std::optional<std::int64_t> total;
  // A missing or null total stays absent and is accepted; one that is present but negative or not
  // a whole number fails the summary.
  if (const json* t = field("total"); t && !t->is_null()) {
    total = integer(*t);
    if (!total || *total < 0) return unknown("total");
  }
  // The code below reads these by position, so the order of `names` must stay in step with the
  // indexes 0 to 3. All four must be present as booleans; a 0 or 1 is refused.
  std::optional<bool> flags[4];
  const char* names[4] = {"total_is_floor", "degraded", "keyword_only", "fallback"};
  for (int i = 0; i < 4; ++i) {
    const json* f = field(names[i]);
    flags[i] = f ? boolean(*f) : std::nullopt;
    if (!flags[i]) return unknown("flags");
  }
  const json* lanes = field("lanes");
  if (!lanes || !lanes->is_object()) return unknown("lanes");
  std::vector<std::string> failed;
  for (const auto& [lane, value] : lanes->items()) {
    if (!value.is_string()) return unknown("lanes");
    if (value.get<std::string>() == "failed") failed.push_back(lane);
  }
  std::sort(failed.begin(), failed.end());

  std::vector<std::string> warnings;
  // Failed lanes are told only when "degraded" is set. With lanes a and b both "failed", the
  // warning reads "the a, b lane failed".
  if (*flags[1]) {
    if (failed.empty()) {
      warnings.push_back("no search lane ran");
    } else {
      std::string names;
      for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
      warnings.push_back("the " + names + " lane failed");
    }
  }
  // These two stand apart from "degraded", so up to three warnings can be joined with "; ".
  if (*flags[2]) warnings.push_back("keyword-only: the search by meaning did not run");
  if (*flags[3]) warnings.push_back("PostgreSQL is down; this came from the log file");
  MCPSearchSummary out;
  out.rows = *rowCount;
  out.total = total;
  out.totalIsFloor = *flags[0];
  if (!warnings.empty()) {
    std::string joined;
    for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
    out.warning = joined;
  }
  return out;
}

}  // namespace shell
