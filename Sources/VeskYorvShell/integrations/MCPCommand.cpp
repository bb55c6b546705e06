/*
 * Runs one command through ConnectionProcess::execute and turns its outcome into an
 * MCPCommandResult. The start folder is settled before the environment, so a refused folder
 * returns early with nothing launched. Afterwards the outcome is taken in a fixed order: launch
 * failure, overflow, then a finished or stopped child whose captured text is kept. The sentence
 * helpers word the failures, and output() joins both streams for callers that show them.
 */
#include "integrations/MCPCommand.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "TextFields.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/scan/ConnectionProcess.hpp"
#include "log/AppLog.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <cmath>

extern char** environ;

namespace shell {

std::string MCPCommandResult::output() const {
  std::string out;
  for (const auto* text : {&stdout, &stderr}) {
    std::string trimmed(platform::trimmed(*text, platform::UnicodeTrim::whitespaceAndNewlines));
    if (trimmed.empty()) continue;
    // The separator depends on what is already there: "a\n" and " b " give "a\nb", while a blank
    // first stream gives "b" with no leading line feed.
    out += (out.empty() ? "" : "\n") + trimmed;
  }
  return out;
}

std::map<std::string, std::string> MCPCommand::toolEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string pair(*e);
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c". For a repeated name
    // emplace keeps the first value.
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(pair.substr(0, eq), pair.substr(eq + 1));
  }
  std::vector<std::string> leftOut;
  const std::string path = MCPClientPaths::toolPath(&leftOut);
  if (!leftOut.empty()) {
    std::string line;
    for (const auto& folder : leftOut) line += (line.empty() ? "" : "; ") + folder;
    AppLog::write("client tools run without these folders on PATH: " + line);
  }
  // Assigned, not emplaced, because the inherited PATH is already in the map and has to be
  // replaced.
  env["PATH"] = path;
  return env;
}

std::string MCPCommand::timeOutSentence(const std::string& path, double timeout) {
  // Rounds down after clamping at zero: 2.9 reads as 2 seconds, and -1 as 0.
  const auto whole = static_cast<long long>(std::floor(std::max(timeout, 0.0)));
  return path + " did not finish within " + std::to_string(whole) + " seconds and was stopped. ";
}

std::string MCPCommand::notStartedSentence(const std::string& path, const std::string& reason) {
  return path + " was not started: " + reason + ".";
}

std::string MCPCommand::waitFailedSentence(const std::string& path, int error) {
  return path + " ended, but how it ended could not be read (" + platform::errnoText(error) + "). ";
}

MCPCommandResult MCPCommand::run(const std::vector<std::string>& argv, double timeout,
                                 const std::optional<std::map<std::string, std::string>>& environment,
                                 const std::optional<std::string>& cwd, double grace, const std::optional<Caps>& caps) {
  MCPCommandResult result;
  result.argv = argv;
  ConnectionProcess::Request request;
  request.argv = argv;
  request.cwd = cwd;
  if (!cwd) {
    // A tool starts in the one folder its checks judged, or not at all.
    auto start = MCPClientPaths::toolStartFolder();
    if (!start) {
      result.status = notStartedStatus;
      result.launchFailed = true;
      result.stderr = notStartedSentence(argv.empty() ? "" : argv.front(), start.error().reason);
      AppLog::write("client tool " + result.stderr);
      return result;
    }
    request.cwd = std::move(*start);
  }
  // A given environment replaces the shell's entirely, PATH included; nothing is merged into it.
  request.environment = environment ? *environment : toolEnvironment();
  request.timeout = timeout;
  request.grace = grace;
  request.lastDrain = lastDrain;
  request.drainPastDeadline = std::max(grace, 0.0);
  if (caps) {
    request.stdoutCap = caps->stdoutBytes;
    request.stderrCap = caps->stderrBytes;
  }
  auto finished = ConnectionProcess::execute(request);
  result.status = finished.status;
  if (finished.launchFailed) {
    result.launchFailed = true;
    // A launch failure that carries no error number is worded as ENOENT.
    result.stderr = platform::errnoText(finished.launchError ? finished.launchError : ENOENT);
  } else if (finished.overflowed) {
    // The captured bytes are not copied here, which leaves both texts empty.
    result.overflowed = true;
  } else {
    result.stdout = platform::decodeUTF8Lossy(finished.stdout);
    result.stderr = platform::decodeUTF8Lossy(finished.stderr);
    if (finished.timedOut) {
      result.timedOut = true;
      // The sentence goes in front, so whatever the tool wrote to standard error before it was
      // stopped still follows.
      result.stderr = timeOutSentence(argv.empty() ? "" : argv.front(), timeout) + result.stderr;
    } else if (finished.waitFailed) {
      result.stderr = waitFailedSentence(argv.empty() ? "" : argv.front(), finished.waitError) + result.stderr;
    }
  }
  return result;
}

}  // namespace shell
