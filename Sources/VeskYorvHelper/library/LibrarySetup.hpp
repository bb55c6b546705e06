// The user's choice of library: what is recorded and how an attached
// installation is protected, checking a proposed existing installation, and
// recording it and restarting the services on it.
#pragma once
#include "YorvLibraryConfig.hpp"
#include "YorvLibraryReport.hpp"
#include "library/YorvRefusal.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

struct LibrarySetup {
  using Proposal = yorv::YorvLibraryProposal;
  // Stops the services and starts them again on the recorded library;
  // nothing, or the sentence why they did not start.
  using Restart = std::function<std::expected<void, std::string>()>;

  // The time-out of each check of a probe, in seconds.
  static constexpr double checkTimeout = 15;

  // The default installation: "~/vesk-memory" holding context.jsonl, served
  // at 127.0.0.1:5433, database vesk_viraro, user vesk.
  static std::optional<Proposal> detect();
  // The existing-mode configuration that would be recorded for a proposal.
  static yorv::YorvLibraryConfig configuration(const Proposal& proposal);
  // What is recorded, its protection, the default found on disk and the
  // given refusal. Never fails.
  static yorv::YorvLibraryReport report(const std::optional<YorvRefusal>& refusal);
  // Checks a proposal without recording anything.
  static std::expected<void, YorvRefusal> probe(const Proposal& proposal, const std::optional<std::string>& password);
  // Checks it, records it with its password, and restarts the services on it.
  static std::expected<yorv::YorvLibraryReport, YorvRefusal> attach(const Proposal& proposal,
                                                                     const std::optional<std::string>& password,
                                                                     const Restart& restart);

  // The payload's "pgsql" folder, whose bin/ holds the client programs.
  static std::string clientRoot();
};

}  // namespace helper
