/*
 * Builds the settings text and command line for the managed PostgreSQL server, and edits or judges
 * existing settings by parsing text. The managed file takes effect through an include line
 * appended to postgresql.conf, which is added only when a parse of the text finds none. The listen
 * check goes from the client's answer through each address in it to literal loopback tests,
 * resolving host names on the way, and treats doubt as a refusal. Apart from the resolver, the
 * functions touch neither files nor network: they take text and return text or a verdict.
 */
#include "postgres/PgConf.hpp"

#include "postgres/PgText.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace helper {

// Doubles inner single quotes, so a folder named it's becomes 'it''s' and cannot end the value
// early.
std::string PgConf::quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string PgConf::includeLine() { return std::string("include_if_exists ") + quoted(managedFileName); }

// The text depends only on the inputs, so equal inputs give an equal file. Each value that comes
// from a path goes through quoted().
std::string PgConf::managedFileText(const ManagedInputs& in) {
  std::string t;
  auto line = [&](std::string_view s) {
    t += s;
    t += '\n';
  };
  line("# written by the Vesk yorv helper — regenerated on every start.");
  line(std::string("# ") + marker);
  line("listen_addresses = '127.0.0.1'");
  line("port = " + std::to_string(in.port));
  line("unix_socket_directories = " + quoted(in.socketDirectory));
  line("unix_socket_permissions = 0700");
  line("# This bundle's own extension directory, as it is *now*. See above.");
  // The bundle's folder comes before $libdir because PostgreSQL searches this path from left to
  // right and takes the first match.
  line("dynamic_library_path = " + quoted(in.extensionDirectory + ":$libdir"));
  line("# Computed for this Mac and this library. An ALTER SYSTEM value wins:");
  line("# PostgreSQL reads that file after this one.");
  // confLines and stabilityLines return several lines without a final newline; line() ends the
  // last one.
  line(PgSizing::confLines(in.settings));
  line("# Stability and evidence (OPT O1). The same at every start.");
  line(PgSizing::stabilityLines(in.preloads));
  line("logging_collector = off");
  line("# A failing statement is not written out with its row text: the log");
  line("# is 0600 in the app home, but it is kept, and the corpus belongs in");
  line("# the database, not in a log (PARITY B8, Low). The error itself still is.");
  line("log_min_error_statement = panic");
  line("fsync = on");
  return t;
}

