// Semantic indexing: how often a pass may be asked for, whether the runtime
// phase lets the controls act, the lane health of a pass state word, and the
// pane's sentences and number formats.
//
// Points in time are Unix seconds.
#pragma once
#include "YorvEmbed.hpp"
#include "YorvRoles.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yorv {

struct YorvEmbedRunPolicy {
  static constexpr double minimumInterval = 60;

  struct Availability {
    enum class Kind { wait, stopped, ready };
    Kind kind = Kind::ready;
    std::string text;  // empty for ready

    static Availability wait(std::string t) { return {Kind::wait, std::move(t)}; }
    static Availability stopped(std::string t) { return {Kind::stopped, std::move(t)}; }
    static Availability ready() { return {Kind::ready, {}}; }
    bool operator==(const Availability&) const = default;
  };

  static Availability availability(YorvPhase phase);

  // When the next pass may start after the user resumes. A last ask that lies
  // ahead of `now` (the clock was set back) does not delay it.
  static double resumeDue(double now, std::optional<double> lastAsked);

  // Whether a pass may be asked for now. A last ask that lies ahead of `now`
  // counts as long past.
  static bool allowed(double now, std::optional<double> lastAsked);
};

struct YorvEmbedHealth {
  static YorvHealth of(std::string_view state);
};

struct YorvEmbedCopy {
  static constexpr std::int64_t monthlyCapMinimum = 1;
  static constexpr std::int64_t monthlyCapMaximum = 1000;

  static constexpr const char* pauseNote =
      "Pausing stops new uploads; batches already sent still finish and cost money. Click Resume to go on.";
  static constexpr const char* attemptsUnreadable =
      "The retry record cannot be read. Click Retry failed rows to start its counts again. These records use what "
      "is left of your budget.";
  static constexpr const char* monthlyCapReached =
      "This month's limit is used. Indexing starts again by itself on the 1st (UTC). To go on sooner, click "
      "Estimate cost and turn it on with a higher limit.";
  static constexpr const char* clockUnproven =
      "A new month's limit starts once this computer's clock agrees with OpenAI's, and it has not yet, so nothing is "
      "sent. Check the date and time in your desktop's settings, then click Run now.";
  static constexpr const char* regionChanged =
      "The OpenAI region was changed after you turned indexing on, so nothing is sent. Click Estimate cost and turn "
      "it on again for the new region.";

  static bool inMonthlyCapRange(std::int64_t dollars) {
    return dollars >= monthlyCapMinimum && dollars <= monthlyCapMaximum;
  }

  static std::string plainReason(const std::string& reason);
  static std::string passText(std::string_view state);
  static std::string dollars(double amount);
  static std::string count(std::int64_t n);
  static std::string headline(const YorvEmbedEstimate& e);
  static std::string readyLine(const YorvEmbedEstimate& e);
  static std::string terms(const YorvEmbedEstimate& e);
  static std::string monthlyTerms(const YorvEmbedEstimate& e, std::int64_t cap);
  // The high cost rounded up to whole dollars, kept within 5…1000; the bounds
  // are applied before the conversion, so any amount gives a sound answer.
  static std::int64_t suggestedCap(const YorvEmbedEstimate& e);
  // Why spending stopped when the saved search settings cannot be used: the
  // reason trimmed (a default when there is none), then what to do next.
  static std::string profileStopped(const std::optional<std::string>& reason);
  // "1 Feb": the UTC day of an ISO 8601 time without fractional seconds.
  static std::optional<std::string> renewalDay(const std::optional<std::string>& iso);
};

}  // namespace yorv
