/*
 * Hands the connection and the approved source folders to a worker in two forms, a JSON object and
 * a set of environment variables. Only the JSON carries the folders.
 */
#include "sources/WorkerConfig.hpp"
#include "YorvJSON.hpp"

namespace helper {

yorv::Json WorkerConfig::build(const WorkerConnection& c, const ApprovedSources& s) {
  yorv::Json j = yorv::Json::object();
  j["app_home"] = c.appHome;
  j["pg_host"] = c.host;
  j["pg_port"] = c.port;
  j["pg_user"] = c.user;
  j["pg_database"] = c.database;
  // An empty password, like an unset folder below, leaves its key out altogether.
  if (!c.password.empty()) j["pg_password"] = c.password;
  if (s.claudeProjectsDir) j["claude_projects_dir"] = *s.claudeProjectsDir;
  if (s.codexHome) j["codex_home"] = *s.codexHome;
  if (s.claudeDesktopDir) j["claude_desktop_dir"] = *s.claudeDesktopDir;
  if (s.droidSessionsDir) j["droid_sessions_dir"] = *s.droidSessionsDir;
  if (s.agyHome) j["agy_home"] = *s.agyHome;
  return j;
}

ChildEnvironment WorkerConfig::environment(const WorkerConnection& c, ChildEnvironment base) {
  base["VESK_VIRARO_DIR"] = c.appHome;
  base["DB_HOST"] = c.host;
  base["DB_PORT"] = std::to_string(c.port);
  base["DB_NAME"] = c.database;
  base["DB_USER"] = c.user;
  base["DB_PASSWORD_FILE"] = c.passwordFile;
  // Drops a password inherited through base, so the child gets only the file's path.
  base.erase("DB_PASSWORD");
  return base;
}

}  // namespace helper