namespace {

// The part of a settings line before its comment: a "#" outside a quoted
// value starts the comment.
std::string_view uncommented(std::string_view line) {
  // Tracks whether the scan is inside a quoted value. For port = 1 # x it returns the text before
  // the #, but '/a#b' is kept whole. An unclosed quote keeps the rest of the line.
  bool inQuote = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inQuote) {
      if (c == '\\' && i + 1 < line.size()) {
        ++i;
      } else if (c == '\'') {
        // A doubled quote is a literal quote, so the value goes on; a single one ends it.
        if (i + 1 < line.size() && line[i + 1] == '\'')
          ++i;
        else
          inQuote = false;
      }
    } else if (c == '\'') {
      inQuote = true;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// The directive name ends at the first other character, so include='x' is read properly even with
// no blanks around the equals sign.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Whether an uncommented settings line is an include directive naming the
// managed file: "include_if_exists" or "include", an optional "=", and the
// file name quoted or bare.
bool includesManagedFile(std::string_view line) {
  std::string body(platform::trimmed(uncommented(line), platform::spacesAndTabs));
  std::size_t i = 0;
  while (i < body.size() && isNameChar(body[i])) ++i;
  // PostgreSQL ignores case in setting names, so Include_If_Exists has to match too.
  std::string name = pgtext::lowerASCII(body.substr(0, i));
  if (name != "include_if_exists" && name != "include") return false;
  std::string rest(platform::trimmed(std::string_view(body).substr(i), platform::spacesAndTabs));
  if (!rest.empty() && rest[0] == '=')
    rest = std::string(platform::trimmed(std::string_view(rest).substr(1), platform::spacesAndTabs));
  std::string value;
  // A quoted name is decoded here, undoing the doubling that quoted() applies, so that the
  // comparison below sees the plain file name.
  if (!rest.empty() && rest[0] == '\'') {
    std::size_t j = 1;
    bool closed = false;
    for (; j < rest.size(); ++j) {
      if (rest[j] == '\\' && j + 1 < rest.size()) {
        value += rest[++j];
      } else if (rest[j] == '\'') {
        if (j + 1 < rest.size() && rest[j + 1] == '\'') {
          value += '\'';
          ++j;
        } else {
          closed = true;
          ++j;
          break;
        }
      } else {
        value += rest[j];
      }
    }
    // An unclosed quote, or text left after the closing one, means the line is not a usable
    // include.
    if (!closed || j != rest.size()) return false;
  } else {
    value = rest;
  }
  // The match is exact: a name with a folder in front of it does not count as the managed file.
  return value == PgConf::managedFileName;
}

}  // namespace

bool PgConf::hasInclude(std::string_view text) {
  for (const auto& line : pgtext::split(text, '\n')) {
    std::string_view l = line;
    // With CRLF line ends, the carriage return would otherwise stay attached to a bare file name
    // and defeat the exact match.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (includesManagedFile(l)) return true;
  }
  return false;
}

// Returns nothing when the include is already there, which tells the caller not to rewrite the
// file. The include goes at the end because PostgreSQL uses the last value it reads for a setting,
// so the managed file wins over earlier lines.
std::optional<std::string> PgConf::withInclude(std::string_view text) {
  if (hasInclude(text)) return std::nullopt;
  std::string out(text);
  // Ends a last line that had no newline, which would otherwise run into the added text; in other
  // files it leaves a blank line.
  out += '\n';
  out += "# Added by Vesk Viraro. The app's own settings live in vesk-managed.conf;\n";
  out += "# this file and postgresql.auto.conf are left to you and to ALTER SYSTEM.\n";
  // The marker follows a #, so uncommented() drops it and the next hasInclude call recognises this
  // line.
  out += includeLine() + "    # " + marker + "\n";
  return out;
}

// Takes the first non-empty piece between equals signs: port = 5433 gives port. A line with no
// equals sign comes back whole and trimmed, so it matches none of the plain setting names.
std::string PgConf::key(std::string_view line) {
  for (const auto& piece : pgtext::split(line, '=')) {
    if (!piece.empty()) return std::string(platform::trimmed(piece, platform::spacesAndTabs));
  }
  return {};
}

// Works in two passes. The first looks for path settings that mention the app's home; only these
// prove that the app wrote into the file. The second removes those lines and, given that proof,
// the fixed settings that went with them. With unix_socket_directories under the home, port = 5433
// goes too; without such a line it stays, as it may be the user's own. Other settings are kept in
// order.
PgConf::Separated PgConf::withoutOurSettings(std::string_view text, const std::string& dataDirectory) {
  static constexpr std::array<std::string_view, 2> pathKeys = {"unix_socket_directories", "dynamic_library_path"};
  static constexpr std::array<std::string_view, 3> fixedKeys = {"port", "unix_socket_permissions",
                                                                "listen_addresses"};
  const std::string appHome = pgtext::parentPath(dataDirectory);
  const auto lines = pgtext::split(text, '\n');

  std::vector<std::string_view> found;
  for (const auto& line : lines)
    for (auto k : pathKeys)
      if (pgtext::startsWith(line, k) && line.find(appHome) != std::string::npos &&
          std::find(found.begin(), found.end(), k) == found.end())
        found.push_back(k);

  Separated out;
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    std::string k = key(line);
    // A path setting must name the app home on this very line to be removed, so a second line with
    // the same key but another folder is kept.
    bool ours = (std::find(found.begin(), found.end(), k) != found.end() && line.find(appHome) != std::string::npos) ||
                (!found.empty() && std::find(fixedKeys.begin(), fixedKeys.end(), k) != fixedKeys.end());
    if (ours)
      out.removed.push_back(k);
    else
      kept.push_back(line);
  }
  out.kept = pgtext::join(kept, "\n");
  return out;
}

