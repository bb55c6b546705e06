// The app home: the one folder under which every helper file lives, its
// layout, the crash-safe writer and bounded reader of its files, and the
// payload root inside the application bundle.
#pragma once
#include "core/YorvError.hpp"

#include "YorvLibraryConfig.hpp"
#include "YorvStamp.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper {

// The length budget of a Unix-domain socket path.
struct SunPath {
  // A separator and PostgreSQL's socket file name with a port of up to five digits.
  static constexpr int postgresSuffix = 15;
  // The longest socket folder whose socket file still fits the 104-byte field
  // with its terminating zero byte.
  static constexpr int maxDirectoryLength = 103 - postgresSuffix;

  struct Choice {
    std::string path;
    int limit = 0;
    int length = 0;  // UTF-8 bytes
    std::string origin;
    bool operator==(const Choice&) const = default;
  };
  using Candidate = std::pair<std::string, std::string>;  // (origin, path)

  // The first candidate whose path fits the limit, or the sentence listing them all.
  static std::expected<Choice, std::string> choose(const std::vector<Candidate>& candidates, int limit);
};

struct AppHome {
  // ---------------------------------------------------------------- the root
  // "${XDG_DATA_HOME:-~/.local/share}/<bundle id>", without a trailing
  // separator. Test and harness builds use VESK_YORV_APP_HOME when it holds
  // an absolute path. The sentence says why no app home can be used.
  static std::expected<std::string, std::string> resolveRootUnchecked();
  // Computed once per process.
  static std::expected<std::string, std::string> resolved();
  // The root; when it cannot be used, writes "app home refused: <reason>" to
  // standard error and ends the process with status 78.
  static std::string root();
  // Tests point the process at a scratch app home (nothing restores the
  // resolved one).
  static void useRootForTesting(std::optional<std::string> root);

  // ---------------------------------------------------------------- publishing
  // Replaces (or, with `replacing` false, creates) one file crash-safely
  // through platform::replaceFile: a new 0600 file, written, synced and
  // put in its place, then the folder synced. A reader sees the old or the new content, never a mix.
  // Not `durable`, nothing is synced: for a file rewritten soon whose loss in
  // a crash costs nothing.
  static YorvResult<> publish(std::string_view bytes, const std::string& target, bool replacing, bool durable = true);

  // The whole file, or nothing when it is missing, unreadable, a symbolic
  // link, not a regular file, or larger than the smaller of `limit` and 1 MiB.
  static constexpr std::size_t boundedReadCeiling = 1048576;
  static std::optional<std::string> boundedRead(const std::string& path, std::size_t limit);

  // Makes the entries of a folder durable.

  // Removes what a crash between writing and renaming left behind: the
  // staging files of the one writer, and those earlier builds named, in the
  // app home itself, run/ and state/, and those of the file secret store.
  // Call it while holding run/helper.lock; logs a count.
  static std::size_t sweepStaging(const std::string& appHome);

  // ---------------------------------------------------------------- layout
  // Creates or repairs the tree owner-only (root, logs, run, the socket
  // folder, and db for a managed library), shields the root and marks a
  // managed library. Passes on the first error and leaves what it made.
  static YorvResult<> prepare();
  // Writes the search-index marker (".metadata_never_index", 0600) when it is
  // missing; false when that failed. A backup exclusion has no meaning here.
  static bool shield();
  // Writes ".app-managed" (0600) durably.
  static YorvResult<> writeAppManagedMarker();

  // The socket folder candidates in order: "app-home" (root/run), "tmpdir"
  // (the private temporary folder) and "tmp" (/tmp), the last two named
  // "vesk-yorv-pg-<uid>-<short digest of the root>".
  static std::vector<SunPath::Candidate> pgSocketCandidates();
  static std::expected<SunPath::Choice, std::string> pgSocketDirChoice();
  // The chosen folder; prepare() creates it.
  static YorvResult<std::string> pgSocketDirectory();
  // The first 4 bytes of the text's SHA-256, as 8 lower-case hex digits.
  static std::string shortDigest(std::string_view text);

  // The managed data directory, always derived from the root.
  static std::string managedDataDirectory();

  // ---------------------------------------------------------------- library.json
  static std::string libraryFile();  // <root>/library.json
  // Mode managed, `managedRoot`, recorded now.
  static yorv::YorvLibraryConfig defaultLibraryConfig(const std::string& managedRoot);
  // The recorded configuration; the default when nothing can be read; a
  // sentence when the file is there but does not decode.
  static YorvResult<yorv::YorvLibraryConfig> library();
  // Validated replacement of library.json.
  static YorvResult<> writeLibrary(const yorv::YorvLibraryConfig& config);
  // Replaces the state recorded in a library.json (the app home's or another
  // library's), keeping its configuration; a missing file gets the default
  // configuration rooted at its folder. A file that exists but cannot be read
  // or decoded is refused and left as it is.
  static YorvResult<> writeLibraryState(const yorv::YorvLibraryState& state, const std::string& target);
  static yorv::YorvLibraryState readLibraryState(const std::string& path);
  static std::optional<yorv::YorvLibraryMode> recordedLibraryMode(const std::string& appHome);

  // ---------------------------------------------------------------- STAMP.json
  struct StampRead {
    enum class Kind { unreadable, present, absent };
    Kind kind = Kind::absent;
    std::string reason;                 // unreadable
    std::optional<yorv::YorvStamp> stamp;  // present

    static StampRead unreadable(std::string r) { return {Kind::unreadable, std::move(r), std::nullopt}; }
    static StampRead present(yorv::YorvStamp s) { return {Kind::present, {}, std::move(s)}; }
    static StampRead absent() { return {}; }
    bool operator==(const StampRead&) const = default;
  };
  static StampRead readStampResultAt(const std::string& directory);
};

// Where the payload lies: the application bundle's Contents/Resources.
struct PayloadRoot {
  static std::string url();
  static void useForTesting(std::optional<std::string> path);
};

}  // namespace helper
