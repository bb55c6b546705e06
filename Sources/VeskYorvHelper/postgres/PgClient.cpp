#include "postgres/PgClient.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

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
  if (password) return password;
  if (!recorded) return std::nullopt;
  auto r = recorded();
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
  if (!isExecutableFile(path)) return {clientMissing, "the app's own " + name + " is no longer at " + path};
  return Spawn::captureInOwnGroup(path, runArguments(connection, extra), environment, timeout);
}

}  // namespace helper
