/*
 * Decides whether a recorded installation can be used as a client, and answers a failed check with
 * a refusal that carries a reason and a recovery. The checks cover the corpus folder, whether the
 * server answers, one query for the database's identity and schema version, and the powers of a
 * read-only role. The database checks run their tool inside PgClient::withClientEnvironment, with
 * the password they were given and the recorded one as a source. unreachableRefusal sets the flag
 * that lets a caller keep trying. A passed privilege check leaves an in-memory proof under
 * proofLock, accepted only for the latest number from beginCheckAttempt.
 */
#include "library/ExistingLibrary.hpp"

#include "YorvCopy.hpp"
#include "YorvFormat.hpp"
#include "YorvJSON.hpp"
#include "TextFields.hpp"
#include "core/AppHome.hpp"
#include "postgres/PgText.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvCopy;
using Attach = yorv::YorvCopy::Attach;

namespace {

constexpr char Q = '"';

// `waitable` comes last here but third in YorvRefusal, so the braces must keep the struct's order.
// It defaults to false: a refusal asks for someone's action unless its maker says that waiting can
// help.
YorvRefusal refusal(std::string reason, std::string recovery, const char* headline, const char* step,
                    bool waitable = false) {
  return {std::move(reason), std::move(recovery), waitable, std::string(headline), std::string(step)};
}

std::string inQuotes(std::string_view s) { return Q + std::string(s) + Q; }

// Whether the process may read the path (directory listing or file reading).
bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

// ---------------------------------------------------------------- texts

bool ExistingLibrary::queryFailureIsTransient(std::string_view output) {
  // The match is case-sensitive and looks for the text anywhere in the output: "FATAL: the
  // database system is starting up" counts, "password authentication failed" does not. A match
  // makes the callers answer with the waitable refusal, so adding a text here turns that failure
  // into one that is retried.
  for (std::string_view needle :
       {"the database system is starting up", "the database system is shutting down",
        "the database system is in recovery mode", "Connection refused", "server closed the connection unexpectedly"})
    if (output.find(needle) != std::string_view::npos) return true;
  return false;
}

std::string ExistingLibrary::firstLine(std::string_view text) {
  for (const auto& line : pgtext::split(text, '\n'))
    if (!line.empty()) return std::string(platform::trimmed(line, platform::UnicodeTrim::blanks));
  return {};
}

const std::string& ExistingLibrary::identityQuery() {
  // checkIdentityAndLedger reads the four columns by position: database name, entries table,
  // ledger, highest version. coalesce turns the null maximum of an empty ledger into empty text,
  // which has its own refusal there.
  static const std::string q =
      "select current_database(),\n"
      "       to_regclass('public.entries') is not null,\n"
      "       to_regclass('public.schema_migrations') is not null,\n"
      "       coalesce((select max(version) from public.schema_migrations), '')";
  return q;
}

// Runs of digits compare by value and other characters byte by byte, so "9" sorts before "036"
// although '9' is the greater character. No number is built, so a long run cannot overflow. The
// result is -1, 0 or 1, and "36" equals "036".
int ExistingLibrary::compareNumericText(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros go, but one digit stays, so "000" becomes "0". After that the longer run is
      // the larger number, and only runs of equal length need comparing digit by digit: "036" and
      // "100" become "36" and "100", two digits against three.
      std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one text ran out: with nothing left in either they are equal, otherwise the one that
  // ended first is smaller, as "036" before "036a".
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

// The refusal with `waitable` set. AttachWait counts it as a miss and goes back to waiting on it,
// so it must stand only for states that can pass without anyone changing the record.
YorvRefusal ExistingLibrary::unreachableRefusal(const Connection& c) {
  return refusal("no PostgreSQL answered at " + c.describedForLog(),
                 "Start the database this installation uses. If it runs in Docker, start Docker, then the container. "
                 "The app connects to that database as a client and never starts it; it keeps checking and attaches "
                 "by itself when it answers.",
                 Attach::notAnswering, YorvCopy::existingDatabase, true);
}

YorvRefusal ExistingLibrary::identityHangRefusal(const Connection& c, double timeout) {
  return refusal(c.describedForLog() + " answers, but the identity query did not finish within " +
                     yorv::wholeSeconds(timeout) + "s \u2014 the login or the query is hanging",
                 "Check how that installation authenticates the recorded user (an LDAP or PAM login that never "
                 "answers looks like this) and whether something holds a lock on its catalog. Waiting will not fix "
                 "it; start the app's services again once it is fixed.",
                 Attach::didNotFinish, Attach::seeDiagnostics);
}

// ---------------------------------------------------------------- corpus

ExistingLibrary::Check ExistingLibrary::checkCorpus(const std::string& path) {
  // The tests go from the folder to the log, each relying on the one before, so that the sentence
  // names the first thing that is wrong. stat follows symbolic links, so a link to a directory
  // passes.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(refusal("the recorded Vesk Viraro directory does not exist: " + path,
                                   "Check the path, or re-record the existing installation. The app does not create "
                                   "this directory \u2014 in this mode it belongs to the installation that already "
                                   "exists.",
                                   Attach::folderMissing, Attach::chooseAgain));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(refusal("the recorded Vesk Viraro path is not a directory: " + path,
                                   "Re-record the existing installation, naming the directory that holds "
                                   "context.jsonl.",
                                   Attach::folderMissing, Attach::chooseAgain));
  if (!readable(path))
    return std::unexpected(refusal("the recorded Vesk Viraro directory cannot be read: " + path,
                                   "Give your account read permission on that directory, then start the services again.",
                                   Attach::folderUnreadable, Attach::allowFolder));
  const std::string log = path + "/context.jsonl";
  struct stat lst{};
  if (::stat(log.c_str(), &lst) != 0)
    return std::unexpected(refusal("no context.jsonl in the recorded Vesk Viraro directory: " + path,
                                   "That directory is not a Vesk Viraro installation. Re-record the one that holds "
                                   "context.jsonl.",
                                   Attach::notALibrary, Attach::chooseAnother));
  if (!readable(log))
    return std::unexpected(refusal("context.jsonl exists but cannot be read: " + log,
                                   "Check the file's permissions. The app reads the log; it never moves, rewrites or "
                                   "truncates it.",
                                   Attach::folderUnreadable, Attach::allowFolder));
  return {};
}

