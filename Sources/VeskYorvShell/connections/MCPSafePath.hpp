// The one reader of files the shell does not own: agent clients' configuration,
// project files and its own small state files under the app home, which another
// process could have replaced. It opens a file one component at a time through
// descriptors, never following a link, and refuses anything that is not a plain
// file of this user on a local disk within the caller's size cap. Every answer
// is a value: the file, a refusal code, or missing.
//
// A link among the folders is always refused. A link at the file itself is
// followed only when the caller allows it, only when it is the user's own, at
// most eight times, and only while it leads strictly inside the link folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

// Why a file or a client's configuration was not read. Codes 0 to 5 come from
// the reader; the rest from the scanners and the snapshot.
enum class ConnectionScanCode {
  symlinkInPath,
  unsupportedLocation,
  cloudPlaceholder,
  overSizeCap,
  notRegularFile,
  unreadable,
  invalidJSON,
  badShape,
  cliMissing,
  cliFailed,
  cliTimeout,
  cliBadOutput,
  configChangedDuringScan,
  outsideApprovedRoots,
  capReached,
  deadlineReached,
  notChecked,
  cliUnverified,
};

std::string_view rawValue(ConnectionScanCode code);
std::optional<ConnectionScanCode> connectionScanCode(std::string_view raw);

struct MCPSafePath {
  // What was read.
  struct Opened {
    std::string data;
    bool viaSymlink = false;
    std::string resolvedPath;  // normalized real path of the open file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const Opened&) const = default;
  };
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  using Outcome = std::variant<Opened, ConnectionScanCode, Missing>;

  // Opens and reads the file at `path`, which must lie strictly inside `root`,
  // refusing it above `cap` bytes. `home` places the cloud folders.
  static Outcome openRegularFile(const std::string& path, const std::string& root, std::int64_t cap,
                                 const std::string& home);
  // The same, following links at the file when `allowHomeSymlinks`: each must
  // belong to this user and lead strictly inside `linksWithin` (else `home`),
  // which then becomes the folder the file must lie in.
  static Outcome openRegularFile(const std::string& path, const std::string& root, std::int64_t cap,
                                 bool allowHomeSymlinks, const std::optional<std::string>& linksWithin,
                                 const std::string& home);

  // Nothing when `directory` is a real local folder reached without links,
  // else why not. Used for the folders a user picks as project scan roots.
  static std::optional<ConnectionScanCode> localDirectoryRefusal(const std::string& directory,
                                                                 const std::string& home);
  // The absolute path a link with content `target` names when it sits in
  // `base`; nothing when a ".." follows a name of the target (x/../y).
  static std::optional<std::string> joinLink(std::string_view base, std::string_view target);

  // The canonical form used for every path comparison: empty pieces dropped,
  // always absolute ("" gives "/"); "." and ".." are kept as they are.
  static std::string normalize(std::string_view path);
  // The path is the folder or below it (by text, case-sensitive).
  static bool isInside(std::string_view path, std::string_view folder);
  // Removable and external volumes, and the home's cloud-storage folders.
  static bool isExternalOrCloud(std::string_view path, std::string_view home);
  // HOME when set and not empty, else the account's home directory.
  static std::string defaultHome();
  // The normalized path the system reports for an open descriptor.
  static std::optional<std::string> realPath(int fd);
};

}  // namespace shell
