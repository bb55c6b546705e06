#include "core/Environment.hpp"

#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "core/Secrets.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "YorvNames.hpp"

#include <cerrno>
#include <unistd.h>

namespace helper {

namespace {

std::optional<std::string> attachedCorpus(const yorv::YorvLibraryResolution& r) {
  if (r.mode == yorv::YorvLibraryMode::existing && r.corpusRoot && !r.corpusRoot->empty()) return r.corpusRoot;
  return std::nullopt;
}

}  // namespace

std::string libraryHome() {
  const std::string home = AppHome::root();
  auto config = AppHome::library();
  if (!config) return home;
  auto resolution = yorv::YorvLibrary::resolve(*config);
  if (!resolution) return home;
  return attachedCorpus(*resolution).value_or(home);
}

std::optional<yorv::YorvLibraryResolution> recordedResolution() {
  auto config = AppHome::library();
  if (!config) return std::nullopt;
  auto resolution = yorv::YorvLibrary::resolve(*config);
  if (!resolution) return std::nullopt;
  return *resolution;
}

ChildEnvironment childEnvironment(const std::optional<yorv::YorvLibraryResolution>& resolution,
                                  const std::string& appHome) {
  std::string library = appHome;
  if (resolution)
    if (auto corpus = attachedCorpus(*resolution)) library = *corpus;
  const std::string certificates = PayloadRoot::url() + "/payload/certifi-cacert.pem";
  ChildEnvironment env{
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", platform::homeDirectory()},
      {"LANG", "C"},
      {"LC_ALL", "C"},
      {"TMPDIR", platform::privateTemporaryDirectory(yorv::YorvNames::bundleID()).value_or(platform::homeDirectory())},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"VESK_YORV_APP_HOME", appHome},
      {"VESK_VIRARO_DIR", library},
      {"SSL_CERT_FILE", certificates},
      {"REQUESTS_CA_BUNDLE", certificates},
  };
  if (resolution && resolution->mode == yorv::YorvLibraryMode::managed) env["VESK_APP_MANAGED"] = "1";
  return env;
}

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
  // The removal is not flushed to disk: the files describe services that are
  // running, a crash ends those as well, and every start removes the files
  // again until its services are ready. A flush here would sit between a
  // dead service and its restart.
  for (const char* name : {"env.sh", "cli.pgpass"}) {
    const std::string path = run + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      Log::write("could not remove " + path + ": " + platform::errnoText(errno));
  }
}

}  // namespace helper
