// What is particular to each of the four side passes: its spec, command line
// and exit lines, the switch documents of the pull-request sync and the
// ChatGPT API, and when each pass may run.
#pragma once
#include "passes/ScheduledPass.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct BoardDrainOutcome {
  std::int32_t status = 0;
  std::string line(const std::optional<std::string>& stderrTail) const;
};

struct BoardDrainContract {
  static ScheduledPassSpec spec();
  static std::vector<std::string> arguments(const std::string& script);
};

struct CacheWarnContract {
  static ScheduledPassSpec spec();
};

struct PRSyncContract {
  static ScheduledPassSpec spec();
  static std::string line(std::int32_t status, const std::optional<std::string>& tail);
};

// "pr-sync.json" in the app home.
struct PRSyncSwitch {
  static constexpr const char* fileName = "pr-sync.json";
  // {"changed_at": <whole seconds>, "enabled": <b>} and a line feed.
  static std::string document(bool enabled, double now);
};

struct ChatGPTAPIContract {
  static constexpr const char* fileName = "chatgpt-api.json";
  static constexpr const char* readerPasswordFile = "chatgpt-reader.pw";  // in run/
  static constexpr std::size_t switchLimit = 65536;

  static ScheduledPassSpec spec(std::function<std::string()> appHome);
  static std::function<std::vector<std::string>(const std::string&)> arguments(std::function<std::string()> appHome);
  // On only for at most 64 KiB holding a JSON object whose "enabled" is the
  // boolean true; anything else is off.
  static bool enabled(const std::optional<std::string>& configData);
  // The switch is on and the reader login's password file exists.
  static bool mayRun(const std::string& appHome);
};

// Whether each side pass may start at a supervisor tick, and why not.
struct SidePassRules {
  static constexpr const char* notEligible = "the library is not one this app manages, or it is not ready";
  static constexpr const char* harnessRefusal =
      "a test or harness build never runs it (gh, GitHub, Notification Center and credential files belong to the "
      "person, not to a test run)";
  static constexpr const char* prSyncOff = "it is turned off in Settings";
  static constexpr const char* chatgptOff =
      "it is turned off (chatgpt-api.json, which is read only as a plain file of 64 KB or less), or its reader login "
      "is made at the next start of the app";

  struct Decision {
    bool mayStart = false;
    std::optional<std::string> why;
    bool operator==(const Decision&) const = default;
  };

  // `eligible`: the phase is ready, the library managed and the derive
  // service planned. The pass is named by its spec's stem.
  static Decision decide(const ScheduledPassSpec& spec, bool eligible, const std::string& appHome,
                         const std::string& bundleID);
};

}  // namespace helper