// ---------------------------------------------------------------- reachable

namespace {

YorvRefusal missingClientRefusal(const std::string& sentence) {
  return refusal(sentence, "This build is incomplete. Reinstall the app.", Attach::damaged, Attach::reinstall);
}

}  // namespace

ExistingLibrary::Check ExistingLibrary::checkReachable(const Connection& c, const std::string& clientRoot,
                                                       const std::optional<std::string>& password, double timeout) {
  // Looked for before the run, so that a tool absent from the app is reported as a damaged build
  // and not as a database that is down.
  if (auto missing = PgClient::missingClient(PgClient::Tool::pgIsReady, clientRoot))
    return std::unexpected(missingClientRefusal(*missing));
  auto run = PgClient::withClientEnvironment(c, password, recordedPassword(), [&](const PgClient::Environment& env) {
    // pg_isready gives up by itself after 5 seconds, while `timeout` ends the whole process. With
    // the watch's 8 seconds the tool normally gets to report its own status first.
    return PgClient::run(PgClient::Tool::pgIsReady, clientRoot, c, {"-t", "5"}, env, timeout);
  });
  if (run.status == 0) return {};
  // pg_isready exits with 1 when the server rejects connections, as during startup, and with 2
  // when nothing answers; both may pass, so they are waitable like a time-out. Status 3, no
  // attempt made, and the other negative Spawn statuses go on to the address refusal, which is
  // not.
  if (run.status == 1 || run.status == 2 || run.status == Spawn::timedOut) return std::unexpected(unreachableRefusal(c));
  return std::unexpected(refusal("pg_isready could not try " + c.describedForLog() + " (exit " +
                                     std::to_string(run.status) + "): " + firstLine(run.output),
                                 "Check the recorded host and port, or re-record the existing installation.",
                                 Attach::badAddress, Attach::checkAddress));
}

// ---------------------------------------------------------------- identity and ledger

