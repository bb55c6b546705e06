// Sorts one MCP server entry of an agent client's configuration: this
// installation's launcher, an outdated registration of it, the older memory
// server the library replaced (proven or possible), another program on our
// entry name, or something unrelated. It reads configuration values, paths and
// a few file facts; it never runs or writes anything.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class ConnectionEntryKind { ours, staleOurs, provenLegacy, possibleLegacy, foreign, ignored };

std::string_view rawValue(ConnectionEntryKind kind);
std::optional<ConnectionEntryKind> connectionEntryKind(std::string_view raw);

// One configuration entry as the classifier sees it.
struct ConnectionLaunch {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::set<std::string> envKeys;
  std::optional<std::string> apiURL;  // env VESK_API_URL when a non-empty string
  bool operator==(const ConnectionLaunch&) const = default;

  // An entry of a Claude Code server table; nothing when it is not an object.
  static std::optional<ConnectionLaunch> claude(const std::string& name, const nlohmann::json& value);
};

// What an entry would actually run, worked out from its command line.
struct ConnectionExecution {
  std::optional<std::string> script;  // absolute path of the Python script
  std::optional<std::string> workDir;
  std::vector<std::string> wrapperAddresses;  // VESK_API_URL= of an env wrapper, as written
  bool operator==(const ConnectionExecution&) const = default;
};

struct ConnectionClassifier {
  struct Verdict {
    ConnectionEntryKind kind = ConnectionEntryKind::ignored;
    std::string code;  // empty for ignored entries
    bool operator==(const Verdict&) const = default;
  };

  std::string client;  // the launcher's only argument: "claude-code" or "codex"
  std::string home;    // normalized
  std::set<std::string> owned;     // launcher paths this installation owns now
  std::set<std::string> recorded;  // every launcher path ever written, as written and resolved
  std::string bundlePath;
  std::optional<std::string> sourceWindowDir;
  std::map<std::string, bool> checkoutCache;  // isCheckout verdicts by normalized folder

  // The verdict for one entry; `scopeDir` is the project folder holding it.
  Verdict classify(const ConnectionLaunch& launch, const std::optional<std::string>& scopeDir);

  std::optional<ConnectionExecution> execution(const ConnectionLaunch& launch,
                                               const std::optional<std::string>& scopeDir) const;
  static std::vector<std::string> addresses(const ConnectionLaunch& launch);
  static bool isRetiredLoopback(std::string_view address);
  // A source checkout of the older memory server; cached per folder.
  bool isCheckout(const std::string& folder);

  std::string expand(const std::string& path) const;
  std::optional<std::string> resolve(const std::string& path,
                                     const std::vector<std::optional<std::string>>& bases) const;
  static std::string lexical(std::string_view path);
  static bool isPython(std::string_view program);
  static std::optional<std::string> pythonScript(const std::vector<std::string>& arguments);

 private:
  bool recordedPathHoldsAnotherInstall(const std::string& command) const;
};

}  // namespace shell
