#include "integrations/MCPClientPaths.hpp"

#include "System.hpp"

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

std::string MCPClientPaths::home() { return environment("HOME").value_or(platform::homeDirectory()); }

std::string MCPClientPaths::claudeConfig() {
  return environment("CLAUDE_CONFIG_DIR").value_or(home()) + "/.claude.json";
}

std::string MCPClientPaths::codexConfig() {
  return environment("CODEX_HOME").value_or(home() + "/.codex") + "/config.toml";
}

}  // namespace shell
