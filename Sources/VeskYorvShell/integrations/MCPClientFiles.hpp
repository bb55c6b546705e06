// The one discipline for touching files that belong to other programs (an
// agent client's configuration, the skill files placed in its folders) and
// this app's own small ledgers: bounded reads that never follow a link, a
// fingerprint that proves a file unchanged, an atomic replace that refuses
// links, hard-linked files and concurrent edits, and this app's backup copies
// beside a client's configuration. Every refusal is one sentence saying that
// nothing was written.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

struct MCPDigest {
  // SHA-256 of the bytes as 64 lower-case hexadecimal digits.
  static std::string sha256(std::string_view data);
};

struct MCPConfigFile {
  static constexpr std::size_t readBound = 16 * 1024 * 1024;

  struct Missing {};
  struct Unreadable {};
  // The bytes (at most readBound), missing (no such file), or unreadable: a
  // link, not a regular file, larger than the bound, or an error.
  using Read = std::variant<std::string, Missing, Unreadable>;

  static Read read(const std::string& path);
  // The same for `name` in the folder open at `folder`.
  static Read readAt(int folder, const std::string& name);
};

// A client's file as JSON: the one reader the scan and the registration model
// share, so both take and refuse the same files, and the one writer of such a
// file's text.
struct MCPClientJSON {
  // Nesting deeper than any client writes; a file beyond it is refused whole.
  static constexpr std::size_t maxDepth = 512;

  enum class Refusal { notJSON, tooDeep, duplicateKey };
  struct Problem {
    Refusal refusal = Refusal::notJSON;
    std::string key;  // the key found twice
  };

  static std::expected<nlohmann::json, Problem> parse(std::string_view bytes);
  // Keys in the file's order, for an edit that keeps them there.
  static std::expected<nlohmann::ordered_json, Problem> parseOrdered(std::string_view bytes);
  // The sentence for a file that is too deep or has a key twice.
  static std::string sentence(const std::string& path, const Problem& problem);

  // The text to write back (indented by `indent` and ending in a line feed,
  // or compact when `indent` is below 0): at most
  // MCPConfigFile::readBound bytes, so that this app can read what it wrote;
  // otherwise a sentence that nothing was written.
  static std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value, int indent,
                                                      const std::string& path);
};

struct MCPFileSnapshot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::string digest;  // of the bytes read; of zero bytes when absent
  bool absent = false;
  bool operator==(const MCPFileSnapshot&) const = default;

  // Nothing when the file exists but is unreadable, or its status is not.
  static std::optional<MCPFileSnapshot> take(const std::string& path);
  static std::optional<MCPFileSnapshot> takeAt(int folder, const std::string& name);
};

struct MCPAtomicWrite {
  // What an existing file's permission bits become: its own (keep), its own
  // without those of group and others (narrow, for a file that must end
  // owner-only: nothing is added), or `mode` (replace).
  enum class ExistingMode { keep, narrow, replace };

  // The wall clock, in seconds, that ages the temporaries a killed write left.
  static std::function<double()> clock;

  // Replaces `path` with exactly `data` through platform::replaceFile, or
  // leaves it exactly as it was and no temporary behind. A new file gets `mode`; an existing one keeps its own
  // permission bits (0777 of them) unless told otherwise. With `expecting`,
  // refuses when the file no longer matches that snapshot. The target's
  // folder must exist. The staging files a killed write of this same file
  // left beside it (regular files of this user, untouched for a minute) go
  // first; other names in the folder are never touched.
  static std::expected<void, std::string> publish(std::string_view data, const std::string& path,
                                                  std::uint16_t mode,
                                                  const std::optional<MCPFileSnapshot>& expecting = std::nullopt,
                                                  ExistingMode existing = ExistingMode::keep);
  // The same for `name` in the folder open at `folder` (`path` names the
  // target in sentences): every check and step works on that descriptor.
  static std::expected<void, std::string> publishAt(int folder, const std::string& folderPath,
                                                    const std::string& name, std::string_view data,
                                                    std::uint16_t mode,
                                                    const std::optional<MCPFileSnapshot>& expecting = std::nullopt,
                                                    ExistingMode existing = ExistingMode::keep);
  // Deletes `path` when it still matches `expecting` (a regular file with one
  // link), through the folder it is in; refuses like publish otherwise.
  static std::expected<void, std::string> remove(const std::string& path, const MCPFileSnapshot& expecting);
  // Syncs a folder after `what` was written in it (the folder already open
  // when `folder` is given); problems go to the log only.
  static void syncFolder(const std::string& folderPath, const std::string& what, int folder = -1);
};

struct MCPBackups {
  // What a prune did; each list in the order of the backup list.
  struct Prune {
    std::vector<std::string> removed;
    std::vector<std::string> kept;      // kept by the rule, or because deleting failed
    std::vector<std::string> failures;  // one sentence per backup that could not go
  };

  // "<config>.vesk-backup-": what every backup name begins with.
  static std::string prefix(const std::string& configName);
  // Whether `suffix` (after the prefix) is a stamp, "-" and 8 lower-case hex digits.
  static bool isBackupSuffix(std::string_view suffix);
  // This app's backups beside a configuration file, oldest first.
  static std::vector<std::string> list(const std::string& configPath);
  // Deletes all but the newest `keeping`, and only regular files of this user.
  static Prune prune(const std::string& configPath, int keeping);
};

}  // namespace shell
