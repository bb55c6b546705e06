/*
 * Turns a library configuration into the resolution to run with, or into a sentence saying why it
 * is refused. resolve settles managed mode from the root alone, and takes existing mode through
 * checks of its paths, connection values and optional role before building the result. Directories
 * are compared through canonical and components, so links and letter case do not hide a shared
 * one. canonical consults the file system, so the same configuration can resolve differently once
 * links or directories change. validateTransition resolves both sides and compares their data
 * directories.
 */
#include "YorvLibraryConfig.hpp"

#include "Files.hpp"
#include "TextFields.hpp"

#include <cctype>
#include <sys/stat.h>

namespace yorv {

namespace {

constexpr const char* kConfigDash = " \u2014 ";

std::string modeWord(YorvLibraryMode mode) { return std::string(rawValue(mode)); }

bool configStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// C0 controls, DEL, and the C1 controls as UTF-8 (C2 80 … C2 9F).
bool hasControlCharacter(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < v.size()) {
      auto n = static_cast<unsigned char>(v[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool lexists(const std::string& path) {
  struct stat st{};
  // lstat does not follow a final link, so a dangling link counts as present. Any failure reads as
  // absent, not just a missing entry.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string YorvPostgresConnection::describedForLog() const {
  return user + "@" + host + ":" + std::to_string(port) + "/" + database;
}

std::optional<std::string> YorvPostgresConnection::refusal() const {
  // The first refusal wins. The port is not covered here; resolve checks its range.
  if (auto r = YorvLibrary::connectionValueRefusal("host", host)) return r;
  if (auto r = YorvLibrary::connectionValueRefusal("database", database)) return r;
  if (auto r = YorvLibrary::connectionValueRefusal("user", user)) return r;
  return std::nullopt;
}

// The field name is both wording and switch: it appears in the sentence, and "database" alone
// turns on the extra tests below. An empty value passes, so resolve tests for that separately.
std::optional<std::string> YorvLibrary::connectionValueRefusal(std::string_view field, std::string_view value) {
  const std::string subject = "the existing installation's PostgreSQL " + std::string(field);
  const std::string refusing = std::string(kConfigDash) + "refusing to use it";
  if (hasControlCharacter(value)) return subject + " contains a control character" + refusing;
  if (configStartsWith(value, "-"))
    return subject + " begins with \"-\", which a command would take as an option" + refusing;
  if (field == "database") {
    for (std::string_view prefix : {"postgresql://", "postgres://"})
      if (startsWithIgnoringCase(value, prefix))
        return subject + " begins with \"" + std::string(value.substr(0, prefix.size())) +
               "\", which a PostgreSQL client would take as a connection address" + refusing;
    if (value.find('=') != std::string_view::npos)
      return subject + " contains \"=\", which a PostgreSQL client would take as connection settings" + refusing;
  }
  return std::nullopt;
}

std::string YorvLibrary::trimmed(std::string_view path) {
  return std::string(platform::withoutTrailingSlashes(path));
}

std::vector<std::string> YorvLibrary::components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty pieces are skipped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The leading
    // slash is lost as well, which makes "a/b" and "/a/b" look alike here.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// True when b begins with all of a's components, equal lists included. Comparing whole components
// keeps "/lib" from counting as a parent of "/library", and an empty list, the root directory, is
// a prefix of everything. Letter case is ignored, so "/Data" and "/data" count as one.
bool YorvLibrary::isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(x[k])) != std::tolower(static_cast<unsigned char>(y[k])))
        return false;
  }
  return true;
}

std::string YorvLibrary::managedDataDirectory(std::string_view managedRoot) {
  // resolve builds the same "/db" path itself, so the two must change together.
  return trimmed(managedRoot) + "/db";
}

// Resolves the part of the path that exists through the file system and the rest as text, so a
// directory not yet created can still be compared. If "/link" points to "/real" and "x" does not
// exist, "/link/x/../new" becomes "/real/new".
std::string YorvLibrary::canonical(std::string_view path) {
  auto pieces = components(trimmed(path));
  if (pieces.empty()) return "/";

  std::string prefix;
  std::size_t walked = 0;
  // Dots are kept as they are during the walk: ".." after a link means the parent of the link's
  // target, which realPath can tell and text cannot.
  for (; walked < pieces.size(); ++walked) {
    std::string candidate = prefix + "/" + pieces[walked];
    if (!lexists(candidate)) break;
    prefix = std::move(candidate);
  }
  if (prefix.empty()) prefix = "/";

  // If the existing part cannot be resolved, it is used as written.
  auto resolved = platform::realPath(prefix).value_or(prefix);
  auto out = components(resolved);
  for (std::size_t i = walked; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p == ".") continue;
    if (p == "..") {
      // A ".." at the top stays at the top, as it does in the file system.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  std::string result;
  for (const auto& p : out) result += "/" + p;
  return result.empty() ? "/" : result;
}

std::optional<std::string> YorvLibrary::overlap(std::string_view a, std::string_view b) {
  auto pa = components(canonical(a));
  auto pb = components(canonical(b));
  // Equal lists are prefixes of each other, so this test must come before the nesting one. "/lib"
  // and "/lib/db" nest; "/lib" and "/library" have nothing in common.
  if (pa.size() == pb.size() && isPrefix(pa, pb)) return std::string("are the same directory");
  if (isPrefix(pa, pb) || isPrefix(pb, pa)) return std::string("would nest one inside the other");
  return std::nullopt;
}

bool YorvLibrary::sameDirectory(std::string_view a, std::string_view b) {
  auto pa = components(canonical(a));
  auto pb = components(canonical(b));
  return pa.size() == pb.size() && isPrefix(pa, pb);
}

std::expected<YorvLibraryResolution, std::string> YorvLibrary::resolve(const YorvLibraryConfig& config) {
  const std::string root = trimmed(config.managedRoot);
  // Relative paths must be refused before any comparison, because canonical would treat them as
  // starting at "/".
  if (!configStartsWith(root, "/"))
    return std::unexpected("the managed library root must be an absolute path, got " + config.managedRoot);

  // Returns before the existing-installation fields are looked at, so values left in them cannot
  // make managed mode fail.
  if (config.mode == YorvLibraryMode::managed) {
    YorvLibraryResolution r;
    r.mode = YorvLibraryMode::managed;
    r.dataDirectory = root + "/db";
    r.writable = true;
    r.postgresOwned = true;
    return r;
  }

  if (!config.existingRoot || config.existingRoot->empty())
    return std::unexpected(std::string("existing-installation mode needs the path of the installation it means"));
  const std::string existing = trimmed(*config.existingRoot);
  if (!configStartsWith(existing, "/"))
    return std::unexpected("the existing installation path must be absolute, got " + *config.existingRoot);
  // The whole managed root is compared, not just its "/db" directory, so an installation anywhere
  // beneath the root is refused.
  if (auto phrase = overlap(root, existing))
    return std::unexpected("the existing installation at " + existing + " and the managed library at " + root + " " +
                           *phrase + kConfigDash + "refusing to run with two libraries that share a path");
  if (!config.existingPostgres)
    return std::unexpected("existing-installation mode needs the PostgreSQL connection of the installation it means" +
                           std::string(kConfigDash) + "host, port, database and user");

  const auto& pg = *config.existingPostgres;
  for (auto [field, value] : {std::pair<const char*, const std::string*>{"host", &pg.host},
                              {"database", &pg.database},
                              {"user", &pg.user}})
    if (value->empty())
      return std::unexpected("the existing installation's PostgreSQL " + std::string(field) + " is empty" +
                             std::string(kConfigDash) + "refusing to guess it");
  if (pg.port < 1 || pg.port > 65535)
    return std::unexpected("the existing installation's PostgreSQL port must be 1-65535, got " +
                           std::to_string(pg.port));
  // The recorded values reach command lines, connection strings and logs.
  if (auto refusal = pg.refusal()) return std::unexpected(*refusal);

  std::optional<std::string> role;
  if (config.existingReadOnlyRole) {
    // A role of nothing but white space counts as no role, and the recorded user is kept.
    std::string r(platform::trimmed(*config.existingReadOnlyRole, platform::UnicodeTrim::whitespaceAndNewlines));
    if (!r.empty()) role = std::move(r);
  }
  // The refusal test above saw the recorded user, not the role that is about to replace it, so the
  // role needs its own test.
  if (role)
    if (auto refusal = connectionValueRefusal("read-only role", *role)) return std::unexpected(*refusal);

  YorvPostgresConnection connection = pg;
  if (role) connection.user = *role;

  YorvLibraryResolution r;
  r.mode = YorvLibraryMode::existing;
  r.dataDirectory = existing;
  r.writable = false;
  // Built after the role has replaced the user, so the sentence names the account actually used.
  // It must also come before the connection is moved into the result below.
  r.reason = "existing-installation mode: this app runs its own web process against PostgreSQL at " +
             connection.describedForLog() + " and the corpus at " + existing +
             ", and owns neither. It never starts, stops, signals or migrates that database.";
  r.postgresOwned = false;
  r.connection = std::move(connection);
  r.corpusRoot = existing;
  r.privilegeProtected = role.has_value();
  return r;
}

std::expected<void, std::string> YorvLibrary::validateTransition(const YorvLibraryConfig& from,
                                                                 const YorvLibraryConfig& to) {
  auto next = resolve(to);
  if (!next) return std::unexpected(next.error());
  auto current = resolve(from);
  // A current configuration that does not resolve does not block the change, so a broken one can
  // still be left. Within one mode the directories are not compared.
  if (!current || current->mode == next->mode) return {};
  // resolve compares paths within one configuration; this looks across two. Going from managed
  // root "/a" to an installation at "/a/db" with the managed root now "/b" passes resolve, yet
  // both would use "/a/db".
  if (sameDirectory(current->dataDirectory, next->dataDirectory))
    return std::unexpected("switching from " + modeWord(current->mode) + " to " + modeWord(next->mode) +
                           " would keep the same data directory (" + next->dataDirectory + ")" + kConfigDash +
                           "the two modes must never share one");
  return {};
}

}  // namespace yorv