ExistingLibrary::Check ExistingLibrary::checkIdentityAndLedger(const Connection& c, const std::string& clientRoot,
                                                               const std::optional<std::string>& password,
                                                               double timeout) {
  if (auto missing = PgClient::missingClient(PgClient::Tool::psql, clientRoot))
    return std::unexpected(missingClientRefusal(*missing));

  // Noted inside the callback, the one place where the environment shows whether a password file
  // was supplied. The sign-in refusals below choose their wording by it.
  bool passwordUsed = false;
  auto run = PgClient::withClientEnvironment(c, password, recordedPassword(), [&](const PgClient::Environment& env) {
    passwordUsed = env.contains("PGPASSFILE");
    // The options make psql print bare rows split by a bar and skip the user's psqlrc, which could
    // change the format. A healthy answer is one line such as library|t|t|036.
    return PgClient::run(PgClient::Tool::psql, clientRoot, c,
                         {"--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-tAF", "|", "-c", identityQuery()}, env, timeout);
  });

  const std::string db = inQuotes(c.database);
  if (run.status != 0) {
    // Asked before the time-out and credential cases, since a server that is starting also fails
    // the query and would otherwise be reported as a rejected sign-in.
    if (queryFailureIsTransient(run.output)) return std::unexpected(unreachableRefusal(c));
    if (run.status == Spawn::timedOut) {
      // A time-out alone does not say whether the server vanished or the login hangs, so
      // pg_isready is asked, for at most 8 seconds: a limit of 30 becomes 8, one of 5 stays 5.
      // Only a waitable answer replaces the hang refusal; a check that passes, or fails for
      // another reason, leaves it standing.
      auto again = checkReachable(c, clientRoot, password, std::min(timeout, 8.0));
      if (!again && again.error().waitable) return again;
      return std::unexpected(identityHangRefusal(c, timeout));
    }
    // Whether a password went with this run decides: a typed password that
    // was refused is a wrong password, whatever is recorded.
    if (passwordUsed)
      return std::unexpected(refusal("could not query " + c.describedForLog() +
                                         " \u2014 the connection was refused or the recorded credentials were "
                                         "rejected",
                                     "Check the recorded user and password for that installation. The app never "
                                     "changes the database's authentication settings.",
                                     Attach::signInRefused, Attach::checkPassword));
    return std::unexpected(refusal(c.describedForLog() +
                                       " refused the connection, and no password has been recorded for this "
                                       "installation",
                                   "Record the database password for that installation, then start the services "
                                   "again. If the installation authenticates by trust or peer and should need no "
                                   "password, check that the recorded user is the one it trusts.",
                                   Attach::signInRefused, Attach::checkPassword));
  }

  std::vector<std::string> lines;
  for (auto& line : pgtext::split(platform::trimmed(run.output, platform::UnicodeTrim::whitespaceAndNewlines), '\n'))
    if (!line.empty()) lines.push_back(std::move(line));
  // The last non-empty line is taken as the row, so a warning printed ahead of it does no harm:
  // "WARNING: x" and then "library|t|t|036" gives the four fields library, t, t and 036.
  std::vector<std::string> fields = lines.empty() ? std::vector<std::string>{} : pgtext::split(lines.back(), '|');
  if (fields.size() != 4)
    return std::unexpected(refusal(c.describedForLog() + " answered in a shape this build does not recognise",
                                   "Check that the recorded port really is this installation's PostgreSQL and not "
                                   "another service.",
                                   Attach::notALibrary, Attach::chooseAnother));
  if (fields[0] != c.database)
    return std::unexpected(refusal("connected to database " + inQuotes(fields[0]) + " but the recorded installation is " +
                                       db,
                                   "Re-record the existing installation with the database the app should read. The "
                                   "app refuses rather than reading the one it happened to land in.",
                                   Attach::notALibrary, Attach::chooseAnother));
  if (fields[1] != "t")
    return std::unexpected(refusal("database " + db + " at " + c.host + ":" + std::to_string(c.port) +
                                       " has no entries table \u2014 this is not a Vesk Viraro installation",
                                   "Re-record the existing installation, naming the database the corpus is indexed "
                                   "into.",
                                   Attach::notALibrary, Attach::chooseAnother));
  if (fields[2] != "t")
    return std::unexpected(refusal("database " + db +
                                       " has no schema_migrations ledger, so this build cannot tell which schema it "
                                       "is looking at",
                                   "Run the existing installation's own migrations once (python3 migrate.py), then "
                                   "start the app's services again. The app never applies a migration to an "
                                   "installation it does not own.",
                                   Attach::needsUpdate, Attach::updateIt));
  // Has to come before the comparison: empty text sorts below any version, and the refusal would
  // then name a schema without a number.
  if (fields[3].empty())
    return std::unexpected(refusal("database " + db +
                                       " has an empty schema_migrations ledger \u2014 no migration has been applied "
                                       "to it",
                                   "Run the existing installation's own migrations (python3 migrate.py), then start "
                                   "the app's services again.",
                                   Attach::needsUpdate, Attach::updateIt));
  // With 036 required, "035" is refused while "036", "36" and "100" pass, so a newer schema is
  // accepted. The sentence spells out 036, so a change of requiredSchemaVersion needs the text
  // changed with it.
  if (compareNumericText(fields[3], requiredSchemaVersion) < 0)
    return std::unexpected(refusal("database " + db + " is at schema " + fields[3] +
                                       "; this build of the app needs 036 or later",
                                   "Run the existing installation's own migrations up to 036 (python3 migrate.py), "
                                   "then start the app's services again. The app never applies a migration to an "
                                   "installation it does not own \u2014 a schema change lands through that "
                                   "installation's normal deploy path first.",
                                   Attach::needsUpdate, Attach::updateIt));
  return {};
}

