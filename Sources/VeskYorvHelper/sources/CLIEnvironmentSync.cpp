/*
 * Publishes the connection details of a managed library for command-line use, or takes them away.
 * Each call works from the phase, the library mode and the connection callback as they are at that
 * moment, so it can be repeated whenever one of them changes. A path that does not end in a
 * successful publish ends in a call to remove, so that old ports do not stay on offer.
 */
#include "sources/CLIEnvironmentSync.hpp"

#include "core/Environment.hpp"

namespace helper {

void CLIEnvironmentSync::syncCLIEnvironment(yorv::YorvPhase phase) {
  const std::string run = core_.appHome() + "/run";
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  // The callback may still be unset, so it is tested here before it is called below.
  if (phase != yorv::YorvPhase::ready || mode != yorv::YorvLibraryMode::managed || !managedConnection) {
    CLIEnvironment::remove(run);
    return;
  }
  const WorkerConnection connection = managedConnection();
  if (connection.port <= 0 || connection.password.empty()) {
    core_.log("run/env.sh not written: the database port or the role password is not known yet");
    CLIEnvironment::remove(run);
    return;
  }
  // A web child with no recorded port gives 0, which does not hold back the file.
  const std::int64_t webPort = core_.withState([](LockedState& s) {
    auto it = s.childPorts.find(yorv::YorvRole::web);
    return it == s.childPorts.end() ? std::int64_t{0} : it->second;
  });
  CLIEnvironment::Values values;
  values.appHome = connection.appHome;
  values.pgPort = static_cast<long>(connection.port);
  values.webPort = static_cast<long>(webPort);
  values.database = connection.database;
  values.user = connection.user;
  values.passwordFile = connection.passwordFile;
  values.passFile = run + "/cli.pgpass";
  values.helperPid = core_.environment().pid;
  if (auto published = CLIEnvironment::publish(values, connection.password, run); !published) {
    core_.log("run/env.sh not written: " + published.error().description());
    CLIEnvironment::remove(run);
  }
}

}  // namespace helper
