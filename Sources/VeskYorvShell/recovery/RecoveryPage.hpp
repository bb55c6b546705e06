// The native pages the main window shows when it cannot show the library:
// what a page says for a helper status (the decisions), the pages of
// particular faults, one-line service summaries, and the page's HTML with
// its buttons. Everything is a pure function of its arguments, apart from the
// product name, the clock and the calendar where a time of day is shown.
#pragma once
#include "YorvBackgroundItem.hpp"
#include "YorvDiskSpace.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace yorv {
struct YorvStatus;
struct YorvService;
struct YorvLane;
struct YorvAttachWait;
struct YorvDate;
struct YorvPGStartFailure;
enum class YorvRole;
enum class YorvPhase;
enum class YorvLibraryMode;
}  // namespace yorv

namespace shell {

struct RecoveryPage {
  // Waiting: the system gets there by itself; stuck: the user has to act.
  enum class Tone { waiting, stuck };

  struct Content {
    std::string headline;
    std::string reason;
    std::vector<std::string> steps;
    Tone tone = Tone::waiting;
    std::optional<std::string> detail;
    bool rechecks = false;  // reopens by itself once the fault is fixed
    bool operator==(const Content&) const = default;
  };

  // What a page's buttons post, by raw text.
  enum class Action { check, logs, copy, confirm, reopen };
  static std::optional<Action> actionFromRaw(const std::string& raw);
  static std::string rawValue(Action action);

  // The script message handler the buttons post to.
  static constexpr const char* messageName = "veskRecover";
  static constexpr const char* idleStep = "Nothing to do. This window opens by itself when everything is ready.";
  static constexpr const char* stoppingStep = "Nothing to do. This window updates when it is done.";
  static constexpr const char* closingStep = "Nothing to do. The app closes with the message.";
  // What a service waiting for the person's folders asks of them.
  static constexpr const char* chooseSourcesStep = "Open Settings > Sources and choose the folders to read.";
  static std::string quitAndReopenStep();
  // Steps that ask nothing of the user.
  static const std::set<std::string>& idleSteps();
  // The library page needs these roles' services running.
  static const std::set<yorv::YorvRole>& pageRoles();
  // What the pages say of services stopped, stopping or starting again: the
  // headline and the reason. Nothing for the other phases.
  struct PhaseWords {
    std::string headline;
    std::string reason;
    bool operator==(const PhaseWords&) const = default;
  };
  static std::optional<PhaseWords> phaseWords(yorv::YorvPhase phase);

  // ---------------------------------------------------------------- decisions
  // The page for a status. `broken` is normally brokenService(status); the
  // background step and detail those of the last known item state; untouchedFor
  // the seconds the start has made no progress (0 when not measured).
  static Content content(const yorv::YorvStatus& status, const std::optional<yorv::YorvService>& broken,
                         const std::optional<std::string>& backgroundStep,
                         const std::optional<std::string>& backgroundDetail, double untouchedFor);
  // The planned service a page should talk about: a postgres service not
  // ready, else a web one, else a failed one, else any not ready.
  static std::optional<yorv::YorvService> brokenService(const yorv::YorvStatus& status);
  static bool managedFlowApplies(const yorv::YorvStatus& status);
  static bool isUntouched(const yorv::YorvLane& lane);
  static bool isUntouchedStart(const yorv::YorvStatus& status, const std::optional<yorv::YorvService>& broken);
  static bool isUnmeasured(const yorv::YorvStatus& status, const std::optional<yorv::YorvService>& broken);
  static bool isNeutralWait(const yorv::YorvStatus& status, const std::optional<yorv::YorvService>& broken);
  // Whether the library's web page may replace the recovery page.
  static bool pageCanShow(const yorv::YorvStatus& status);
  // Whether the status is trouble the user should see.
  static bool showsTrouble(const yorv::YorvStatus& status);
  // The page of a managed library update, when one applies.
  static std::optional<Content> upgradePage(const yorv::YorvStatus& status);
  // "\n\n" and the sentence naming an attached library's root.
  static std::string existingContext(const std::string& libraryRoot);
  // A lane reason as a sentence: trimmed, first letter upper-cased, a full
  // stop unless it ends in one or in "…".
  static std::string sentence(const std::string& text);

