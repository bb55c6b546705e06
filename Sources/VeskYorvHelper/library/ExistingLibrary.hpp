// An existing installation that someone else runs, attached read-only: the
// checks made before it is recorded and at every start on it (its corpus
// folder, a PostgreSQL answering, the database's identity and ledger, and the
// proof that a read-only role can only read), and its recorded password.
#pragma once
#include "YorvLibraryConfig.hpp"
#include "core/YorvError.hpp"
#include "library/YorvRefusal.hpp"
#include "postgres/PgClient.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

struct ExistingLibrary {
  using Connection = yorv::YorvPostgresConnection;
  using Check = std::expected<void, YorvRefusal>;

  // The oldest schema of an existing installation this build reads.
  static constexpr const char* requiredSchemaVersion = "036";

  // ---------------------------------------------------------------- checks
  // The corpus folder exists, is a readable folder and holds a readable
  // context.jsonl. The path is used exactly as recorded.
  static Check checkCorpus(const std::string& path);
  // pg_isready answers for the connection.
  static Check checkReachable(const Connection& connection, const std::string& clientRoot,
                              const std::optional<std::string>& password, double timeout);
  // The database is the recorded one, holds the entries table and a migration
  // ledger at schema 036 or later.
  static Check checkIdentityAndLedger(const Connection& connection, const std::string& clientRoot,
                                      const std::optional<std::string>& password, double timeout);

  static YorvRefusal unreachableRefusal(const Connection& connection);
  static YorvRefusal identityHangRefusal(const Connection& connection, double timeout);
  // The client's output shows a server that is starting, stopping,
  // recovering or not listening.
  static bool queryFailureIsTransient(std::string_view output);
  // The first non-empty line, trimmed of blanks; empty when there is none.
  static std::string firstLine(std::string_view text);

  // The identity query: four lines joined by line feeds, no final line feed.
  static const std::string& identityQuery();
  // Orders schema versions as text whose digit runs compare by their value
  // ("100" after "099", "040" after "036").
  static int compareNumericText(std::string_view a, std::string_view b);

  // ---------------------------------------------------------------- password
  // <app home>/run/existing-pg.pw: the password as typed, owner-only. The web
  // process is handed this file's path, so the password lives in it.
  static std::string passwordPath();
  // The recorded password, trimmed; nothing when unreadable or empty.
  static std::optional<std::string> readPassword();
  static YorvResult<> writePassword(std::string_view password);
  // The recorded password bound to the connection of the recorded library,
  // so that it is only ever sent to the installation it was recorded for.
  static PgClient::RecordedSource recordedPassword();

  // ---------------------------------------------------------------- privilege proof
  struct PrivilegeFindings {
    std::vector<std::string> excessPowers;
    std::vector<std::string> unreadableRelations;
    bool operator==(const PrivilegeFindings&) const = default;
  };

  // Memberships that never count against a read-only role.
  static const std::set<std::string>& allowedReadOnlyMemberships();
  // The one catalog statement whose answer is a single JSON object line.
  static const std::string& privilegeQuery();

  // Logs in as the connection's user and proves it may only read and can read
  // everything in public; a pass is recorded for the attempt `generation`.
  static Check checkReadOnlyPrivileges(const Connection& connection, const std::string& clientRoot,
                                       const std::optional<std::string>& password, double timeout,
                                       std::int64_t generation, const yorv::YorvLibraryResolution& resolution);

  static std::optional<PrivilegeFindings> privilegeFindings(std::string_view json);
  static std::optional<YorvRefusal> privilegeRefusal(std::string_view role, const PrivilegeFindings& findings);

  // Each probe and each start on an existing installation begins an attempt,
  // which forgets any earlier proof; only the latest attempt may record one.
  static std::int64_t beginCheckAttempt();
  static void finishPrivilegeCheck(std::int64_t generation, const yorv::YorvLibraryResolution& resolution);
  static bool privilegeWasVerified(const yorv::YorvLibraryResolution& resolution);
};

}  // namespace helper
