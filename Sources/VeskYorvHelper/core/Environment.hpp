// The environments of the helper's children, and the two files that let a
// terminal reach the running library (run/env.sh and run/cli.pgpass).
#pragma once
#include "core/YorvError.hpp"

#include "YorvLibraryConfig.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

using ChildEnvironment = std::map<std::string, std::string>;

// The folder the library's files live in: the corpus root of an attached
// existing installation, else the app home. Never fails.
std::string libraryHome();

// The recorded library (library.json) as resolved; nothing when it cannot be
// read or resolved.
std::optional<yorv::YorvLibraryResolution> recordedResolution();

// The whole environment of a payload or PostgreSQL-client child, built from
// nothing: fixed PATH, HOME, LANG/LC_ALL "C", TMPDIR, the interpreter
// settings, the app home, the library folder, VESK_APP_MANAGED for a managed
// library and the payload's certificate bundle.
ChildEnvironment childEnvironment(const std::optional<yorv::YorvLibraryResolution>& resolution,
                                  const std::string& appHome);

// The worker environment plus VESK_YORV_STATUS_PID, replacing any earlier value.
ChildEnvironment webChildEnvironment(ChildEnvironment base, std::int32_t helperPID);

struct CLIEnvironment {
  struct Values {
    std::string appHome;     // exported as VESK_VIRARO_DIR
    long pgPort = 0;
    long webPort = 0;        // 0 when there is none
    std::string database;
    std::string user;
    std::string passwordFile;
    std::string passFile;    // run/cli.pgpass
    std::int32_t helperPid = 0;
    bool operator==(const Values&) const = default;
  };

  // A value between single quotes that a POSIX shell reads back unchanged.
  static std::string quote(std::string_view value);

  // The text of run/env.sh.
  static std::string render(const Values& values);

  // Writes run/cli.pgpass, then run/env.sh, each published atomically; the
  // first failure ends it.
  static YorvResult<> publish(const Values& values, std::string_view password, const std::string& run);

  // Removes env.sh, then cli.pgpass; trouble only reaches the log.
  static void remove(const std::string& run);
};

}  // namespace helper
