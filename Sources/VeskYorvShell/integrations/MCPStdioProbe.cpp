/*
 * Runs a launcher as a child process with pipes on its three standard streams and holds a short
 * JSON-RPC exchange with it. Each request goes out as one line, and a reader that lives through
 * both waits picks the reply with the matching id out of the launcher's output. Once the launcher
 * is started, every return goes through one of two endings, which close its input, stop it and
 * then close the pipes. One ending passes on an answer already in hand; the other looks on
 * standard error for the reason there was none.
 */
#include "integrations/MCPStdioProbe.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "TextFields.hpp"
#include "integrations/MCPPipeDrain.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <thread>

namespace shell {

using nlohmann::json;

namespace {

void sleepPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Ends the launcher and whatever it started in its group: SIGTERM, up to
// stopGrace for the launcher to go, then SIGKILL to the whole group.
platform::GroupRun stop(pid_t pid) {
  // The deadline is the present moment, so the launcher gets no more running time, only the grace.
  return platform::runToDeadline(
      pid, {.deadline = platform::uptimeSeconds(), .grace = MCPStdioProbe::stopGrace, .endGroupAfterExit = true});
}

// What the stopped launcher said on standard error: at most MCPPipeDrain's
// bound of it; whatever it left beyond stays unread in the pipe.
std::string drain(int fd, double seconds) {
  const double until = platform::uptimeSeconds() + seconds;
  std::string out;
  while (platform::uptimeSeconds() < until && out.size() < MCPPipeDrain::mostKept) {
    auto [bytes, ended] =
        MCPPipeDrain::available(fd, until - platform::uptimeSeconds(), MCPPipeDrain::mostKept - out.size());
    out += bytes;
    // An empty read ends the loop even without the end of the stream: the launcher has been
    // stopped by now, so there is no point in waiting out the time.
    if (ended || bytes.empty()) break;
  }
  return platform::decodeUTF8Lossy(out);
}

// Sent whole or not at all as far as the launcher is concerned: a launcher
// that has gone makes the write fail with EPIPE, which is no failure here.
void send(int fd, const json& message) {
  std::string line;
  try {
    // An unindented dump escapes line feeds inside strings, so the one added here is the only one
    // and marks the end of the message.
    line = message.dump() + "\n";
  } catch (const std::exception&) {
    return;
  }
  (void)platform::writeAll(fd, line);
}

// Compares by value across JSON's number kinds: 2 and 2.0 both match id 2, the string "2" and true
// do not.
bool isId(const json& value, std::int64_t id) {
  if (value.is_boolean() || !value.is_number()) return false;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) && d == static_cast<double>(id);
  }
  // The sign is tested first because a negative id cast to unsigned would wrap round to a huge
  // number.
  if (value.is_number_unsigned()) return id >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  return value.get<std::int64_t>() == id;
}

}  // namespace

std::optional<json> LineReader::awaitResponse(std::int64_t id, double deadline) {
  if (platform::uptimeSeconds() >= deadline) return std::nullopt;
  for (;;) {
    if (overflowed_) return std::nullopt;
    // Lines already held are searched before more is read. Each one looked at is dropped for good,
    // so replies must be awaited in the order they are expected; lines behind the match stay for
    // the next call.
    for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
      const std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      // With exceptions turned off, a line that is not JSON parses to a discarded value, which is
      // no object, and is skipped like any other stray output.
      json parsed = json::parse(line, nullptr, false);
      if (!parsed.is_object()) continue;
      auto found = parsed.find("id");
      if (found != parsed.end() && isId(*found, id)) return parsed;
    }
    // Checked only after the held lines, so a reply written just before the stream ended is still
    // found. A last line without its line feed is not.
    if (ended_) return std::nullopt;
    // Asks for one byte more than the limit leaves. With exactly `limit` bytes taken it still asks
    // for 1, so a further byte shows up as an overflow instead of the request shrinking to 0.
    auto [bytes, streamEnded] =
        MCPPipeDrain::available(fd_, deadline - platform::uptimeSeconds(), limit - taken_ + 1);
    if (!bytes.empty()) {
      taken_ += bytes.size();
      if (taken_ > limit) {
        overflowed_ = true;
        buffer_.clear();
        return std::nullopt;
      }
      buffer_ += bytes;
    } else if (streamEnded) {
      ended_ = true;
    } else {
      sleepPoll();
    }
    if (platform::uptimeSeconds() >= deadline) return std::nullopt;
  }
}

