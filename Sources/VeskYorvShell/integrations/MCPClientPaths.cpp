#include "integrations/MCPClientPaths.hpp"

#include "System.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace shell {

std::optional<std::string> MCPClientPaths::environment(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  std::string v(raw);
  const char* blanks = " \t\n\r\v\f";
  auto first = v.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(blanks) - first + 1);
  return v;
}

std::string MCPClientPaths::home() { return environment("HOME").value_or(platform::accountHomeDirectory()); }

std::string MCPClientPaths::claudeConfig() {
  return environment("CLAUDE_CONFIG_DIR").value_or(home()) + "/.claude.json";
}

std::string MCPClientPaths::codexConfig() {
  return environment("CODEX_HOME").value_or(home() + "/.codex") + "/config.toml";
}

std::string MCPClientPaths::configPath(yorv::YorvMCPClient client) {
  switch (client) {
    case yorv::YorvMCPClient::claudeCode:
      return claudeConfig();
    case yorv::YorvMCPClient::codex:
      return codexConfig();
    case yorv::YorvMCPClient::wiki:
      break;
  }
  return "";
}

std::string MCPClientPaths::cliName(yorv::YorvMCPClient client) {
  switch (client) {
    case yorv::YorvMCPClient::claudeCode:
      return "claude";
    case yorv::YorvMCPClient::codex:
      return "codex";
    case yorv::YorvMCPClient::wiki:
      break;
  }
  return "";
}

std::vector<std::string> MCPClientPaths::fixedSearchPaths() {
  return {home() + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
}

std::vector<std::string> MCPClientPaths::searchPaths() {
  std::vector<std::string> out = fixedSearchPaths();
  const std::string path = environment("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    // A relative folder would depend on wherever the tool happens to start.
    if (piece.starts_with("/") && std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::string MCPClientPaths::describeSearchPaths() {
  std::string out;
  for (const auto& folder : fixedSearchPaths()) out += (out.empty() ? "" : ", ") + folder;
  return out + ", or anywhere on PATH";
}

std::optional<std::string> MCPClientPaths::executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (const auto& folder : searchPaths()) {
    std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace shell
