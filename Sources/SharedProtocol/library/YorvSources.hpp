// Approved sources: the agent-session folders the library may read, the
// approval document stored as "approved_sources.json" in the library home,
// and the discovery report from which the sources pages build it.
#pragma once
#include "YorvCopy.hpp"
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

struct YorvSourcesSchema {
  static constexpr std::int64_t version = 1;
  static constexpr const char* fileName = "approved_sources.json";
  static constexpr const char* writtenMarker = ".approval-written";
};

enum class YorvSourceKind { claude, codex, claudeDesktop, droid, agy };
YORV_ENUM(YorvSourceKind, {YorvSourceKind::claude, "claude"}, {YorvSourceKind::codex, "codex"},
          {YorvSourceKind::claudeDesktop, "claude_desktop"}, {YorvSourceKind::droid, "droid"},
          {YorvSourceKind::agy, "agy"})

// The name shown for a source and the line under it.
std::string_view title(YorvSourceKind kind);
std::string_view blurb(YorvSourceKind kind);
// Whether a newly offered folder of this kind starts switched on.
bool defaultEnabled(YorvSourceKind kind);
// Whether the document files roots of this kind under "added_roots".
bool isAdded(YorvSourceKind kind);

// One approved folder. The kind is kept as text so that a document naming an
// unknown kind still reads (and is then refused).
struct YorvSourceRoot {
  std::string kind;
  std::string path;
  bool enabled = false;
  std::optional<std::string> real;  // the resolved path recorded at approval

  static YorvSourceRoot make(YorvSourceKind kind, std::string path, bool enabled,
                             std::optional<std::string> real = std::nullopt) {
    return {std::string(rawValue(kind)), std::move(path), enabled, std::move(real)};
  }
  std::optional<YorvSourceKind> known() const { return fromRaw<YorvSourceKind>(kind); }

  template <class IO>
  void fields(IO& io) {
    io("kind", kind);
    io("path", path);
    io("enabled", enabled);
    io("real", real);
  }
  bool operator==(const YorvSourceRoot&) const = default;
};
YORV_RECORD(yorv::YorvSourceRoot)

// The approval. In JSON the roots of added kinds go to "added_roots" (left out
// when there are none); `placement` is only ever set by reading, never
// written: it names the first root that stood in the wrong list.
struct YorvSourcesDocument {
  std::int64_t version = YorvSourcesSchema::version;
  std::vector<YorvSourceRoot> roots;
  std::vector<std::string> excludedProjects;
  std::optional<std::string> placement;

  static YorvSourcesDocument make(std::vector<YorvSourceRoot> roots, std::vector<std::string> excludedProjects) {
    return {YorvSourcesSchema::version, std::move(roots), std::move(excludedProjects), std::nullopt};
  }

  // Nothing when the document is acceptable, else the first fault.
  std::optional<std::string> refusal() const;

  template <class IO>
  void fields(IO& io) {
    io("version", version);
    if constexpr (IO::reading) {
      std::optional<std::vector<YorvSourceRoot>> plain, added;
      std::optional<std::vector<std::string>> excluded;
      io("roots", plain);
      io("added_roots", added);
      io("excluded_projects", excluded);
      assemble(plain.value_or(std::vector<YorvSourceRoot>{}), added.value_or(std::vector<YorvSourceRoot>{}));
      excludedProjects = excluded.value_or(std::vector<std::string>{});
    } else {
      std::vector<YorvSourceRoot> plain, added;
      for (const auto& r : roots) {
        auto k = r.known();
        (k && isAdded(*k) ? added : plain).push_back(r);
      }
      io("roots", plain);
      if (!added.empty()) io("added_roots", added);
      io("excluded_projects", excludedProjects);
    }
  }
  bool operator==(const YorvSourcesDocument&) const = default;

 private:
  void assemble(std::vector<YorvSourceRoot> plain, std::vector<YorvSourceRoot> added);
};
YORV_RECORD(yorv::YorvSourcesDocument)

// Why reading a folder failed.
struct YorvSourceError {
  std::string code;
  std::int64_t errorNumber = 0;  // JSON key "errno"
  std::string message;

  template <class IO>
  void fields(IO& io) {
    io("code", code);
    io("errno", errorNumber);
    io("message", message);
  }
  bool operator==(const YorvSourceError&) const = default;
};
YORV_RECORD(yorv::YorvSourceError)

