// Talking to the managed server with the payload's own psql: one SQL text as
// the cluster's superuser over the owner-only Unix socket, and the check that
// the runtime role still logs in with the password the helper holds.
#pragma once
#include "core/Spawn.hpp"
#include "runtime/RuntimeCore.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct RoleAuth {
  // Nothing when the check passed; else the reason.
  static std::optional<std::string> verdict(std::int32_t status, std::string_view output);
  // The recovery step of a failed check.
  static std::string recovery();
};

class SuperuserQueries {
 public:
  explicit SuperuserQueries(RuntimeCore& core) : core_(core) {}

  // Status and output of psql in `database` (empty: the library's); nothing
  // when no server runs to ask.
  std::optional<Spawn::Capture> superuserPsql(const std::string& sql, double timeout,
                                              const std::string& database = {});
  // Logs in as the runtime role over loopback and reads one row; on failure
  // paints the web lane and answers the message.
  YorvResult<> verifyRuntimeRoleAuthentication();

  double roleCheckTimeout = 15;

 private:
  YorvError refuse(const std::string& why);
  std::string psql() const;

  RuntimeCore& core_;
};

}  // namespace helper
