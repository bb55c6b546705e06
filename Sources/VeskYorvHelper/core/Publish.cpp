/*
 * Puts whole files in place through a staging file, reads files back within a size limit, and
 * clears staging files that earlier runs left behind. AppHome::publish splits the target into
 * folder and name, lets platform::replaceFile do the work relative to an open folder descriptor,
 * and turns the step that failed into a message while keeping the errno as the error code. Callers
 * such as Secrets rely on that code to tell EEXIST from other failures.
 */
#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "FileReplace.hpp"
#include "Files.hpp"
#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// "pg.pw" gives ".", "/pg.pw" gives "/", and "/a/run/pg.pw" gives "/a/run", so the result can be
// opened as a folder in each case.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string octal(unsigned v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

}  // namespace

std::size_t AppHome::sweepStaging(const std::string& appHome) {
  std::size_t removed = 0;
  // A folder that cannot be opened is skipped, so a missing run/ or state/ does not stop the
  // others from being swept.
  for (const std::string& dir : {appHome, appHome + "/run", appHome + "/state"}) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    removed += platform::sweepStaging(fd).value_or(std::vector<std::string>{}).size();
    ::close(fd);
  }
  const std::string store = platform::fileSecretStoreDirectory(yorv::YorvNames::bundleID());
  auto fromStore = platform::sweepFileSecretStaging(store);
  if (fromStore)
    removed += *fromStore;
  else
    Log::write("could not sweep the secret store folder: " + fromStore.error());
  if (removed > 0) Log::write("removed " + std::to_string(removed) + " staging file(s) left by an earlier run");
  return removed;
}

YorvResult<> AppHome::publish(std::string_view bytes, const std::string& target, bool replacing, bool durable) {
  const std::string dir = directoryOf(target);
  const std::string name = lastComponent(target);
  using Step = platform::ReplaceFailure::Step;
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    // errno is copied first because building the message may allocate and change it.
    int e = errno;
    return yorvFail("could not create " + dir + "/" + platform::stagingName(name) + ": " + platform::errnoText(e), e);
  }
  // The folder descriptor stays open for the whole call, since the staging file and the final name
  // are both handled relative to it.
  auto written = platform::replaceFile(folder, name, bytes, {.mode = 0600, .replace = replacing, .refuseNarrowedMode = true, .durable = durable});
  ::close(folder);
  if (!written) {
    const auto& f = written.error();
    const std::string temp = dir + "/" + f.staging;
    const std::string reason = platform::errnoText(f.error);
    switch (f.step) {
      case Step::stage: return yorvFail("could not create " + temp + ": " + reason, f.error);
      case Step::examine:
        // A createdMode of 0 is reported as a failed stat; otherwise the mode and owner that were
        // found go into the message, a mode of 420 printing as 644 in octal.
        if (f.createdMode == 0) return yorvFail("cannot stat " + temp + ": " + reason, f.error);
        return yorvFail(temp + " is not the regular 0600 file this process just created (mode " + octal(f.createdMode) +
                            ", uid " + std::to_string(f.createdOwner) + ")",
                        f.error);
      case Step::mode:
      case Step::write:
      case Step::refused: return yorvFail("could not write " + temp + ": " + reason, f.error);
      case Step::sync: return yorvFail("could not fsync " + temp + ": " + reason, f.error);
      case Step::publish:
        if (!replacing && f.error == EEXIST)
          return yorvFail("refusing to overwrite " + target +
                              ": something is already there, and this file is the only record of a secret that "
                              "cannot be recovered from anywhere else.",
                          f.error);
        break;
    }
    return yorvFail("could not publish " + target + ": " + reason, f.error);
  }
  // The new file is already live at this point, so a failed folder sync is logged and the call
  // still succeeds; an error would wrongly suggest that the target was not published.
  if (written->folderSyncError != 0)
    Log::write("published " + target + " but could not make " + dir + " durable (cannot fsync " + dir + ": " +
               platform::errnoText(written->folderSyncError) +
               ") \u2014 the file is live, its directory entry is not proved durable");
  return {};
}

std::optional<std::string> AppHome::boundedRead(const std::string& path, std::size_t limit) {
  // A caller can ask for less than the ceiling but cannot raise it, and a path that is a symbolic
  // link is not followed.
  return platform::readFileBounded(path, std::min(limit, boundedReadCeiling), /*followLinks=*/false);
}

}  // namespace helper