// ---------------------------------------------------------------- password

std::string ExistingLibrary::passwordPath() { return AppHome::root() + "/run/existing-pg.pw"; }

std::optional<std::string> ExistingLibrary::readPassword() {
  // A file that cannot be read counts as no password, as does one with only whitespace. The trim
  // keeps a final newline from becoming part of the password.
  auto bytes = AppHome::boundedRead(passwordPath(), AppHome::boundedReadCeiling);
  if (!bytes) return std::nullopt;
  std::string text(platform::trimmed(*bytes, platform::UnicodeTrim::whitespaceAndNewlines));
  if (text.empty()) return std::nullopt;
  return text;
}

YorvResult<> ExistingLibrary::writePassword(std::string_view password) {
  return AppHome::publish(password, passwordPath(), true);
}

PgClient::RecordedSource ExistingLibrary::recordedPassword() {
  // A function goes back, not a password: file and library record are read each time it is called,
  // so a newly recorded password is found without a restart. It is paired with the recorded
  // connection, which lets the receiver see which installation it belongs to. If the record has no
  // connection, the password is withheld.
  return []() -> std::optional<PgClient::RecordedPassword> {
    auto password = readPassword();
    if (!password) return std::nullopt;
    auto config = AppHome::library();
    if (!config) return std::nullopt;
    auto resolution = yorv::YorvLibrary::resolve(*config);
    if (!resolution || !resolution->connection) return std::nullopt;
    return PgClient::RecordedPassword{*resolution->connection, *password};
  };
}

// ---------------------------------------------------------------- privilege proof

const std::set<std::string>& ExistingLibrary::allowedReadOnlyMemberships() {
  // The SQL of privilegeQuery leaves out the same two names, so the lists must change together: a
  // role struck off only here would still be hidden by the query.
  static const std::set<std::string> s{"pg_read_all_data", "pg_read_all_stats"};
  return s;
}