std::expected<MCPSearchSummary, std::string> MCPStdioProbe::search(const std::string& launcher,
                                                                  yorv::YorvMCPClient client, double timeout) {
  // -1 marks an end that is not open, which lets closeAll run after some ends were closed singly
  // without closing a reused number.
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  auto closeAll = [&] {
    for (auto* pipe : {&in, &out, &err})
      for (int& fd : *pipe)
        if (fd >= 0) {
          ::close(fd);
          fd = -1;
        }
  };
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    // Saved first, since the closes may change errno.
    const int e = errno;
    closeAll();
    return std::unexpected("cannot run " + launcher + ": " + platform::errnoText(e));
  }
  platform::SpawnRequest spawn;
  spawn.executable = launcher;
  spawn.arguments = {launcher, std::string(yorv::rawValue(client)), "--settings-probe"};
  spawn.actions = {platform::SpawnAction::duplicate(in[0], 0), platform::SpawnAction::duplicate(out[1], 1),
                   platform::SpawnAction::duplicate(err[1], 2)};
  auto started = platform::spawnProcess(spawn);
  // The launcher has its own copies. While this process held out[1] or err[1], those pipes would
  // never come to their end.
  for (int* end : {&in[0], &out[1], &err[1]}) {
    ::close(*end);
    *end = -1;
  }
  if (!started) {
    closeAll();
    return std::unexpected("cannot run " + launcher + ": " + platform::errnoText(started.error()));
  }
  const pid_t pid = *started;

  auto finish = [&](std::expected<MCPSearchSummary, std::string> answer) {
    if (in[1] >= 0) {
      ::close(in[1]);
      in[1] = -1;
    }
    stop(pid);
    closeAll();
    return answer;
  };
  // The order matters: the launcher is stopped first so that its last words are in the pipe, and
  // err[0] is read before closeAll closes it. Those words, if there are any, replace the fallback.
  auto diagnose = [&](const std::string& fallback) -> std::expected<MCPSearchSummary, std::string> {
    if (in[1] >= 0) {
      ::close(in[1]);
      in[1] = -1;
    }
    const auto ended = stop(pid);
    const std::string said(platform::trimmed(drain(err[0], stderrDrain), platform::UnicodeTrim::whitespaceAndNewlines));
    closeAll();
    if (!said.empty()) return std::unexpected(said);
    if (!ended.waitStatus)
      return std::unexpected(fallback + " (how it ended could not be read: " + platform::errnoText(ended.waitError) +
                             ")");
    const int status = *ended.waitStatus;
    // Follows the shell's convention for signals: a launcher ended by SIGTERM, 15, gives 143, and
    // one ended by SIGKILL, 9, gives 137. A silent launcher that had to be stopped can therefore
    // show "exit 143".
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    return std::unexpected(fallback + " (exit " + std::to_string(code) + ")");
  };

  send(in[1], json{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "initialize"},
                   {"params",
                    {{"protocolVersion", "2024-11-05"},
                     {"capabilities", json::object()},
                     {"clientInfo", {{"name", "vesk-yorv-settings"}, {"version", "1"}}}}}});
  LineReader reader(out[0]);
  if (!reader.awaitResponse(1, platform::uptimeSeconds() + timeout)) {
    if (reader.overflowed()) return finish(std::unexpected(LineReader::overflowSentence));
    return diagnose("the launcher never answered `initialize`");
  }
  // A notification carries no id and gets no reply, so the tool call follows at once.
  send(in[1], json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  send(in[1], json{{"jsonrpc", "2.0"},
                   {"id", 2},
                   {"method", "tools/call"},
                   {"params", {{"name", "viraro_search"}, {"arguments", {{"query", "vesk memory"}, {"limit", 3}}}}}});
  // The wait starts afresh: with a timeout of 10 the two waits may take 20 seconds together,
  // before the time for stopping.
  auto reply = reader.awaitResponse(2, platform::uptimeSeconds() + timeout);
  if (!reply) {
    if (reader.overflowed()) return finish(std::unexpected(LineReader::overflowSentence));
    return diagnose("the launcher never answered `viraro_search`");
  }
  if (auto error = reply->find("error"); error != reply->end() && error->is_object()) {
    // Without a message string the whole error object is shown. The replace handler keeps dump
    // from throwing on bad UTF-8, which would leave here without `finish` and so without stopping
    // the launcher.
    auto message = error->find("message");
    return finish(std::unexpected("viraro_search: " + (message != error->end() && message->is_string()
                                                           ? message->get<std::string>()
                                                           : error->dump(-1, ' ', false, json::error_handler_t::replace))));
  }
  if (auto result = reply->find("result"); result != reply->end() && result->is_object())
    return finish(MCPSearchAnswer::read(*result));
  return finish(std::unexpected("viraro_search answered without a result"));
}

}  // namespace shell
