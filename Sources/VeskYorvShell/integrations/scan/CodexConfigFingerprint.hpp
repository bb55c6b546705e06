// A fingerprint of Codex's `config.toml` that changes when its MCP server
// tables or the verified tool change and stays when unrelated settings are
// edited. No TOML is parsed: a small, conservative line scanner finds the
// [mcp_servers…] tables and gives up, falling back to the whole file's
// identity, on anything it cannot delimit with certainty.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/MCPSafePath.hpp"
#include "integrations/scan/ConnectionCodexCLI.hpp"

namespace shell {

struct CodexConfigFingerprint {
  // "mcp:<sha-256 of the regions>|cli:<tool>", else "file:<stamp>|cli:<tool>".
  static std::string of(const MCPSafePath::Opened& opened, const std::optional<ConnectionVerifiedCLI>& cli);
  // "none", "unreadable", or the executable's "device:inode:seconds.nanoseconds".
  static std::string cliIdentity(const std::optional<ConnectionVerifiedCLI>& cli);
  // The MCP tables, each trimmed of trailing blanks, in file order; nothing
  // when they cannot be told apart for certain.
  static std::optional<std::vector<std::string>> mcpRegions(std::string_view data);
  // For a line whose first non-blank byte at `index` is "[": true for a table
  // header naming mcp_servers, false for another table, nothing otherwise.
  static std::optional<bool> header(std::string_view line, std::size_t index);
  // The bracket depth after a value line; nothing when it leaves a string
  // open or closes more than it opened.
  static std::optional<int> scanValueLine(std::string_view line, int depth);
  static std::string_view trimmed(std::string_view bytes);
  static bool contains(std::string_view haystack, std::string_view needle);
};

}  // namespace shell