// The keys of the JSON object are the contract with privilegeFindings. The four flags are phrased
// so that true means the power is absent; the lists name what was found. pg_has_role with MEMBER
// also counts indirect membership, so a power the role could take up through another role is
// included. Grantee 0 in the default privileges is PUBLIC, which covers every role. Default grants
// of SELECT on tables and sequences and of USAGE on types and schemas are left out. The limit of
// 25 shortens a sentence, not the verdict, since one name is enough to refuse.
const std::string& ExistingLibrary::privilegeQuery() {
  // One statement; every list sorted by the server's text ordering, at most
  // 25 names, an empty array when nothing qualifies. Nothing in it is taken
  // from outside: it asks about current_user in the current database.
  static const std::string q = R"SQL(with
  user_schemas as (
    select oid, nspname, nspowner from pg_namespace
    where nspname <> 'information_schema' and nspname not like 'pg\_%'),
  usable_schemas as (
    select oid, nspname from user_schemas where has_schema_privilege(oid, 'USAGE'))
select json_build_object(
  'role_attributes', coalesce((
    select not (rolsuper or rolcreaterole or rolcreatedb or rolreplication or rolbypassrls)
    from pg_roles where rolname = current_user), false),
  'database_ownership', not pg_has_role(current_user,
    (select datdba from pg_database where datname = current_database()), 'MEMBER'),
  'database_create', not has_database_privilege(current_database(), 'CREATE'),
  'schema_power', not exists (
    select 1 from user_schemas s
    where pg_has_role(current_user, s.nspowner, 'MEMBER') or has_schema_privilege(s.oid, 'CREATE')),
  'unreadable_tables', coalesce((select json_agg(n order by n) from (
    select 'public.' || quote_ident(c.relname) as n
    from pg_class c join pg_namespace s on s.oid = c.relnamespace
    where s.nspname = 'public' and c.relkind in ('r', 'p', 'v', 'm', 'f')
      and not has_table_privilege(c.oid, 'SELECT')
    order by 1 limit 25) t), '[]'::json),
  'writable_relations', coalesce((select json_agg(n order by n) from (
    select quote_ident(s.nspname) || '.' || quote_ident(c.relname) as n
    from pg_class c join usable_schemas s on s.oid = c.relnamespace
    where c.relkind in ('r', 'p', 'v', 'm', 'f')
      and (pg_has_role(current_user, c.relowner, 'MEMBER')
        or has_table_privilege(c.oid, 'INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')
        or has_any_column_privilege(c.oid, 'INSERT, UPDATE, REFERENCES'))
    order by 1 limit 25) t), '[]'::json),
  'writable_sequences', coalesce((select json_agg(n order by n) from (
    select quote_ident(s.nspname) || '.' || quote_ident(c.relname) as n
    from pg_class c join usable_schemas s on s.oid = c.relnamespace
    where c.relkind = 'S'
      and (pg_has_role(current_user, c.relowner, 'MEMBER') or has_sequence_privilege(c.oid, 'USAGE, UPDATE'))
    order by 1 limit 25) t), '[]'::json),
  'security_definer_functions', coalesce((select json_agg(n order by n) from (
    select p.oid::regprocedure::text as n
    from pg_proc p join usable_schemas s on s.oid = p.pronamespace
    where p.prosecdef and has_function_privilege(p.oid, 'EXECUTE')
      and not pg_has_role(current_user, p.proowner, 'MEMBER')
    order by 1 limit 25) t), '[]'::json),
  'role_memberships', coalesce((select json_agg(n order by n) from (
    select r.rolname::text as n
    from pg_auth_members m join pg_roles r on r.oid = m.roleid
    where pg_has_role(current_user, m.roleid, 'MEMBER') and r.rolname <> current_user
      and r.rolname not in ('pg_read_all_data', 'pg_read_all_stats')
    order by 1 limit 25) t), '[]'::json),
  'default_privileges', coalesce((select json_agg(n order by n) from (
    select a.privilege_type || ' on ' ||
      case d.defaclobjtype when 'r' then 'new tables' when 'S' then 'new sequences'
        when 'f' then 'new functions' when 'T' then 'new types' when 'n' then 'new schemas'
        else d.defaclobjtype::text end ||
      ' in ' || coalesce(s.nspname::text, '(every schema)') ||
      ', granted by ' || quote_ident(pg_get_userbyid(a.grantor)) as n
    from pg_default_acl d cross join lateral aclexplode(d.defaclacl) a
      left join pg_namespace s on s.oid = d.defaclnamespace
    where case when a.grantee = 0 then true else pg_has_role(current_user, a.grantee, 'MEMBER') end
      and (d.defaclnamespace = 0 or (s.nspname <> 'information_schema' and s.nspname not like 'pg\_%'))
      and not ((d.defaclobjtype in ('r', 'S') and a.privilege_type = 'SELECT')
        or (d.defaclobjtype in ('T', 'n') and a.privilege_type = 'USAGE'))
    order by 1 limit 25) t), '[]'::json)))SQL";
  return q;
}

