// Finding and checking the Codex command-line tool before the scan runs it:
// only a tool in a usual install folder (or the one Connect itself found),
// owned by the user or root, not writable by others, and nowhere external.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connections/MCPSafePath.hpp"

namespace shell {

struct ConnectionVerifiedCLI {
  std::string path;        // normalized, as found
  std::string executable;  // normalized real path
  std::vector<std::string> directories;  // folder of path, then of executable when different
  std::string startFolder;  // the folder its checks judged, where the scan starts it
  bool operator==(const ConnectionVerifiedCLI&) const = default;
};

struct ConnectionCodexCLI {
  static std::vector<std::string> knownDirectories(const std::string& home);
  // `startFolder` is the folder the scan would start the tool in
  // (MCPClientPaths::toolStartFolder()); empty, when there is none it may
  // start in, nothing verifies.
  static std::variant<ConnectionVerifiedCLI, ConnectionScanCode> verify(
      const std::string& path, const std::string& home, const std::optional<std::string>& connectResolved,
      const std::string& startFolder);
  // The PATH the scan runs the tool with: its folders, then /usr/bin and /bin.
  static std::string searchPath(const ConnectionVerifiedCLI& cli);
  // The tool's whole environment: PATH, HOME, TMPDIR and CODEX_HOME, nothing more.
  static std::map<std::string, std::string> environment(const ConnectionVerifiedCLI& cli, const std::string& home,
                                                        const std::string& codexHome, const std::string& tmp);
};

// A throw-away folder for one run of the tool: home/ (CODEX_HOME, holding a
// copy of config.toml), user/ (HOME) and tmp/.
struct ConnectionCodexSandbox {
  std::string folder;

  static std::optional<ConnectionCodexSandbox> make(const std::string& under, const std::string& config);
  // Removes the folder and everything in it; errors are ignored.
  void remove() const;
};

}  // namespace shell
