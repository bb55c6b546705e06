// Where the agent clients keep their configuration files.
#pragma once
#include <optional>
#include <string>

namespace shell {

struct MCPClientPaths {
  // The named environment value trimmed of white space and line breaks;
  // nothing when unset or empty.
  static std::optional<std::string> environment(const std::string& name);
  // $CLAUDE_CONFIG_DIR (else $HOME, else the account's home) + "/.claude.json".
  static std::string claudeConfig();
  // $CODEX_HOME (else $HOME or the account's home + "/.codex") + "/config.toml".
  static std::string codexConfig();
  // $HOME, else the account's home folder.
  static std::string home();
};

}  // namespace shell
