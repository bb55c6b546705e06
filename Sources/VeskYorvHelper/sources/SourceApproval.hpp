// The helper's side of the approval exchange: listing the session folders
// through the payload's sources.py, reading and checking approved_sources.json,
// storing a new approval only against a fresh listing and the digest the
// caller saw, and the approval status word of the status reply.
//
// Two locks: one serialises the compare-and-write step of write(), so two
// writers never interleave between the comparison and the rename; the other
// guards the cached status word, its stamp and the folder watch that says when
// the stamp may have moved. Everything else may run on any thread.
#pragma once
#include "core/Environment.hpp"

#include "YorvCoder.hpp"
#include "YorvSources.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

struct SourceApproval {
  static constexpr double discoverTimeout = 60;
  static constexpr double statusTimeout = 15;
  static constexpr double statusCacheSeconds = 10;

  using Report = std::expected<yorv::YorvSourcesReport, std::string>;
  using Discovery = std::function<Report()>;

  struct WriteOutcome {
    enum class Kind { stored, conflict, refused };
    Kind kind = Kind::refused;
    std::optional<yorv::YorvSourcesDocument> document;  // stored: as written; conflict: on disk, if readable
    std::string digest;                                  // stored, conflict
    std::string sentence;                                // refused

    static WriteOutcome refused(std::string s) { return {Kind::refused, std::nullopt, {}, std::move(s)}; }
  };

  struct Status {
    std::string word;
    std::optional<std::string> reason;
    bool operator==(const Status&) const = default;
  };

  // Runs "sources.py discover" (60 s) and decodes its one JSON object.
  static Report discover(const std::string& python, const std::string& script, const ChildEnvironment& environment);
  // discover() with the bundle's python and script in the child environment
  // of the recorded library.
  static Report discoverSources();
  static Report decode(std::string_view output);
  static std::vector<yorv::YorvSourceProject> projects(const yorv::Json* value);
  static std::optional<yorv::YorvSourceError> error(const yorv::Json* value);

  // The stored approval; nothing when there is no file; or a sentence.
  static std::expected<std::optional<yorv::YorvSourcesDocument>, std::string> read(const std::string& path);
  // Whether this app decides what the recorded library reads.
  static std::expected<void, std::string> writableHere();
  // `expecting`: the digest the caller showed the user ("absent" matches a
  // missing file); nothing writes without the check.
  static WriteOutcome write(const yorv::YorvSourcesDocument& document, const std::optional<std::string>& expecting,
                            const std::string& path, const Discovery& discovering);

  // SHA-256 of the bytes as 64 lower-case hex digits.
  static std::string digest(std::string_view bytes);
  // The digest of the file's bytes, or "absent" when they cannot be read.
  static std::string digestOfFile(const std::string& path);
  // approved_sources.json in the library home.
  static std::string approvalPath();
  // What changes whenever the file at `approvalPath` or any approved folder does.
  static std::string fileStamp(const std::string& approvalPath);
  static std::vector<std::string> alertLogArguments();
  static std::expected<Status, std::string> runStatus();
  // The cached word while the stamp stays; a failed run is "unknown" with its
  // sentence and is tried again after 10 s. The stamp is taken again when a
  // watch over the approval's folder and its approved folders' parents sees a
  // change, and at least every 10 s; while the status script runs, other
  // callers wait for its answer. The second form is for a caller that already
  // knows the library home (libraryHome() reads library.json).
  static Status status();
  static Status status(const std::string& libraryHome);
  // Forgets the cached word, its stamp and the watch.
  static void resetStatusCacheForTesting();
};

}  // namespace helper
