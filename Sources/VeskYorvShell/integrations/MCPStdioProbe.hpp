// Tests the launcher the way an agent client uses it: starts it with the
// client's name and --settings-probe, speaks MCP to it over standard input
// and output (newline-delimited JSON-RPC 2.0), initialises and calls
// `viraro_search` once. Blocks its caller for the whole exchange; neither the
// launcher nor anything it started in its process group outlives the call.
// Writing to a launcher that has gone is silently unsent: the shell ignores
// SIGPIPE.
#pragma once
#include "YorvMCPClient.hpp"
#include "integrations/MCPSearchAnswer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace shell {

// The launcher's replies, one JSON object a line, bounded to 8 MiB over the
// reader's whole life.
class LineReader {
 public:
  static constexpr std::size_t limit = 8 * 1024 * 1024;
  static constexpr const char* overflowSentence = "the launcher wrote more than 8 MB without the answer";

  explicit LineReader(int fd) : fd_(fd) {}
  // The first line that is an object whose "id" is the number `id`; nothing
  // by `deadline` (platform::uptimeSeconds), at the end of the stream or
  // once over the limit.
  std::optional<nlohmann::json> awaitResponse(std::int64_t id, double deadline);
  bool overflowed() const { return overflowed_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t taken_ = 0;
  bool overflowed_ = false;
  bool ended_ = false;
};

struct MCPStdioProbe {
  static constexpr double stopGrace = 3;
  static constexpr double stderrDrain = 2;

  // `timeout` bounds each of the two waits for a reply.
  static std::expected<MCPSearchSummary, std::string> search(const std::string& launcher, yorv::YorvMCPClient client,
                                                             double timeout);
};

}  // namespace shell
