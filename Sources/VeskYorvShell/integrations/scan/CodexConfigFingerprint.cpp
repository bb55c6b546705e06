/*
 * Builds a string that stays the same while a Codex configuration's MCP tables and the
 * command-line program stay the same, so edits to other tables leave it alone. The text is walked
 * line by line, with bracket depth carried between lines, and the tables under mcp_servers are cut
 * out and hashed. This is no full TOML parser: whatever the walk can't settle gives nullopt, and
 * the scanner's stamp of the opened file is used instead.
 */
#include "CodexConfigFingerprint.hpp"

#include <sys/stat.h>

#include "Crypto.hpp"
#include "integrations/scan/ConnectionScanner.hpp"

namespace shell {

namespace {

constexpr std::string_view kTable = "mcp_servers";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool CodexConfigFingerprint::contains(std::string_view haystack, std::string_view needle) {
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

std::string_view CodexConfigFingerprint::trimmed(std::string_view bytes) {
  while (!bytes.empty() && (isBlank(bytes.back()) || bytes.back() == '\r' || bytes.back() == '\n'))
    bytes.remove_suffix(1);
  return bytes;
}

// True for an mcp_servers table, false for another table, nullopt when undecided.
// `[mcp_servers.a]` gives true and `[model]` false, while `[mcp_servers_old]` and
// `["mcp_servers".a]` give nullopt, since they hold the name in another form.
std::optional<bool> CodexConfigFingerprint::header(std::string_view line, std::size_t index) {
  std::size_t i = index + 1;
  if (i >= line.size() || line[i] == '[') return std::nullopt;  // [[array of tables]]
  enum class In { none, basic, literal } in = In::none;
  std::size_t close = std::string_view::npos;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (in == In::basic) {
      // Skips the escaped character, so `\"` doesn't end the string.
      if (c == '\\') ++i;
      else if (c == '"') in = In::none;
      else if (c == '\n') return std::nullopt;
    } else if (in == In::literal) {
      if (c == '\'') in = In::none;
      else if (c == '\n') return std::nullopt;
    } else if (c == '"') {
      in = In::basic;
    } else if (c == '\'') {
      in = In::literal;
    } else if (c == '\n' || c == '[') {
      return std::nullopt;
    } else if (c == ']') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  // Only blanks, a carriage return or a comment may follow the closing bracket.
  for (std::size_t j = close + 1; j < line.size(); ++j) {
    char c = line[j];
    if (c == '\n' || c == '#') break;
    if (!isBlank(c) && c != '\r') return std::nullopt;
  }
  std::string_view key = line.substr(index + 1, close - index - 1);
  std::string_view rest = key;
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  if (rest.starts_with(kTable)) {
    std::string_view after = rest.substr(kTable.size());
    while (!after.empty() && isBlank(after.front())) after.remove_prefix(1);
    if (after.empty() || after.front() == '.') return true;
  }
  if (contains(key, kTable)) return std::nullopt;
  return false;
}

// Returns the bracket depth after this line, so an array left open carries on: `args = [` takes
// depth 0 to 1, and a later `]` brings it back. Brackets in strings or comments don't count.
std::optional<int> CodexConfigFingerprint::scanValueLine(std::string_view line, int depth) {
  enum class In { none, basic, literal } in = In::none;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in == In::basic) {
      if (c == '\\') ++i;
      else if (c == '"') in = In::none;
      else if (c == '\n') return std::nullopt;
      continue;
    }
    if (in == In::literal) {
      if (c == '\'') in = In::none;
      else if (c == '\n') return std::nullopt;
      continue;
    }
    if (c == '#') break;
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (--depth < 0) return std::nullopt;
    } else if (c == '"' || c == '\'') {
      if (i + 1 == line.size()) return std::nullopt;
      in = c == '"' ? In::basic : In::literal;
    }
  }
  if (in != In::none) return std::nullopt;
  return depth;
}

// An empty list means no such table was found, which is still an answer; nullopt means the text
// couldn't be divided with certainty.
std::optional<std::vector<std::string>> CodexConfigFingerprint::mcpRegions(std::string_view data) {
  // A multi-line string could hide a table header.
  if (contains(data, "\"\"\"") || contains(data, "'''")) return std::nullopt;
  std::vector<std::string> regions;
  std::optional<std::string> region;
  int depth = 0;
  std::size_t start = 0;
  while (start < data.size()) {
    auto end = data.find('\n', start);
    end = end == std::string_view::npos ? data.size() : end + 1;
    std::string_view line = data.substr(start, end - start);
    start = end;
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    // At a depth above 0 a leading bracket is a nested array's, not a header.
    if (depth == 0 && first < line.size() && line[first] == '[') {
      auto named = header(line, first);
      if (!named) return std::nullopt;
      // Trimming keeps blank lines before the next header out of the hash.
      if (region) regions.emplace_back(trimmed(*region));
      region.reset();
      if (*named) region = std::string(line);
      continue;
    }
    auto next = scanValueLine(line, depth);
    if (!next) return std::nullopt;
    depth = *next;
    if (region) region->append(line);
    else if (contains(line, kTable)) return std::nullopt;
  }
  if (depth != 0) return std::nullopt;
  if (region) regions.emplace_back(trimmed(*region));
  return regions;
}

std::string CodexConfigFingerprint::cliIdentity(const std::optional<ConnectionVerifiedCLI>& cli) {
  if (!cli) return "none";
  struct stat st {};
  // Device, inode and modification time change when the program is replaced or rewritten, without
  // reading it.
  if (::stat(cli->executable.c_str(), &st) != 0) return "unreadable";
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_ino)) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string CodexConfigFingerprint::of(const MCPSafePath::Opened& opened,
                                       const std::optional<ConnectionVerifiedCLI>& cli) {
  const std::string identity = "cli:" + cliIdentity(cli);
  if (auto regions = mcpRegions(opened.data)) {
    std::string fed;
    // The length before each region keeps boundaries distinct: "ab","c" feeds `2\nab1\nc`, but
    // "a","bc" feeds `1\na2\nbc`.
    for (const auto& r : *regions) fed += std::to_string(r.size()) + "\n" + r;
    return "mcp:" + platform::sha256Hex(fed) + "|" + identity;
  }
  return "file:" + ConnectionScanner::stamp(opened) + "|" + identity;
}

}  // namespace shell
