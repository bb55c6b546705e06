// The setup request of a managed library on a test cluster laid out in the
// app home, with the payload installed under "<app home>/Resources".
#pragma once
#include "core/Environment.hpp"
#include "library/LibraryInit.hpp"
#include "postgres/PgTestCluster.hpp"

#include <string>

namespace pgtest {

inline helper::LibraryInit::Request managedInitRequest(const std::string& app, const Cluster& cluster,
                                                       double deadline = 120) {
  const std::string resources = app + "/Resources";
  helper::LibraryInit::Request r;
  r.python = resources + "/runtime/bin/python3";
  r.script = resources + "/payload/library_init.py";
  r.migrations = resources + "/payload/migrations";
  r.appHome = app;
  r.host = "127.0.0.1";
  r.port = cluster.port();
  r.superuser = Cluster::superuser;
  r.superuserPasswordFile = app + "/run/pg.pw";
  r.rolePasswordFile = app + "/run/role.pw";
  r.database = "vesk_viraro";
  r.role = "vesk";
  r.socketDirectory = cluster.socketDirectory();
  r.postmasterPID = cluster.pid();
  r.deadline = deadline;
  r.environment = helper::childEnvironment(std::nullopt, app);
  return r;
}

}  // namespace pgtest
