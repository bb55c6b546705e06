// The records of a connection scan: one classified entry and its JSON object,
// the cut of an entry list to its cap, the tally by scope and kind, the
// snapshot file `run/mcp-config-scan.json` (kept under 256 KiB) and the file of
// approved project folders `state/connection-scan-roots.json`. Values and
// bytes only; nothing here touches the disk.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/scan/ConnectionClassifier.hpp"

namespace shell {

struct ConnectionScanEntry {
  enum class Scope { user, project, repo };

  std::string name;
  ConnectionEntryKind kind = ConnectionEntryKind::ignored;
  std::string code;
  Scope scope = Scope::user;
  std::string configPath;
  std::optional<std::string> dir;  // the project folder (project and repo scopes)
  bool operator==(const ConnectionScanEntry&) const = default;

  // The entry object: the name cut to 200 characters, "project" or "repo" by scope.
  nlohmann::json json() const;
  // An entry read back from its object; nothing without a string name and a known kind.
  static std::optional<ConnectionScanEntry> from(const nlohmann::json& object, Scope scope);
};

std::string_view rawValue(ConnectionScanEntry::Scope scope);

struct BoundedEntries {
  std::vector<ConnectionScanEntry> kept;
  bool truncated = false;
};
// Sorted by kind, folder and name; cut to `cap` keeping one of every kind
// found (but ignored) before filling up in order.
BoundedEntries boundedEntries(std::vector<ConnectionScanEntry> entries, std::size_t cap);

// One client's entries counted by scope and kind (ignored ones never).
struct ConnectionFacts {
  std::map<ConnectionScanEntry::Scope, std::map<ConnectionEntryKind, std::int64_t>> counts;
  bool complete = true;
  bool repoComplete = true;

  void count(const std::vector<ConnectionScanEntry>& entries);
  // Every scope and every counted kind, 0 included.
  nlohmann::json json() const;
};

struct ConnectionSnapshot {
  static constexpr std::size_t cap = 262144;
  // The file's bytes; shrinks entry lists (10, then 0), then replaces whole
  // records largest first; nothing when even that does not fit.
  static std::optional<std::string> encode(const nlohmann::json& clients, std::int64_t scanGen,
                                           const std::string& scannedAt, const std::string& helperBuild);
  // The generation an earlier file carries; 0 when there is none to read.
  static std::int64_t previousGeneration(const std::optional<std::string>& bytes);
};

struct ConnectionScanRoots {
  // Normalized, without duplicates, sorted.
  static std::optional<std::string> encode(const std::vector<std::string>& roots);
  // The absolute roots in file order; nothing when the file is not valid.
  static std::optional<std::vector<std::string>> parse(std::string_view bytes);
};

// JSON read with no reading options: a top-level scalar is no document.
std::optional<nlohmann::json> parseDocument(std::string_view bytes);

}  // namespace shell
