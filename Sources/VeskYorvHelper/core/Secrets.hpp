// Random tokens, the PostgreSQL password-file line, and the database
// passwords kept in owner-only files under run/ in the app home.
#pragma once
#include "core/YorvError.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace helper {

struct Secrets {
  // Unpadded base64url of `bytes` random bytes (16 → 22 characters,
  // 24 → 32, 32 → 43). A failing random source stops the process.
  static std::string randomToken(std::size_t bytes);

  // "host:port:database:user:password" and a line feed; in every field but
  // the port, backslashes are doubled first, then each ':' becomes "\:".
  static std::string passwordFileLine(std::string_view host, long port, std::string_view database,
                                      std::string_view user, std::string_view password);

  // Runs `body` with the path of a temporary password file
  // (run/.pgpass.<pid>.<tag>) holding the one line for these values, and
  // removes the file afterwards whatever `body` returned. `body` takes the
  // path and returns a YorvResult; it is not run when the file cannot be
  // written.
  template <class Body>
  static auto withPasswordFile(std::string_view host, long port, std::string_view database, std::string_view user,
                               std::string_view password, Body&& body)
      -> std::invoke_result_t<Body, const std::string&> {
    using Result = std::invoke_result_t<Body, const std::string&>;
    auto placed = placePasswordFile(passwordFileLine(host, port, database, user, password));
    if (!placed) return Result(std::unexpected(placed.error()));
    struct Remove {
      const std::string& path;
      ~Remove() { removePasswordFile(path); }
    } remove{*placed};
    return std::forward<Body>(body)(*placed);
  }

  // Records the superuser password of a cluster that was just created;
  // never replaces an existing run/pg.pw.
  static YorvResult<> writeNewClusterPGPassword(std::string_view password);
  // Records the superuser password, replacing run/pg.pw.
  static YorvResult<> writePGPassword(std::string_view password);
  // The recorded superuser password exactly as stored (empty when the file is empty).
  static YorvResult<std::string> readPGPassword();
  // The runtime role's password, made (24 random bytes) and recorded on first need.
  static YorvResult<std::string> ensureRolePassword();
  // Removes password files left in run/ by helpers that stopped before
  // removing them (never this helper's own); returns how many.
  static int sweepStalePasswordFiles();

  static std::string runDirectory();       // <app home>/run
  static std::string pgPasswordPath();     // <app home>/run/pg.pw
  static std::string rolePasswordPath();   // <app home>/run/role.pw

 private:
  static YorvResult<std::string> placePasswordFile(const std::string& line);
  static void removePasswordFile(const std::string& path);
};

}  // namespace helper
