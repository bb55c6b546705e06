/*
 * Settles a library switch during a start, driven by two files on disk: a marker for a switch
 * still open and a request for a new one. The marker comes first, and the request is read only
 * once no marker is left. Both commands share one config and one runner, and whether a marker
 * remains afterwards, not the exit status, decides if the start may go on.
 */
#include "backup/LibrarySwitch.hpp"
#include "YorvJSON.hpp"

#include "YorvBackup.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "backup/LibraryBackup.hpp"
#include "core/AppHome.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// Looks at the entry itself, so a dangling symbolic link still counts as present.
bool switchPathPresent(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> switchRealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// Recovery is recorded as a "switch" run too. The returned detail only words a refusal, so callers
// test the marker themselves.
std::string LibrarySwitch::runSwitchCommand(const std::string& verb, yorv::Json config) {
  auto ran = backup_.command().backupCommand({verb}, config, commandTimeout);
  backup_.records().appendBackupLog(ran.stdoutText + ran.stderrText);
  auto run = LibraryBackup::outcome("switch", ran.status, ran.stdoutText, ran.stderrText, core_.now());
  backup_.jobs().recordBackupRun(run);
  return run.detail;
}

void LibrarySwitch::recordUnreadable() {
  yorv::YorvBackupRun run;
  run.kind = "switch";
  run.state = "failed";
  run.at = yorv::iso8601(core_.now());
  run.detail = "the switch record could not be read";
  backup_.jobs().recordBackupRun(run);
}

YorvResult<> LibrarySwitch::prepareLibrarySwitchLocked() {
  const std::string home = core_.appHome();
  backup_.sweepDeadWorkFolders(home);
  auto connection = backup_.jobs().backupConnection();
  if (!connection) {
    // Without a connection only an open switch blocks the start; a waiting request stays on disk,
    // since this returns before the unlink.
    if (switchPathPresent(markerPath()))
      return yorvFail(yorv::YorvBackupCopy::switchBlocked("the database reported no port"));
    return {};
  }
  yorv::Json config = yorv::Json::object();
  config["app_home"] = home;
  config["live_database"] = yorv::YorvNames::managedDatabase;
  config["pg_host"] = connection->first;
  config["pg_port"] = connection->second;
  config["pg_user"] = yorv::YorvNames::managedSuperuser;

  if (switchPathPresent(markerPath())) {
    const std::string detail = runSwitchCommand("switch-recover", config);
    if (switchPathPresent(markerPath())) return yorvFail(yorv::YorvBackupCopy::switchBlocked(detail));
  }

  auto data = AppHome::boundedRead(requestPath(), AppHome::boundedReadCeiling);
  // A request that is there but cannot be read goes on, to be recorded as failed. Unlinking before
  // any command runs keeps a failing request from being tried again at every start.
  if (!data && !switchPathPresent(requestPath())) return {};
  (void)::unlink(requestPath().c_str());
  auto request = data ? yorv::YorvCoder::decode<yorv::YorvRestoredLibrary>(*data) : std::nullopt;
  // The request names a folder to swap in as the live library: only a
  // restore's own folder directly in <app home>/libraries, with the database
  // a restore of it makes, is accepted.
  std::optional<std::string> staged;
  if (request) {
    staged = switchRealPath(request->staged);
    auto libraries = switchRealPath(home + "/libraries");
    // With both paths resolved, libraries/restore-X can pass, but libraries/a/restore-X fails
    // because its parent is libraries/a.
    if (!staged || !libraries || std::filesystem::path(*staged).parent_path().string() != *libraries ||
        LibraryBackup::restoreDatabase(*staged) != std::optional<std::string>(request->database))
      staged.reset();
  }
  if (!staged) {
    recordUnreadable();
    return {};
  }
  // Passes on the resolved path that was checked, not the text of the request.
  config["staged"] = *staged;
  config["new_database"] = request->database;
  config["stamp"] = LibraryBackup::stamp(core_.now());
  const std::string detail = runSwitchCommand("switch", config);
  if (switchPathPresent(markerPath())) return yorvFail(yorv::YorvBackupCopy::switchBlocked(detail));
  return {};
}

}  // namespace helper
