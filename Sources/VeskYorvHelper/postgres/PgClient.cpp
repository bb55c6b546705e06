/*
 * Runs the bundled PostgreSQL client programs and folds each result into a status and one text.
 * run() checks that the program exists, puts the endpoint and user before the caller's arguments
 * and hands over to capture(), which decides where standard error goes. The password is chosen
 * apart from the connection variables, which do not include it.
 */
#include "postgres/PgClient.hpp"

#include "TextFields.hpp"
#include "postgres/PgText.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// How much of what a client that answered wrote to standard error goes to
// the log.
constexpr std::size_t errorsLogged = 1000;

// The regular-file test matters because a directory can pass the X_OK check as well.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> PgClient::Endpoint::arguments() const {
  return {"-h", location, "-p", std::to_string(port)};
}

std::string PgClient::executableName(Tool tool) {
  switch (tool) {
    case Tool::psql:
      return "psql";
    case Tool::pgIsReady:
      return "pg_isready";
    case Tool::pgDump:
      return "pg_dump";
  }
  return {};
}

std::optional<std::string> PgClient::missingClient(Tool tool, const std::string& clientRoot) {
  const std::string name = executableName(tool);
  const std::string path = clientRoot + "/bin/" + name;
  if (isExecutableFile(path)) return std::nullopt;
  return "the bundled " + name + " is missing from this app: " + path;
}

// PGCONNECT_TIMEOUT is in seconds and bounds connecting only, not the query that follows.
PgClient::Environment PgClient::environment(const yorv::YorvPostgresConnection& c) {
  return {{"PGHOST", c.host},
          {"PGPORT", std::to_string(c.port)},
          {"PGDATABASE", c.database},
          {"PGUSER", c.user},
          {"PGCONNECT_TIMEOUT", "5"}};
}

std::optional<std::string> PgClient::choosePassword(const yorv::YorvPostgresConnection& connection,
                                                    const std::optional<std::string>& password,
                                                    const RecordedSource& recorded) {
  // A password given by the caller wins, even an empty one, and the recorded source is then not
  // asked.
  if (password) return password;
  if (!recorded) return std::nullopt;
  auto r = recorded();
  // A recorded password is used only when its whole connection equals this one, so it is not
  // offered to a different server or user.
  if (!r || !(r->connection == connection)) return std::nullopt;
  return r->password;
}

std::vector<std::string> PgClient::runArguments(const yorv::YorvPostgresConnection& connection,
                                                const std::vector<std::string>& extra) {
  auto args = Endpoint::host(connection.host, connection.port).arguments();
  args.push_back("-U");
  args.push_back(connection.user);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Spawn::Capture PgClient::run(Tool tool, const std::string& clientRoot, const yorv::YorvPostgresConnection& connection,
                             const std::vector<std::string>& extra, const Environment& environment, double timeout) {
  const std::string name = executableName(tool);
  const std::string path = clientRoot + "/bin/" + name;
  // Answers with clientMissing before anything is spawned, so a caller can tell a vanished program
  // from one that ran and failed.
  if (!isExecutableFile(path)) return {clientMissing, "the app's own " + name + " is no longer at " + path};
  return capture(path, runArguments(connection, extra), environment, timeout);
}

Spawn::Capture PgClient::capture(const std::string& program, const std::vector<std::string>& arguments,
                                 const Environment& environment, double timeout,
                                 const std::function<bool()>& cancel) {
  // Keeping the error stream apart lets a successful answer stay free of warnings mixed into its
  // output.
  auto ran = Spawn::captureInOwnGroup(program, arguments, environment, timeout, cancel, Spawn::Timing(),
                                      Spawn::ErrorStream::apart);
  const auto said = platform::trimmed(ran.errors, platform::asciiWhitespace);
  if (said.empty()) return ran;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
  const std::string name = program.substr(program.rfind('/') + 1);
  if (ran.status == 0) {
    Log::write(name + " answered, and wrote to standard error: " + pgtext::prefixCharacters(said, errorsLogged));
  } else {
    // Adds a line break only where one is needed: output "a" with error "b" gives "a", a line feed
    // and "b", while empty output gives just "b".
    if (!ran.output.empty() && !ran.output.ends_with('\n')) ran.output += '\n';
    ran.output += said;
  }
  return ran;
}

}  // namespace helper
