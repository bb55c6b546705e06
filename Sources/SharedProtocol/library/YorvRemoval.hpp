// Safety checks before the shell deletes a library or the application, or
// writes a library export. Each check answers the canonical path to act on or
// one refusal sentence; nothing is deleted or written here. The checks read
// the file system (status of path components, without following links).
//
// Paths are compared exactly, letter case included: Linux file systems are
// case-sensitive.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace yorv {

struct YorvRemoval {
  // The facts of one library-removal request.
  struct LibraryRemoval {
    std::string requested;     // the path to remove, as passed
    std::string recordedRoot;  // the library root this app recorded
    std::string typed;         // the same path typed a second time
    std::int64_t measuredBytes = 0;
    std::int64_t confirmedBytes = 0;
    bool exportSettled = false;  // an export was taken, or explicitly declined
  };

  // The user's data and configuration folders, which hold the agent clients'
  // and applications' own data.
  struct Folders {
    std::string dataHome;    // ${XDG_DATA_HOME:-<home>/.local/share}
    std::string configHome;  // ${XDG_CONFIG_HOME:-<home>/.config}
    std::string cacheHome;   // ${XDG_CACHE_HOME:-<home>/.cache}; empty: none
    // The user's own folders (Desktop, Downloads, Music, ...): the usual
    // names and those that user-dirs.dirs in the configuration home names.
    std::vector<std::string> userFolders;
    static Folders forHome(const std::string& home);
  };

  using Result = std::expected<std::string, std::string>;

  static Result checkLibrary(const LibraryRemoval& removal, const std::string& home);
  static Result checkLibrary(const LibraryRemoval& removal, const std::string& home, const Folders& folders);
  static Result checkApp(const std::string& bundlePath, const std::string& executableName, const std::string& home);
  static Result checkApp(const std::string& bundlePath, const std::string& executableName, const std::string& home,
                         const Folders& folders);
  static Result checkExportDestination(const std::string& destination, const std::string& libraryRoot);

  // Folders that may never be removed, nor anything that contains them.
  static std::vector<std::string> protectedRoots(const std::string& home);
  static std::vector<std::string> protectedRoots(const std::string& home, const Folders& folders);
  // Protected folders whose insides may not be removed as a library either:
  // the agents' session data and the memory folders.
  static std::vector<std::string> sensitiveRoots(const std::string& home, const Folders& folders);

  // The first component path that is a symbolic link (other than the system's
  // own /tmp, /var and /etc), or nothing.
  static std::optional<std::string> symlinkComponent(const std::string& path);
  // Whether `a` lies strictly inside `b`.
  static bool isInside(const std::string& a, const std::string& b);
};

}  // namespace yorv
