#include "core/Environment.hpp"

#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "core/Secrets.hpp"

#include "Files.hpp"

#include <cerrno>
#include <unistd.h>

namespace helper {

ChildEnvironment webChildEnvironment(ChildEnvironment base, std::int32_t helperPID) {
  base["VESK_YORV_STATUS_PID"] = std::to_string(helperPID);
  return base;
}

std::string CLIEnvironment::quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string CLIEnvironment::render(const Values& v) {
  auto line = [](const char* name, std::string_view value) {
    return std::string("export ") + name + "=" + quote(value) + "\n";
  };
  std::string out;
  out += "# Written by the Vesk Viraro helper each time its services are ready, and\n";
  out += "# removed when they stop. Do not edit: the next start replaces it.\n";
  out += "# Load it with scripts/vesk-env, which checks it first.\n";
  out += line("VESK_VIRARO_DIR", v.appHome);
  out += line("DB_HOST", "127.0.0.1");
  out += line("DB_PORT", std::to_string(v.pgPort));
  out += line("DB_NAME", v.database);
  out += line("DB_USER", v.user);
  out += line("DB_PASSWORD_FILE", v.passwordFile);
  out += line("PGHOST", "127.0.0.1");
  out += line("PGPORT", std::to_string(v.pgPort));
  out += line("PGDATABASE", v.database);
  out += line("PGUSER", v.user);
  out += line("PGPASSFILE", v.passFile);
  if (v.webPort > 0) out += line("VESK_WEB_URL", "http://127.0.0.1:" + std::to_string(v.webPort));
  out += line("VESK_YORV_HELPER_PID", std::to_string(v.helperPid));
  return out;
}

YorvResult<> CLIEnvironment::publish(const Values& values, std::string_view password, const std::string& run) {
  // The password file is in place before the script that names it.
  auto line = Secrets::passwordFileLine("127.0.0.1", values.pgPort, values.database, values.user, password);
  if (auto r = AppHome::publish(line, run + "/cli.pgpass", true); !r) return r;
  return AppHome::publish(render(values), run + "/env.sh", true);
}

void CLIEnvironment::remove(const std::string& run) {
  bool removed = false;
  for (const char* name : {"env.sh", "cli.pgpass"}) {
    const std::string path = run + "/" + name;
    if (::unlink(path.c_str()) == 0)
      removed = true;
    else if (errno != ENOENT)
      Log::write("could not remove " + path + ": " + platform::errnoText(errno));
  }
  if (!removed) return;
  if (auto r = AppHome::fsyncDirectory(run); !r) Log::write("removed the CLI files, but " + r.error().message);
}

}  // namespace helper
