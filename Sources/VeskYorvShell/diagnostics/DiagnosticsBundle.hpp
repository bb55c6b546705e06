// The diagnostics archive a user sends to support: a small zip of summaries
// that are safe to share (builds, states, counts and sizes). Raw log text,
// corpus text, paths, project names and free-form reasons never enter it;
// every text taken from a file, the status or the sources report is an
// enumeration's word or passes a fixed pattern or allow-list first.
#pragma once
#include "YorvBackgroundItem.hpp"
#include "YorvSources.hpp"
#include "YorvStatus.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace shell {

struct DiagnosticsBundle {
  struct Result {
    std::string path;
    std::string manifest;  // the whole text of MANIFEST.txt
  };
  // A failure: its domain ("DiagnosticsBundle", "POSIX" or "Files"), code
  // and one-sentence description, which the user sees.
  struct Error {
    std::string domain;
    int code = 0;
    std::string description;
  };
  using Archiver = std::function<std::expected<void, Error>(const std::string& folder, const std::string& file)>;

  struct Options {
    bool replacingExisting = true;
    // Zips the staging folder into the partial file; the default writes it
    // in-process within `zipSeconds` of `uptime`.
    Archiver archive;
    std::function<double()> uptime;  // seconds; default: the system's uptime
    double zipSeconds = 15;
    // Moves the partial file into place; tests make it fail.
    std::function<int(const std::string& from, const std::string& to, bool replace)> rename;
    // The folder the staging folder is made in; default: the private temporary folder.
    std::string stagingParent;
  };

  static std::expected<Result, Error> save(const std::string& destination, const std::string& appHome,
                                           const std::optional<yorv::YorvStatus>& status, const std::string& appBuild,
                                           yorv::YorvBackgroundItem background,
                                           const std::optional<yorv::YorvSourcesReport>& sources,
                                           Options options);
  // Replacing an existing archive, with the in-process zip.
  static std::expected<Result, Error> save(const std::string& destination, const std::string& appHome,
                                           const std::optional<yorv::YorvStatus>& status, const std::string& appBuild,
                                           yorv::YorvBackgroundItem background,
                                           const std::optional<yorv::YorvSourcesReport>& sources);

  // The members' texts, each ending with a line feed.
  static std::string healthSummary(const std::optional<yorv::YorvStatus>& status, const std::string& appBuild,
                                   yorv::YorvBackgroundItem background);
  static std::string structuredSummary(const std::string& folder, const std::string& name,
                                       const std::vector<std::string>& keys);
  static std::string sourceSummary(const std::optional<yorv::YorvSourcesReport>& sources);
  static std::string logSummary(const std::string& appHome, std::vector<std::string>& notes);
  static bool versionLike(const std::string& value);
};

}  // namespace shell