// Settings given with -c take precedence over the settings files, so the address, port and socket
// folder hold whatever those files say.
std::vector<std::string> PgConf::serverArguments(const std::string& dataDirectory, int port,
                                                 const std::string& socketDirectory) {
  // The server splits this value into folders at commas and trims blanks
  // around each; a folder whose path would be changed by that goes in double
  // quotes (inner ones doubled). Other paths go as they are, so the value
  // matches the one in vesk-managed.conf.
  std::string folder = socketDirectory;
  // An empty folder also counts as not plain and becomes a pair of double quotes. A path such as
  // /a,b becomes "/a,b", which the server reads as one folder instead of two.
  const bool plain = !folder.empty() && folder.find_first_of(",\"") == std::string::npos &&
                     platform::trimmed(folder, platform::asciiWhitespace) == folder;
  if (!plain) {
    folder = "\"";
    for (char c : socketDirectory) {
      if (c == '"') folder += '"';
      folder += c;
    }
    folder += '"';
  }
  return {"-D",
          dataDirectory,
          "-c",
          "listen_addresses=127.0.0.1",
          "-c",
          "port=" + std::to_string(port),
          "-c",
          "unix_socket_directories=" + folder,
          "-c",
          "unix_socket_permissions=0700"};
}

// Has three answers: true for a loopback address, false for another address, and nothing when the
// text is not a numeric address, which lets the caller treat it as a host name.
std::optional<bool> PgConf::loopbackLiteral(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return b[0] == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6.s6_addr, one, 16) == 0;
  }
  return std::nullopt;
}

// True only if every listed address stays on this computer; one outside address, or one that
// cannot be judged, makes the whole value fail.
bool PgConf::isLoopbackListen(std::string_view value, const Resolver& resolve) {
  std::vector<std::string> pieces;
  for (const auto& p : pgtext::split(value, ','))
    if (!p.empty()) pieces.emplace_back(platform::trimmed(p, platform::spacesAndTabs));
  if (pieces.empty()) return false;
  for (const auto& piece : pieces) {
    if (piece.empty() || piece == "*") return false;
    if (auto literal = loopbackLiteral(piece)) {
      if (!*literal) return false;
      continue;
    }
    // Host names: letters, digits, "." and "-" only.
    for (char c : piece) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (!ok) return false;
    }
    auto addresses = resolve(piece);
    if (!addresses || addresses->empty()) return false;
    for (const auto& a : *addresses) {
      auto literal = loopbackLiteral(a);
      if (!literal || !*literal) return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> PgConf::resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::vector<std::string> out;
  bool ok = true;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) {
      // One address that cannot be turned into text discards the whole list, since a partial list
      // could hide an outside address. Leaving the loop with break still reaches freeaddrinfo.
      ok = false;
      break;
    }
    char buf[1025];
    // The numeric form is what loopbackLiteral can parse; no reverse lookup is made.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) {
      ok = false;
      break;
    }
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

// Returns nothing when the server may keep running, otherwise the sentence to show. A failed query
// refuses as well, because the listen addresses are then unknown.
std::optional<std::string> PgConf::listenRefusal(int status, std::string_view output, std::string_view errors,
                                                 const std::string& dataDirectory, const Resolver& resolve) {
  std::string trimmed(platform::trimmed(output, platform::asciiWhitespace));
  if (status != 0) {
    std::string said = trimmed;
    if (const auto error = platform::trimmed(errors, platform::asciiWhitespace); !error.empty())
      said += (said.empty() ? "" : "\n") + std::string(error);
    // Keeps the last 200 characters, so the error text, which was put after the output, survives
    // the cut.
    return "could not ask the database which addresses it listens on (psql exited " + std::to_string(status) + ": " +
           pgtext::suffixCharacters(said, 200) + "), so it was stopped. Quit Ombrel Viraro and open it again.";
  }
  if (isLoopbackListen(trimmed, resolve)) return std::nullopt;
  return "the database is set to listen on '" + pgtext::prefixCharacters(trimmed, 120) +
         "', not on this computer alone, so it was stopped. Something ran ALTER SYSTEM SET listen_addresses. Remove "
         "that line from " +
         dataDirectory + "/postgresql.auto.conf, then open Ombrel Viraro again.";
}

}  // namespace helper
