// Reads the library's answer to the launcher test's one `viraro_search` call
// into a small summary, or one sentence saying why it cannot be trusted. The
// server's machine-readable summary is checked strictly, so an older or a
// foreign server is reported as such rather than misread.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace shell {

struct MCPSearchSummary {
  std::int64_t rows = 0;
  std::optional<std::int64_t> total;  // absent when the server did not know
  bool totalIsFloor = false;
  std::optional<std::string> warning;  // why the search ran degraded
  bool operator==(const MCPSearchSummary&) const = default;
};

struct MCPSearchAnswer {
  // The "result" of the JSON-RPC reply.
  static std::expected<MCPSearchSummary, std::string> read(const nlohmann::json& result);
  // "structuredContent"."search".
  static std::expected<MCPSearchSummary, std::string> summary(const nlohmann::json& search);
  // The "text" strings of "content", joined by line feeds.
  static std::string textOf(const nlohmann::json& result);
  // A whole JSON number below 10^15 in magnitude; never a boolean.
  static std::optional<std::int64_t> integer(const nlohmann::json& value);
  static std::optional<bool> boolean(const nlohmann::json& value);
  static bool isBoolean(const nlohmann::json& value);
};

}  // namespace shell
