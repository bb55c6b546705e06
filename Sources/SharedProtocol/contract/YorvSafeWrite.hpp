// Crash-safe replacement of small state files under the app home, and forcing
// one file's contents to disk.
//
// Every directory on the way is opened by descriptor, without following links,
// and refused when it is not owned by the current user or is writable by
// others. A reader of a published file sees either the old or the complete new
// contents, and the new contents are on disk once publish has returned.
#pragma once
#include "Descriptor.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

// The owner of an open descriptor, the platform's one.
using YorvDescriptor = platform::Descriptor;

struct YorvSafeWrite {
  // The descriptor of the last component below `root` (of `root` itself for an
  // empty list). `root` must exist; missing components are made (mode 0700)
  // only when `create` is true.
  static std::expected<YorvDescriptor, std::string> openDirectory(const std::string& root,
                                                                   const std::vector<std::string>& components,
                                                                   bool create);

  // Replaces `name` in the directory below `root` with `data`, file mode
  // exactly `mode`. On failure the file under `name` is as it was.
  static std::expected<void, std::string> publish(std::string_view data, const std::string& root,
                                                  const std::vector<std::string>& components,
                                                  const std::string& name, std::uint16_t mode);

  // Removes `name`; a file that is not there counts as removed.
  static std::expected<void, std::string> remove(const std::string& root,
                                                 const std::vector<std::string>& components,
                                                 const std::string& name);

  // Whether a text names exactly one directory entry: not empty, not "." or
  // "..", and without "/".
  static bool isOneComponent(std::string_view name);
};

struct YorvDurable {
  // Opens `path` and passes its descriptor to `syncCall` (fsync unless told
  // otherwise), which answers 0 on success. Nothing on success, else the
  // failure sentence.
  // Every file or folder forced to the disk is forced through this.
  static std::optional<std::string> sync(const std::string& path,
                                         const std::function<int(int)>& syncCall = nullptr);
  // The same for one already open as `fd`, named `path` in the sentence.
  static std::optional<std::string> sync(int fd, const std::string& path,
                                         const std::function<int(int)>& syncCall = nullptr);
};

}  // namespace yorv