namespace {

// The text elements of an array member; nothing when the member is missing or
// not an array.
std::optional<std::vector<std::string>> names(const yorv::Json& object, const char* key) {
  // Missing or mistyped gives nothing, an empty array gives an empty list; privilegeFindings
  // treats the first as an unusable answer and the second as a pass.
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

std::optional<ExistingLibrary::PrivilegeFindings> ExistingLibrary::privilegeFindings(std::string_view text) {
  // Any doubt about the shape of the answer gives nothing, which the caller turns into a refusal,
  // so a cut-off output is not taken for a role without excess powers.
  auto parsed = yorv::parseJson(platform::trimmed(text, platform::UnicodeTrim::whitespaceAndNewlines));
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  const yorv::Json& j = *parsed;
  PrivilegeFindings f;

  const std::pair<const char*, const char*> flags[] = {
      {"role_attributes", "elevated role attributes"},
      {"database_ownership", "ownership of the database"},
      {"database_create", "CREATE on the database"},
      {"schema_power", "ownership of, or CREATE on, a schema"}};
  for (auto [key, phrase] : flags) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    // false is the finding: a "database_create" of false adds the phrase "CREATE on the database",
    // and true adds nothing.
    if (!it->get<bool>()) f.excessPowers.emplace_back(phrase);
  }

  const std::pair<const char*, const char*> lists[] = {
      {"writable_relations", "write grants or ownership on"},
      {"writable_sequences", "write access to the sequences"},
      {"security_definer_functions", "EXECUTE on SECURITY DEFINER functions owned by another role:"},
      {"role_memberships", "membership of"},
      {"default_privileges", "a standing default privilege that would grant"}};
  for (auto [key, phrase] : lists) {
    auto found = names(j, key);
    if (!found) return std::nullopt;
    // Filtered before the emptiness test, so a role whose only memberships are the allowed ones
    // adds no phrase.
    if (std::string_view(key) == "role_memberships")
      std::erase_if(*found, [](const std::string& n) { return allowedReadOnlyMemberships().contains(n); });
    if (!found->empty()) f.excessPowers.push_back(std::string(phrase) + " " + pgtext::join(*found, ", "));
  }

  // Kept apart from the excess powers because the cure is the opposite: a grant where those need a
  // revoke.
  auto unreadable = names(j, "unreadable_tables");
  if (!unreadable) return std::nullopt;
  f.unreadableRelations = std::move(*unreadable);
  return f;
}

std::optional<YorvRefusal> ExistingLibrary::privilegeRefusal(std::string_view role,
                                                              const PrivilegeFindings& findings) {
  // The two lists fill side by side, since a role can have too much and too little at once. One
  // refusal then carries both, with the recoveries in the same order as the reasons.
  std::vector<std::string> reasons, recoveries;
  const std::string r = inQuotes(role);
  if (!findings.excessPowers.empty()) {
    reasons.push_back("role " + r + " has more than read on this library: " +
                      pgtext::join(findings.excessPowers, "; "));
    recoveries.emplace_back(
        "Remove those privileges with the REVOKE statements in the U1-13 reader-role runbook "
        "(macapp/U1-13-READONLY-ROLE.md); a standing default needs ALTER DEFAULT PRIVILEGES ... REVOKE as well, run "
        "as the role that granted it.");
  }
  if (!findings.unreadableRelations.empty()) {
    reasons.push_back("role " + r + " cannot read " +
                      (findings.unreadableRelations.size() == 1 ? "this relation in public: "
                                                                : "these relations in public: ") +
                      pgtext::join(findings.unreadableRelations, ", "));
    recoveries.push_back("That is a missing grant, not an extra one: GRANT SELECT on them to " + r +
                         ", and add ALTER DEFAULT PRIVILEGES FOR ROLE <owner> IN SCHEMA public GRANT SELECT ON TABLES "
                         "TO " +
                         r + " from the U1-13 runbook so the next migration's tables are covered.");
  }
  if (reasons.empty()) return std::nullopt;
  recoveries.emplace_back("Then run Check again. The app will not fall back to the ordinary role.");
  return YorvRefusal::plain(pgtext::join(reasons, "; and "), pgtext::join(recoveries, " "));
}

ExistingLibrary::Check ExistingLibrary::checkReadOnlyPrivileges(const Connection& c, const std::string& clientRoot,
                                                                const std::optional<std::string>& password,
                                                                double timeout, std::int64_t generation,
                                                                const yorv::YorvLibraryResolution& resolution) {
  auto run = PgClient::withClientEnvironment(c, password, recordedPassword(), [&](const PgClient::Environment& env) {
    // `env` is const, so PGOPTIONS goes into a copy. libpq sends it at connect and the server
    // itself ends the statement after 5000 ms; `timeout` still bounds the psql process, including
    // a connect that hangs.
    PgClient::Environment withTimeout = env;
    withTimeout["PGOPTIONS"] = "-c statement_timeout=5000";
    return PgClient::run(PgClient::Tool::psql, clientRoot, c,
                         {"--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-tA", "-c", privilegeQuery()}, withTimeout,
                         timeout);
  });
  // Shared by a failed query and an unusable answer: in both cases nothing is known about the
  // role, and not knowing refuses.
  auto uninspectable = [&] {
    return YorvRefusal::plain("the read-only role " + inQuotes(c.user) + " could not be inspected",
                              "Check that the role can read PostgreSQL's privilege catalogs, then run Check again. "
                              "The app attempted no write.");
  };
  if (run.status != 0) {
    if (queryFailureIsTransient(run.output)) return std::unexpected(unreachableRefusal(c));
    return std::unexpected(uninspectable());
  }
  auto findings = privilegeFindings(run.output);
  if (!findings) return std::unexpected(uninspectable());
  if (auto refused = privilegeRefusal(c.user, *findings)) return std::unexpected(std::move(*refused));
  // Reached only when no excess power and no unreadable relation was found. The earlier returns
  // record nothing, so the proof stays as beginCheckAttempt left it.
  finishPrivilegeCheck(generation, resolution);
  return {};
}

namespace {

// What was proved: this connection together with this corpus. A change to either makes the
// comparison in privilegeWasVerified fail.
struct PrivilegeProof {
  yorv::YorvPostgresConnection connection;
  std::string corpusRoot;
  bool operator==(const PrivilegeProof&) const = default;
};

// Guards the two variables below. They live in memory only, so a restarted process has no proof
// until a check passes again.
std::mutex proofLock;
std::int64_t proofGeneration = 0;
std::optional<PrivilegeProof> privilegeProof;

}  // namespace

std::int64_t ExistingLibrary::beginCheckAttempt() {
  std::lock_guard g(proofLock);
  // A new attempt voids the old proof at once, before its own result is known, and the number lets
  // a late finisher be recognised: if attempt 4 ends after attempt 5 began, 4 no longer matches
  // and finishPrivilegeCheck drops it.
  ++proofGeneration;
  privilegeProof.reset();
  return proofGeneration;
}

void ExistingLibrary::finishPrivilegeCheck(std::int64_t generation, const yorv::YorvLibraryResolution& resolution) {
  std::lock_guard g(proofLock);
  if (generation != proofGeneration) return;
  // A current attempt on a record that is not privilege-protected, or lacks a connection or
  // corpus, clears the proof instead of keeping an earlier one.
  if (resolution.privilegeProtected && resolution.connection && resolution.corpusRoot)
    privilegeProof = PrivilegeProof{*resolution.connection, *resolution.corpusRoot};
  else
    privilegeProof.reset();
}

bool ExistingLibrary::privilegeWasVerified(const yorv::YorvLibraryResolution& resolution) {
  std::lock_guard g(proofLock);
  if (!resolution.privilegeProtected || !resolution.connection || !resolution.corpusRoot || !privilegeProof)
    return false;
  return *privilegeProof == PrivilegeProof{*resolution.connection, *resolution.corpusRoot};
}

}  // namespace helper
