// Bringing a managed library into being: running the payload's
// library_init.py with its arguments, following its progress journal
// (init.json) while it runs, stopping it at a deadline, and turning its end
// into one outcome; reading what schema the app's own cluster was last
// initialised to; and the run/init.pid record of a running script.
#pragma once
#include "YorvLibraryState.hpp"
#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// The waits of a run; tests shorten them.
struct LibraryInitTiming {
  double stopGrace = 5;        // after SIGTERM, before SIGKILL
  double watchInterval = 0.2;  // between reads of the journal
  double watcherGrace = 5;     // for the watcher to end after the run
};

struct LibraryInit {
  struct RecordedSchema {
    std::int64_t schemaVersion = 0;
    std::string systemIdentifier;
    std::string dataDirectory;
    bool operator==(const RecordedSchema&) const = default;
  };

  struct Outcome {
    yorv::YorvLibraryState finalState;  // ready or failed
    std::string logTail;                // at most the last 1200 characters of the log
  };

  struct Request {
    std::string python;
    std::string script;
    std::string migrations;
    std::string appHome;
    std::string host;
    long port = 0;
    std::string superuser;
    std::string superuserPasswordFile;
    std::string rolePasswordFile;
    std::string database;
    std::string role;
    std::string socketDirectory;
    std::int32_t postmasterPID = 0;
    double deadline = 0;  // seconds from the call
    Spawn::Environment environment;
    // Called from the journal watcher's thread while the script runs.
    std::function<void(const yorv::YorvLibraryState&)> onState;
  };

  using Timing = LibraryInitTiming;

  static constexpr std::size_t tailCharacters = 1200;

  // The script's path, "run", and the options naming the app home, the
  // cluster, the names, the password files and the migrations.
  static std::vector<std::string> arguments(const Request& request);

  // Runs the script to its end (or its deadline) and says how it ended.
  static Outcome run(const Request& request, const Timing& timing = Timing());

  static yorv::YorvLibraryState state(std::string_view journal);
  // The value of the last "schema_version=NNN" line (exactly three digits).
  static std::optional<std::int64_t> parseSchemaVersion(std::string_view text);

  // The schema recorded by a journal that describes exactly this app home's
  // cluster; nothing otherwise.
  static std::optional<RecordedSchema> recordedSchemaVersion(const std::string& appHome);
  // The newest schema the migration files know ("NNN_*.sql").
  static std::optional<std::int64_t> understoodSchemaVersion(const std::string& migrations);

  // run/init.pid: the script's pid, start time and executable, so that a
  // reused pid is never mistaken for a running setup.
  static std::string pidFile(const std::string& appHome);
  static YorvResult<> writePIDFile(const procid::DerivePIDRecord& record, const std::string& appHome);
  static std::optional<std::int32_t> liveInitializer(
      const std::string& appHome, const procid::ProcessProbe& probe = procid::ProcessProbe::system());
};

}  // namespace helper
