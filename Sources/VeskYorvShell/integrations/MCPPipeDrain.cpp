/*
 * Polls the descriptors that are still open and have room, reads each ready one until it runs dry,
 * and repeats until an end condition is met. The single-descriptor form is the same loop with one
 * entry and a short deadline. Data gathered before a deadline, cap or poll failure is still
 * returned, with `ended` left false.
 */
#include "integrations/MCPPipeDrain.hpp"

#include "System.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace shell {

MCPPipeDrain::Drained MCPPipeDrain::read(const std::vector<int>& fds, double until, std::size_t maxBytes,
                                         const std::vector<std::optional<std::size_t>>& caps,
                                         const std::function<bool()>& whileWorth, std::size_t keep) {
  Drained out;
  out.data.resize(fds.size());
  std::vector<bool> ended(fds.size(), false);
  // The inner loop reads until EAGAIN, so a descriptor left blocking would hang there. The flag
  // stays set after the return.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto capOf = [&](std::size_t i) -> std::optional<std::size_t> { return i < caps.size() ? caps[i] : std::nullopt; };
  bool worth = true;

  for (;;) {
    // An empty descriptor list also counts as ended and returns here at once.
    if (std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) {
      out.ended = true;
      return out;
    }
    const double now = platform::uptimeSeconds();
    if (now >= until) break;
    std::vector<pollfd> polled;
    // Maps a poll slot back to its descriptor, as ended and full streams are left out: with stream
    // 0 ended, slot 0 is stream 1.
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!ended[i] && out.data[i].size() < maxBytes) {
        polled.push_back(pollfd{fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (polled.empty()) break;
    // After the producer is gone, exactly one more cycle reads what it left.
    if (!worth) break;
    if (whileWorth) worth = whileWorth();

    // With 5 s left this waits 200 ms, so the deadline and `whileWorth` are looked at again at
    // least that often.
    const int waitMs = std::max(0, static_cast<int>(std::min(until - now, longestWait) * 1000));
    const int rc = ::poll(polled.data(), polled.size(), waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      const std::size_t i = which[k];
      char buffer[chunk];
      // The deadline is checked before each read because a writer that never pauses would
      // otherwise hold the loop past it.
      while (platform::uptimeSeconds() < until && out.data[i].size() < maxBytes) {
        const std::size_t room = std::min(maxBytes - out.data[i].size(), chunk);
        const ssize_t n = ::read(fds[i], buffer, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Zero is end of file. Any other error also ends the stream, so a broken descriptor is not
        // polled again.
        if (n <= 0) {
          ended[i] = true;
          break;
        }
        // With `keep` 10 and 8 bytes held, a read of 5 keeps 2 and later reads keep 0. The inner
        // `min` stops the unsigned subtraction from wrapping.
        const std::size_t kept = std::min(static_cast<std::size_t>(n), keep - std::min(keep, out.data[i].size()));
        out.data[i].append(buffer, kept);
        if (auto cap = capOf(i); cap && out.data[i].size() > *cap) return out;
      }
    }
  }
  out.ended = std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
  return out;
}

std::pair<std::string, bool> MCPPipeDrain::available(int fd, double within, std::size_t maxBytes) {
  if (within <= 0 || maxBytes == 0) return {"", false};
  auto drained = read({fd}, platform::uptimeSeconds() + std::min(within, longestWait), maxBytes);
  return {std::move(drained.data[0]), drained.ended};
}

}  // namespace shell
