// Small file helpers shared by every program. Writers that must be crash-safe
// use the publishing code of the programs, not these.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads at most `limit` bytes; nothing when the file cannot be opened or is
// larger than `limit`. With `followLinks` false a link at the path is refused.
std::optional<std::string> readFileBounded(const std::string& path, std::size_t limit, bool followLinks = true);

// readlink with a dynamic buffer.
std::optional<std::string> readLink(const std::string& path);

// realpath with a dynamic buffer.
std::optional<std::string> realPath(const std::string& path);

// mkdir -p: every folder it creates gets mode 0700; folders that exist are
// left as they are.
std::expected<void, std::string> makeDirectories(const std::string& path);
// Writes all of `bytes` to `fd`, retrying after interruptions; false when a
// write failed or wrote nothing.
bool writeAll(int fd, std::string_view bytes);

// "errno text" for messages, never throwing.
std::string errnoText(int err);

}  // namespace platform
