// The scheduled embedding pass's pieces: its state, one per runtime and never
// replaced; the pure decision whether a due pass may run; and the job's
// command line and environment. The timing is the runtime's.
#pragma once
#include "YorvEmbed.hpp"
#include "core/Spawn.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace helper {

// Times are uptime seconds (CLOCK_BOOTTIME). `pid`, `lastPass` and
// `skipReason` are read from request threads and touched only under `lock`,
// each access on its own; everything else only on the runtime queue.
struct EmbedScheduleState {
  std::mutex lock;
  std::int32_t pid = 0;
  std::optional<yorv::YorvEmbedPass> lastPass;
  std::optional<std::string> skipReason;

  double started = -1e300;  // the distant past
  std::optional<double> due;
  std::optional<double> lastRunAsked;
  int channel = -1;   // the write end of the job's configuration pipe
  int reportFD = -1;  // the read end of its report pipe, non-blocking
  std::string report;
  std::size_t reportAcked = 0;

  std::int32_t currentPID() {
    std::lock_guard g(lock);
    return pid;
  }
  void setPID(std::int32_t p) {
    std::lock_guard g(lock);
    pid = p;
  }
  void setSkip(std::optional<std::string> reason) {
    std::lock_guard g(lock);
    skipReason = std::move(reason);
  }
};

// What the status report shows of the runtime's pass.
struct EmbedScheduleReport {
  std::optional<yorv::YorvEmbedPass> lastPass;
  std::optional<std::string> skipReason;
  std::optional<bool> paused;  // absent when the pause setting cannot be read
  bool running = false;
};

struct EmbedSchedule {
  static constexpr const char* noKey = "no OpenAI key is stored";
  static constexpr const char* keyringUnsure = "the keyring would not say whether a key is stored: ";
  static constexpr const char* notTurnedOn = "semantic indexing has not been turned on";

  struct Decision {
    bool run = false;
    std::string reason;  // empty when it runs
    bool operator==(const Decision&) const = default;
  };
  // `key`: whether a key is stored, or the Keychain's failure sentence.
  static Decision decide(const std::expected<bool, std::string>& key, bool consentPresent, bool workInFlight);
  // Whether the OpenAI key is stored now, or the keyring's failure sentence;
  // the key itself is not read.
  static std::expected<bool, std::string> keyStored();
  // The reason the status shows for the pass: what the key is now, not what
  // the last due pass met. No key (or no answer from the keyring) says so
  // at once; a key stored since drops the last pass's reason about the key,
  // and a consent given since (`consented`) the reason that there was none;
  // any other reason stays until the next pass.
  static std::optional<std::string> shownReason(const std::optional<std::string>& lastSkip,
                                                const std::expected<bool, std::string>& key, bool consented);
  // Whether a batch may still be at the provider: at least one counts, or
  // they cannot be counted.
  static bool workInFlight(const std::string& appHome);
};

struct EmbedSpawnPlan {
  static constexpr std::array<const char*, 3> forbiddenEnvironment{"OPENAI_API_KEY", "OPENAI_BASE_URL",
                                                                   "DB_PASSWORD"};
  static std::vector<std::string> arguments(const std::string& script);
  static Spawn::Environment environment(Spawn::Environment base);
};

}  // namespace helper
