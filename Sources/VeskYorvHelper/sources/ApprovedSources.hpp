// What the ingest worker is told to read: approved_sources.json read field by
// field into the five folders of the workers' configuration.
#pragma once
#include <optional>
#include <string>
#include <variant>

namespace helper {

struct ApprovedSources {
  // Each absent when no enabled root of that kind is approved.
  std::optional<std::string> claudeProjectsDir;  // "claude": the root's path
  std::optional<std::string> codexHome;          // "codex": the folder holding the root
  std::optional<std::string> claudeDesktopDir;   // "claude_desktop"
  std::optional<std::string> droidSessionsDir;   // "droid"
  std::optional<std::string> agyHome;            // "agy"

  // How many of the five are set.
  int count() const;
  bool operator==(const ApprovedSources&) const = default;

  struct Unusable {
    std::string sentence;
    bool operator==(const Unusable&) const = default;
  };
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  using Read = std::variant<ApprovedSources, Unusable, Absent>;

  // Reads "approved_sources.json" in `appHome`. The first enabled root of
  // each kind wins; an enabled root of an unknown kind, a root in the wrong
  // list or an enabled root whose path is not absolute makes the whole file
  // unusable, so the worker never reads a folder nobody approved.
  static Read read(const std::string& appHome);
  // The same over the file's bytes (nothing: the file could not be read; then
  // `exists` tells missing from unreadable).
  static Read decode(const std::optional<std::string>& bytes, bool exists);
};

}  // namespace helper
