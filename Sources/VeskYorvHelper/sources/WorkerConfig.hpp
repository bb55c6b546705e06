// The configuration every Python worker of the library receives on its
// configuration descriptor, and the database variables of its environment.
// The role password travels only in the configuration or the password file:
// never in an environment and never in a log line.
#pragma once
#include "core/Environment.hpp"
#include "sources/ApprovedSources.hpp"

#include "YorvCoder.hpp"

#include <cstdint>
#include <string>

namespace helper {

// The managed library's connection for worker processes.
struct WorkerConnection {
  std::string appHome;
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string database;
  std::string password;  // may be empty
  std::string passwordFile;
  bool operator==(const WorkerConnection&) const = default;
};

struct WorkerConfig {
  // Keys whose value is absent, and an empty password, are left out.
  static yorv::Json build(const WorkerConnection& connection, const ApprovedSources& sources);
  // `base` with the database variables set and DB_PASSWORD removed.
  static ChildEnvironment environment(const WorkerConnection& connection, ChildEnvironment base);
};

}  // namespace helper
