/*
 * Runs the payload's psql in two ways: as the superuser over the Unix socket for any SQL text, and
 * as the runtime role over loopback to prove that its password still works. Both take the port
 * from the core and check the program before running it. The login check passes psql's status and
 * output to RoleAuth::verdict, and a failure goes through refuse, which records it on the web lane
 * before the error is returned.
 */
#include "service/SuperuserQueries.hpp"

#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "core/Secrets.hpp"
#include "postgres/PgClient.hpp"
#include "postgres/PgText.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvNames;

namespace {

bool runnableQueryProgram(const std::string& path) {
  // The regular-file test matters because a directory can pass the X_OK check too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string RoleAuth::recovery() {
  return std::string("The app could not log in to its own library as ") + YorvNames::managedRole +
         ". The password it holds is in run/role.pw inside the app\u2019s library folder, and the database no "
         "longer accepts it \u2014 usually because that file was restored, replaced or emptied separately from the "
         "database. Restore the library folder and the database together from the same backup, or remove the "
         "library and let the app build a new one.";
}

// Blank lines are dropped and the rest trimmed before one line is picked as the detail. Output
// "FATAL: no entry", then "try again", gives "FATAL: no entry", although it is not the last line.
std::optional<std::string> RoleAuth::verdict(std::int32_t status, std::string_view output) {
  std::vector<std::string> lines;
  for (auto& piece : pgtext::split(output, '\n')) {
    std::string t(platform::trimmed(piece, platform::spacesAndTabs));
    if (!t.empty()) lines.push_back(std::move(t));
  }
  std::string detail = lines.empty() ? "psql said nothing" : lines.back();
  // The search runs from the end, so the latest FATAL or ERROR line wins; without one, the last
  // line stands.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->find("FATAL:") != std::string::npos || it->find("ERROR:") != std::string::npos) {
      detail = *it;
      break;
    }
  switch (status) {
    case 0:
      // One line must be exactly "1", so notices printed around the row do no harm. Status 0 with
      // the output "10" is still a failure, with "10" as its detail.
      for (auto& l : lines)
        if (l == "1") return std::nullopt;
      return "the login succeeded but the read did not answer (" + detail + ")";
    case Spawn::killedBySignal: return "the check did not answer: " + detail;
    case Spawn::timedOut: return "the check did not finish in time: " + detail;
    case Spawn::startFailed: return "the check could not be started: " + detail;
    default: return detail;
  }
}

std::string SuperuserQueries::psql() const { return core_.resources() + "/pgsql/bin/psql"; }

std::optional<Spawn::Capture> SuperuserQueries::superuserPsql(const std::string& sql, double timeout,
                                                              const std::string& database) {
  auto socket = AppHome::pgSocketDirectory();
  if (!socket) return std::nullopt;
  const std::int64_t port = core_.port(yorv::YorvRole::postgres);
  if (port <= 0) return std::nullopt;
  const std::string program = psql();
  // A missing program is answered as a capture, not as nothing, so the caller can tell it from a
  // server that is not there to ask.
  if (!runnableQueryProgram(program)) return Spawn::Capture{PgClient::clientMissing, "the app's own psql is no longer at " + program};
  std::vector<std::string> args{"-U", YorvNames::managedSuperuser, "-d",
                                database.empty() ? std::string(YorvNames::managedDatabase) : database};
  for (auto& a : PgClient::Endpoint::socket(*socket, port).arguments()) args.push_back(a);
  // -X skips the user's psqlrc and -w fails instead of waiting at a password prompt. Rows come
  // without headers or alignment, and fields are split by \x1f, so a value containing psql's usual
  // "|" stays in one piece.
  for (const char* a : {"-X", "-w", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1", "-c"}) args.emplace_back(a);
  // The SQL has to come straight after -c, which takes the next argument as its value.
  args.push_back(sql);
  return PgClient::capture(program, args, core_.childEnvironment(), timeout);
}

// The lane, the log and the returned error share one message; only the lane also carries the
// recovery text.
YorvError SuperuserQueries::refuse(const std::string& why) {
  const std::string message = "runtime role cannot authenticate: " + why;
  yorv::YorvLane lane = RuntimeCore::plainLane(yorv::YorvHealth::failed, message);
  lane.recovery = RoleAuth::recovery();
  core_.setLane(yorv::YorvRole::web, lane);
  core_.log(message);
  return YorvError(message);
}

YorvResult<> SuperuserQueries::verifyRuntimeRoleAuthentication() {
  // The password is copied out under the state lock, so the lock is not held while psql runs.
  const std::string password = core_.withState([](LockedState& s) { return s.rolePassword; });
  const std::int64_t port = core_.port(yorv::YorvRole::postgres);
  if (password.empty())
    return std::unexpected(refuse(std::string("this start has no password for ") + YorvNames::managedRole +
                                  ", so the web process would be handed none"));
  if (port < 1) return std::unexpected(refuse("the managed postmaster reported no port to connect to"));

  const std::string program = psql();
  // Filled inside the callback and judged after it. The callback itself succeeds even when psql
  // fails, which keeps a failed login apart from a password file that could not be provided.
  Spawn::Capture result;
  auto ran = Secrets::withPasswordFile(
      "127.0.0.1", static_cast<long>(port), YorvNames::managedDatabase, YorvNames::managedRole, password,
      [&](const std::string& file) -> YorvResult<> {
        if (!runnableQueryProgram(program)) {
          result = {PgClient::clientMissing, "the app's own psql is no longer at " + program};
          return {};
        }
        auto env = core_.childEnvironment();
        // The password reaches psql through this file, so it appears neither in the arguments nor
        // in the environment.
        env["PGPASSFILE"] = file;
        // The server gives up after 5000 ms, well inside the default 15 s of roleCheckTimeout, so
        // a slow read normally ends with the server's own ERROR line for verdict to quote.
        env["PGOPTIONS"] = "-c statement_timeout=5000";
        std::vector<std::string> args{"-U", YorvNames::managedRole, "-d", YorvNames::managedDatabase};
        // Host, port, database and role must match those given to withPasswordFile, since psql
        // looks its password up by these four.
        for (auto& a : PgClient::Endpoint::host("127.0.0.1", port).arguments()) args.push_back(a);
        for (const char* a : {"-X", "-tA", "-w", "-v", "ON_ERROR_STOP=1", "-c", "SELECT 1"}) args.emplace_back(a);
        result = PgClient::capture(program, args, env, roleCheckTimeout);
        return {};
      });
  // This comes before the verdict because `result` has not been filled if the callback never ran.
  if (!ran) return std::unexpected(refuse("the check could not be run: " + ran.error().description()));
  if (auto reason = RoleAuth::verdict(result.status, result.output)) return std::unexpected(refuse(*reason));
  core_.log(std::string(YorvNames::managedRole) + " authenticated over loopback and read from " +
            YorvNames::managedDatabase);
  return {};
}

}  // namespace helper