  // ---------------------------------------------------------------- fault pages
  // The disk page over the page the user sees, when the disk is nearly full
  // and the status is trouble.
  static std::optional<Content> diskFull(const Content& over, const yorv::YorvStatus& status,
                                         const std::optional<yorv::YorvDiskSpace::Reading>& reading);
  static std::string diskStep(std::int64_t free, bool theirDatabase);
  static std::optional<Content> startFailure(const Content& over, const yorv::YorvStatus& status,
                                             const std::optional<yorv::YorvPGStartFailure>& failure);
  static Content notResponding(const std::string& why, const std::vector<std::string>& steps);
  static Content buildMismatch(const std::string& helperBuild, const std::string& appBuild,
                               const std::optional<std::string>& refusal,
                               const std::optional<std::string>& repairFailure);
  static std::vector<std::string> pageNotOpenedSteps();
  static Content pageNotOpened(const std::string& detail);
  static Content cannotReport(const std::optional<std::string>& why);
  // The helper that answers runs its library in another app home than this
  // window's (started under another session's folders).
  static Content otherAppHome(const std::string& shellHome, const std::string& helperHome);
  // The web engine runs without the block that keeps a page's peer
  // connections from other programs (`why`): the library is not shown.
  static Content engineUnguarded(const std::string& why);

  // The step a page shows for a background item state; none for on.
  static std::optional<std::string> itemStep(yorv::YorvBackgroundItem state);
  // The state's recovery text when it says more than its step.
  static std::optional<std::string> itemDetail(yorv::YorvBackgroundItem state);

  // The reason of a page waiting for an attached library that does not answer.
  static std::string waitingReason(const yorv::YorvAttachWait& wait, const std::string& libraryRoot,
                                   const yorv::YorvDate& now);
  // "Waiting since 14:03:09 · checking again in 3s".
  static std::string waitingLine(const yorv::YorvAttachWait& wait, const yorv::YorvDate& now);
  // A time of day in the current locale and zone: "HH:mm:ss" on the day of
  // `now`, "d MMM HH:mm:ss" otherwise.
  static std::string clock(const yorv::YorvDate& date, const yorv::YorvDate& now);

  // One service in one line, for the status menu and the Library pane.
  struct ServiceSummary {
    std::string state;
    std::string detail;  // empty when there is none
    std::optional<std::string> action;
    bool operator==(const ServiceSummary&) const = default;
  };
  static ServiceSummary serviceSummary(const yorv::YorvService& service, yorv::YorvLibraryMode mode,
                                       yorv::YorvPhase phase, bool modeKnown, double waitingFor, bool attachWaiting,
                                       bool attachRefused);

  // ---------------------------------------------------------------- HTML
  static bool offersReopen(const std::vector<std::string>& steps, Tone tone);
  static bool showsStepsCard(const std::vector<std::string>& steps, Tone tone);
  // The complete document. A waiting page whose only step is the idle step,
  // with no confirm button, that waits for the helper is the splash's wait
  // page instead, its beam in the phase of a splash painted at
  // `splashPaintedAtMs`.
  static std::string html(const std::string& headline, const std::string& reason,
                          const std::vector<std::string>& steps, Tone tone,
                          const std::optional<std::string>& dataDirectory,
                          const std::optional<std::string>& confirmTitle, bool waitsForHelper,
                          const std::optional<std::string>& detail, bool rechecks, const std::string& product,
                          std::optional<std::int64_t> splashPaintedAtMs = std::nullopt);
  // The script that updates the page's live line and "Check now" button;
  // empty when it cannot be built.
  static std::string tick(const std::string& text, bool busy);
};

// Unanswered status requests in a row, which the main window keeps between
// polls; silent only after 10 seconds and two requests. An answer of any
// kind starts it anew.
struct HelperSilence {
  static constexpr double settlesAfter = 10;  // seconds since the first unanswered request
  static constexpr int settlesAtCount = 2;
  std::optional<double> since;  // uptime seconds
  int count = 0;
  // Counts one unanswered request at `now`; the first one starts the silence.
  void missed(double now) {
    if (!since) since = now;
    ++count;
  }
  bool isSilent(double now) const { return since && now - *since >= settlesAfter && count >= settlesAtCount; }
  bool operator==(const HelperSilence&) const = default;
};

// Failed loads of the library page in a row, which the main window's
// navigation keeps: the first two are retried, the third is given up on. A
// page that finishes starts the count anew.
struct PageLoadRetry {
  static constexpr int limit = 3;
  int failures = 0;
  // Counts one failure; true on the third, which also starts the count anew.
  bool failedAndGivesUp() {
    if (++failures < limit) return false;
    failures = 0;
    return true;
  }
  bool operator==(const PageLoadRetry&) const = default;
};

}  // namespace shell
