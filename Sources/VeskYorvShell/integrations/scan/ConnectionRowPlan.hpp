// What the Integrations pane shows for one agent client: its findings read
// back from the scan snapshot, the headline and summary, the buttons, the
// small notes and the copyable instructions with the exact commands to run.
// Pure functions of their arguments; the texts are written as the pane shows
// them.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/scan/ConnectionRecords.hpp"

namespace shell {

struct ConnectionRowPlan {
  enum class Action { connect, notNow, revealConfig, revealInFinder, copyInstructions, remove, refresh, testLauncher, rotate };
  static std::string_view rawValue(Action action);
  static std::optional<Action> action(std::string_view raw);

  // One client's findings from the snapshot.
  struct Found {
    std::string status;
    std::optional<std::string> errorCode;
    std::string configPath;
    std::string envSource = "default";
    bool viaSymlink = false;
    bool conflictsOurName = false;
    std::vector<ConnectionScanEntry> entries;  // user, then project, then repo
    std::shared_ptr<const nlohmann::json> repoCoverage;  // an object, or absent
    std::optional<std::int64_t> scanGen;
    std::optional<std::string> scannedAt;
    std::optional<std::string> observedAt;
    std::map<std::string, std::int64_t> kindCounts;
    std::optional<bool> complete;
    std::optional<bool> repoComplete;

    // An absent coverage equals an empty one.
    bool operator==(const Found& other) const;

    static std::optional<Found> from(const std::optional<std::string>& snapshot, const std::string& client);
    std::vector<ConnectionScanEntry> needsLook() const;
    std::vector<ConnectionScanEntry> oursOrStale() const;
  };

  using State = std::optional<std::string>;

  static std::string headline(const State& state, const std::string& display, const std::optional<Found>& found,
                              double now);
  static std::string updating(const std::string& display, const std::optional<Found>& found);
  // While no reading of the library is to be had: what the scan found, and
  // that the library's own check waits for the library.
  static std::string awaitingLibrary(const std::string& display, const Found& found);
  static std::string scanSummary(const Found& found, const std::string& display);
  static std::vector<Action> actions(const State& state, const std::optional<Found>& found, bool registered);
  static bool hasInstructions(const State& state, const std::optional<Found>& found);
  static std::vector<ConnectionScanEntry> removable(const Found& found, const State& state);
  static std::string causeWords(const std::string& code);
  static std::optional<std::string> repoSkipWhy(const std::vector<std::string>& codes);
  static std::string ageWords(double seconds);
  static std::string staleWords(const std::string& display, const std::optional<Found>& found, double now);
  static std::string incompleteWords(const std::string& display, const std::optional<Found>& found);

  // Notes and instructions.
  static std::optional<std::string> instructions(const State& state, const std::optional<Found>& found,
                                                 const std::string& client, const std::string& display,
                                                 const std::string& home);
  static std::string profileNote(const Found& found, const std::string& client, const std::string& home);
  static std::optional<std::string> checkedNote(const std::optional<Found>& found, const std::string& client,
                                                double now);
  static std::optional<std::string> coverageNote(const nlohmann::json* repoCoverage);
  static std::optional<std::string> undeliveredWhy(const nlohmann::json& notice, const std::string& client,
                                                   const State& state);
  static std::optional<std::string> undeliveredNote(const nlohmann::json& notice, const std::string& client,
                                                    const State& state);
  static bool wantsPermission(const nlohmann::json& notice, const std::map<std::string, State>& states);
  static std::string entryWords(const std::string& code);
  static std::string tilde(const std::string& path, const std::string& home);
  // Every Cc and Cf character replaced by "?".
  static std::string visible(std::string_view text);
};

}  // namespace shell
