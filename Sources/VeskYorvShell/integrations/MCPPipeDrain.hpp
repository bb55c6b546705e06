// Reads child processes' pipes without ever blocking on them: every wait is
// bounded by a deadline on the system's up-time clock and by 0.2 s, every read
// takes at most 16 KiB, and a stream over its cap ends the reading at once.
// The command runner and the launcher probe read through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct MCPPipeDrain {
  static constexpr std::size_t chunk = 16384;
  static constexpr double longestWait = 0.2;
  // The most a reader keeps of one stream of a tool or the launcher; what
  // comes after it is read and dropped, so a flood never stalls the writer
  // nor fills memory.
  static constexpr std::size_t mostKept = 8 * 1024 * 1024;

  struct Drained {
    std::vector<std::string> data;  // one buffer per descriptor, in order
    bool ended = false;             // every stream reached its end
  };

  // Reads the descriptors (switched to non-blocking) until every stream ends,
  // `until` (platform::uptimeSeconds) passes, no stream below `maxBytes` is
  // left open, or one cycle after `whileWorth` first answered false. A stream
  // holding more than its cap (caps[i] for fds[i]) returns at once. Of each
  // stream at most `keep` bytes are kept; the rest is read and dropped.
  static Drained read(const std::vector<int>& fds, double until, std::size_t maxBytes,
                      const std::vector<std::optional<std::size_t>>& caps = {},
                      const std::function<bool()>& whileWorth = nullptr, std::size_t keep = SIZE_MAX);

  // What one descriptor holds within the smaller of `within` seconds and
  // 0.2 s, at most `maxBytes`; empty and not ended at once for a limit of 0.
  static std::pair<std::string, bool> available(int fd, double within, std::size_t maxBytes);
};

}  // namespace shell
