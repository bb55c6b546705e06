// Running PostgreSQL's own client programs (psql, pg_isready, pg_dump) from
// the bundle: role names, connection arguments, the missing-client check,
// the PG* environment with its short-lived password file, and one client run.
#pragma once
#include "YorvLibraryConfig.hpp"
#include "YorvNames.hpp"
#include "core/Log.hpp"
#include "core/Secrets.hpp"
#include "core/Spawn.hpp"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace helper {

struct PgClient {
  struct Role {
    static constexpr const char* managedSuperuser = yorv::YorvNames::managedSuperuser;
    static constexpr const char* runtime = yorv::YorvNames::managedRole;
  };

  // How a client reaches a server.
  struct Endpoint {
    enum class Kind { socket, host };
    Kind kind = Kind::socket;
    std::string location;  // socket: the socket folder; host: the host text
    long port = 0;

    static Endpoint socket(std::string directory, long port) { return {Kind::socket, std::move(directory), port}; }
    static Endpoint host(std::string host, long port) { return {Kind::host, std::move(host), port}; }
    // "-h", the folder or host, "-p", the port.
    std::vector<std::string> arguments() const;
  };

  enum class Tool { psql, pgIsReady, pgDump };
  static std::string executableName(Tool tool);

  // The client run's status when the program was not executable at the start.
  static constexpr std::int32_t clientMissing = -3;

  // The sentence saying the bundled program is missing, or nothing when
  // "<clientRoot>/bin/<name>" is an executable file.
  static std::optional<std::string> missingClient(Tool tool, const std::string& clientRoot);

  using Environment = Spawn::Environment;

  // PGHOST, PGPORT, PGDATABASE, PGUSER and PGCONNECT_TIMEOUT=5, nothing else.
  // The database is given to clients only here: libpq never reads
  // PGDATABASE as connection settings, so a name holding "=" or a URI cannot
  // redirect the host, the password file or the TLS mode.
  static Environment environment(const yorv::YorvPostgresConnection& connection);

  // The recorded password of the existing installation, with the connection
  // it was recorded for.
  struct RecordedPassword {
    yorv::YorvPostgresConnection connection;
    std::string password;
  };
  using RecordedSource = std::function<std::optional<RecordedPassword>()>;

  // The password for a run: the given one when present (an empty text is a
  // password); else the recorded one, but only for exactly the recorded
  // connection (host, port, database and user), so it never goes to a server
  // it was not given for.
  static std::optional<std::string> choosePassword(const yorv::YorvPostgresConnection& connection,
                                                   const std::optional<std::string>& password,
                                                   const RecordedSource& recorded);

  // Calls `body` once with the client environment; with a password, a
  // temporary owner-only password file under run/ is named in PGPASSFILE and
  // removed when `body` returns. A file that cannot be written is logged and
  // the body runs without it.
  template <class Body>
  static auto withClientEnvironment(const yorv::YorvPostgresConnection& connection,
                                    const std::optional<std::string>& password, const RecordedSource& recorded,
                                    Body&& body) -> std::invoke_result_t<Body, const Environment&> {
    using Result = std::invoke_result_t<Body, const Environment&>;
    const Environment env = environment(connection);
    auto chosen = choosePassword(connection, password, recorded);
    if (!chosen) return std::forward<Body>(body)(env);
    std::optional<Result> out;
    auto staged = Secrets::withPasswordFile(connection.host, connection.port, connection.database, connection.user,
                                            *chosen, [&](const std::string& path) -> YorvResult<> {
                                              Environment withFile = env;
                                              withFile["PGPASSFILE"] = path;
                                              out.emplace(body(withFile));
                                              return {};
                                            });
    if (!staged) {
      Log::write("could not stage a password file for " + logValue(connection.describedForLog()) + ": " +
                 staged.error().description());
      return std::forward<Body>(body)(env);
    }
    return std::move(*out);
  }

  // The argument vector of a client run: the host endpoint, "-U" and the
  // user, then the check's own arguments.
  static std::vector<std::string> runArguments(const yorv::YorvPostgresConnection& connection,
                                               const std::vector<std::string>& extra);

  // Runs a client program in its own process group (as
  // Spawn::captureInOwnGroup) with its standard error kept apart: the answer
  // of a run that succeeded is its standard output alone, and what it wrote
  // to standard error (a notice or warning the server sends at connection,
  // say) goes to the log; a run that failed has it after its output, where
  // the reason is read from.
  static Spawn::Capture capture(const std::string& program, const std::vector<std::string>& arguments,
                                const Environment& environment, double timeout,
                                const std::function<bool()>& cancel = {});

  // Runs "<clientRoot>/bin/<name>" against the connection as `capture` does,
  // with exactly `environment`; status clientMissing when the program is not
  // executable at this moment.
  static Spawn::Capture run(Tool tool, const std::string& clientRoot, const yorv::YorvPostgresConnection& connection,
                            const std::vector<std::string>& extra, const Environment& environment, double timeout);
};

}  // namespace helper