// One project folder found under a root.
struct YorvSourceProject {
  std::string dir;  // the text the approval's excluded projects hold
  std::optional<std::string> displayName;
  bool namedFromSession = false;
  std::int64_t sessions = 0;
  std::int64_t bytes = 0;
  std::optional<std::string> lastModified;
  bool nameVerified = false;
  bool readable = false;
  bool partial = false;
  std::optional<YorvSourceError> error;

  std::string label() const { return displayName && !displayName->empty() ? *displayName : dir; }
  std::string provenance() const {
    if (nameVerified) return "name read from this folder's own sessions";
    if (namedFromSession) return "name not verified";
    return "folder name";
  }

  template <class IO>
  void fields(IO& io) {
    io("dir", dir);
    io("displayName", displayName);
    io("namedFromSession", namedFromSession);
    io("sessions", sessions);
    io("bytes", bytes);
    io("lastModified", lastModified);
    io("nameVerified", nameVerified);
    io("readable", readable);
    io("partial", partial);
    io("error", error);
  }
  bool operator==(const YorvSourceProject&) const = default;
};
YORV_RECORD(yorv::YorvSourceProject)

// One session folder found for a source kind.
struct YorvDiscoveredRoot {
  enum class State { ready, absent, unknown };

  YorvSourceKind kind = YorvSourceKind::claude;
  std::string path;
  bool exists = false;
  bool readable = false;
  std::string real;
  std::int64_t fileCount = 0;
  bool partial = false;
  bool enabled = false;
  std::optional<YorvSourceError> error;
  std::vector<YorvSourceProject> projects;

  // Without a resolved path, the path stands for it.
  static YorvDiscoveredRoot make(YorvSourceKind kind, std::string path, std::optional<std::string> real, bool exists,
                                 bool readable, std::int64_t fileCount, bool partial, bool enabled,
                                 std::optional<YorvSourceError> error, std::vector<YorvSourceProject> projects) {
    std::string resolved = real ? *real : path;
    return {kind,      std::move(path), exists,  readable,         std::move(resolved),
            fileCount, partial,         enabled, std::move(error), std::move(projects)};
  }

  State state() const;
  bool canEnable() const { return exists; }
  std::string detail() const;

  template <class IO>
  void fields(IO& io) {
    io("kind", kind);
    io("path", path);
    io("exists", exists);
    io("readable", readable);
    io("real", real);
    io("fileCount", fileCount);
    io("partial", partial);
    io("enabled", enabled);
    io("error", error);
    io("projects", projects);
  }
  bool operator==(const YorvDiscoveredRoot&) const = default;
};
YORV_RECORD(yorv::YorvDiscoveredRoot)

YORV_ENUM(YorvDiscoveredRoot::State, {YorvDiscoveredRoot::State::ready, "ready"},
          {YorvDiscoveredRoot::State::absent, "absent"}, {YorvDiscoveredRoot::State::unknown, "unknown"})

// What discovery found.
struct YorvSourcesReport {
  std::int64_t version = 0;
  std::string approvalState;  // "ok" and "moved" are the words acted on
  std::optional<std::string> approvalReason;
  std::string approvalPath;
  std::vector<std::string> excludedProjects;
  std::vector<YorvDiscoveredRoot> roots;

  bool isAnswered() const { return approvalState == "ok"; }
  bool recordsChoices() const { return approvalState == "ok" || approvalState == "moved"; }
  // The approval the report proposes.
  YorvSourcesDocument defaultDocument() const;

  template <class IO>
  void fields(IO& io) {
    io("version", version);
    io("approvalState", approvalState);
    io("approvalReason", approvalReason);
    io("approvalPath", approvalPath);
    io("excludedProjects", excludedProjects);
    io("roots", roots);
  }
  bool operator==(const YorvSourcesReport&) const = default;
};
YORV_RECORD(yorv::YorvSourcesReport)

struct YorvSourcesCopy {
  static inline const std::string systemBoundary =
      std::string(YorvCopy::product) +
      " reads the session files Claude Code, Codex, Droid and the Antigravity CLI already write in your home folder. "
      "Linux does not gate those folders beyond their file permissions, so there is nothing to approve elsewhere "
      "\u2014 the approval below is ours, not the system's.";
  static constexpr const char* namesProvenance =
      "To show these names, the app read the first line of one session file in each folder. Nothing is stored or "
      "indexed until you continue.";
  static constexpr const char* takesEffect = "Changes take effect at the next full scan (within 5 minutes).";
  static constexpr const char* refusedFolder =
      "The app may not read this folder: its file permissions keep your account out. Give your account read permission "
      "on it (for example chmod -R u+rX in a terminal), or keep sessions in the default location.";
};

}  // namespace yorv
