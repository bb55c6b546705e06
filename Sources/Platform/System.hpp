// Clocks, the user's folders and disk space.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace platform {

// Seconds since boot on CLOCK_BOOTTIME (keeps counting across suspend).
double uptimeSeconds();

// Wall time as Unix seconds with fraction.
double unixNow();

// Names the calling thread for the kernel (what /proc and a debugger show):
// the last dot-separated part of `label`, at most 15 bytes.
void nameThisThread(const std::string& label);

// The user's home: $HOME trimmed of blanks, else (unset or blank) the
// password database entry.
std::string homeDirectory();
// The home folder the password database gives this user, or "/".
std::string accountHomeDirectory();

// This process's working folder as a full path; nothing when it cannot be
// told (it was removed, or lies outside what this process can name).
std::optional<std::string> workingFolder();

// "${XDG_DATA_HOME:-~/.local/share}": where each application keeps its data
// folder (the application-support folder).
std::string applicationSupportDirectory();

// The same folder for a given home: $XDG_DATA_HOME when it is an absolute path,
// else "<home>/.local/share".
std::string applicationSupportDirectory(const std::string& home);

// "${XDG_CONFIG_HOME:-~/.config}".
std::string configDirectory();

// "${XDG_CACHE_HOME:-~/.cache}".
std::string cacheDirectory();

// The user's private temporary folder: $XDG_RUNTIME_DIR when it exists, is a
// directory owned by the user and has mode 0700; else
// "${XDG_CACHE_HOME:-~/.cache}/<bundleId>/tmp", created 0700. Never /tmp.
std::optional<std::string> privateTemporaryDirectory(const std::string& bundleId);
// "${XDG_CACHE_HOME:-~/.cache}/<bundleId>/tmp", created 0700, on disk: for
// files too large for a folder in memory, such as a download.
std::optional<std::string> privateCacheDirectory(const std::string& bundleId);
// Makes `path` (and the folders above it) when missing, and makes sure it is
// a folder of this user's own with mode 0700; refused when a link, something
// other than a folder or another user's folder is in its place.
std::expected<void, std::string> makePrivateDirectory(const std::string& path);

struct DiskSpace {
  std::uint64_t availableBytes = 0;  // f_bavail × f_frsize, saturating
  std::uint64_t totalBytes = 0;      // f_blocks × f_frsize, saturating
  std::uint64_t blocksAvailable = 0; // f_bavail: blocks free to unprivileged users
  std::uint64_t blockSize = 0;       // f_frsize: the fundamental block size
};
// statvfs of the file system holding `path`; nothing when it cannot be read.
std::optional<DiskSpace> diskSpace(const std::string& path);
// The same, or the system's description of why it could not be read.
std::expected<DiskSpace, std::string> diskSpaceOrReason(const std::string& path);

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b);

}  // namespace platform
