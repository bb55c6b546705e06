// Whether a process id recorded in a file still names the recorded process:
// job pid files, PostgreSQL's postmaster.pid, waiting for a process to end,
// and whether the managed server may be started or its cluster created.
// Nothing here signals a process.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace procid {

// What the system says about a process now. Tests pass their own.
struct ProcessProbe {
  // The process exists and is not a zombie.
  std::function<bool(pid_t)> running;
  // Its executable path with links resolved; nothing when unreadable.
  std::function<std::optional<std::string>(pid_t)> executable;
  // Its start time in whole seconds since 1970; nothing when unreadable.
  std::function<std::optional<std::int64_t>(pid_t)> startTime;
  // The clock tick after boot at which it started, which with its number
  // tells it from a later process given that number; nothing when unreadable.
  std::function<std::optional<std::uint64_t>(pid_t)> startTicks;

  // The running system's process table.
  static ProcessProbe system();
};

// ------------------------------------------------------------------ jobs
struct DerivePIDRecord {
  std::int32_t pid = 0;
  std::int64_t startTime = 0;
  std::string executable;

  // "<pid>\n<start time>\n<executable>\n"
  std::string serialized() const;
  static std::optional<DerivePIDRecord> parse(std::string_view text);
  bool operator==(const DerivePIDRecord&) const = default;
};

struct DeriveOrphan {
  static constexpr std::int64_t tolerance = 5;

  struct Action {
    enum class Kind { stop, forget, none };
    Kind kind = Kind::none;
    std::int32_t pid = 0;   // stop
    std::string sentence;   // stop, forget
    bool operator==(const Action&) const = default;
  };

  // `what` names the job in sentences ("derivation pass"), `file` is the
  // record's relative path ("run/derive.pid").
  static Action decide(const std::optional<DerivePIDRecord>& record, std::optional<std::int64_t> liveStartTime,
                       const std::optional<std::string>& liveExecutable, std::string_view what,
                       std::string_view file);
};

struct ProcessState {
  // True when the process is gone (or a zombie) within `within` seconds;
  // polls every 50 ms and looks once more at the end.
  static bool waitUntilGone(pid_t pid, double within, const ProcessProbe& probe = ProcessProbe::system());
};

// ------------------------------------------------------------------ postmaster
struct PostmasterPIDFile {
  std::int32_t pid = 0;
  std::string dataDirectory;
  std::int64_t startTime = 0;  // line 3: seconds since 1970

  static std::expected<PostmasterPIDFile, std::string> parse(std::string_view text);
};

struct PostmasterIdentity {
  static constexpr std::int64_t tolerance = 10;

  struct Verdict {
    enum class Kind { gone, ours, absent };
    Kind kind = Kind::absent;
    std::int32_t pid = 0;  // gone, ours
    static Verdict gone(std::int32_t p) { return {Kind::gone, p}; }
    static Verdict ours(std::int32_t p) { return {Kind::ours, p}; }
    static Verdict absent() { return {}; }
    bool operator==(const Verdict&) const = default;
  };
  using Outcome = std::expected<Verdict, std::string>;

  // The resolved executable of a live process, or nothing.
  static std::optional<std::string> executablePath(pid_t pid);

  static Outcome verify(const std::string& pidFile, const std::string& dataDirectory, const std::string& executable,
                        std::int64_t tolerance, const ProcessProbe& probe = ProcessProbe::system());
  // The same decision over a pid file's text (nothing: the file could not be read).
  static Outcome verifyText(const std::optional<std::string>& pidFileText, const std::string& dataDirectory,
                            const std::string& executable, std::int64_t tolerance, const ProcessProbe& probe);
};

struct PostmasterPolicy {
  struct StartAction {
    enum class Kind { start, refuse };
    Kind kind = Kind::start;
    std::string sentence;  // refuse
    bool operator==(const StartAction&) const = default;
  };
  // What to do about the pid file before a start.
  struct Action {
    enum class Kind { refuse, removeStaleLock, stopOrphan, nothing };
    Kind kind = Kind::nothing;
    std::int32_t pid = 0;   // removeStaleLock, stopOrphan
    std::string sentence;   // refuse
    bool operator==(const Action&) const = default;
  };

  static StartAction decideStart(const PostmasterIdentity::Outcome& outcome, const std::string& dataDirectory);
  static Action action(const PostmasterIdentity::Outcome& outcome);
};

}  // namespace procid
