// The runner of the payload's short commands: one child run to its end or to
// its time-out, with bytes on its standard input and its standard output and
// standard error captured apart. Nothing of the child outlives the call. Also
// the one secrets line the embedding job's short commands read first, and the
// sentence a failed short command gives the user.
#pragma once
#include "core/Spawn.hpp"
#include "passes/EmbedRecords.hpp"

#include "YorvProviderStatus.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct EmbedCommand {
  struct Outcome {
    // The child's exit status, 128 + the signal number when a signal ended
    // it; -1 when it could not be started, -2 when it was killed at its
    // time-out, -3 when its end could not be read (the wait for it failed).
    std::int32_t status = 0;
    std::string stdoutText;  // UTF-8, invalid sequences replaced; empty for -1, -2 and -3
    // "spawn failed: …" for -1, "timed out after <n>s" for -2, "its exit
    // status could not be read: …" for -3
    std::string stderrText;
    bool operator==(const Outcome&) const = default;
  };
  static constexpr std::int32_t notStarted = -1;
  static constexpr std::int32_t timedOut = -2;
  static constexpr std::int32_t notCollected = -3;

  // Blocks until the child has ended and its output is read. `environment` is
  // the child's whole environment; the input pipe is closed after `stdinBytes`.
  // The time-out runs from the spawn, while the input is still being written;
  // at the time-out the child's whole process group is signalled, so nothing
  // it started keeps the pipes (or the provider) busy.
  static Outcome run(const std::string& executable, const std::vector<std::string>& arguments,
                     const Spawn::Environment& environment, const std::optional<std::string>& stdinBytes,
                     double timeout, double terminateGrace = 2);

  // One compact JSON object and a line feed, with "consent_mac_key" (lower-
  // case hex), "ledger_head" and "provider_region" for the arguments given;
  // "{}\n" with none.
  static std::string secretsLine(const std::optional<std::string>& consentKey,
                                 const std::optional<EmbedLedgerHead>& ledgerHead,
                                 const std::optional<yorv::YorvProviderRegion>& region);

  // The sentence for a failed short command of the embedding job: the status's
  // sentence, then " (<last line of standard error>)" when there is one.
  static std::string refusal(const Outcome& outcome, std::string_view command);
};

}  // namespace helper
