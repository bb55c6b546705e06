/*
 * Feeds a StatusPresentationClock successive statuses and checks the durations it returns. The
 * clock keeps state between calls, so each test calls it in rising time order, and a first call
 * often only starts a timer. Times are plain numbers passed in, so nothing waits. The last test
 * uses no clock: it runs a table of statuses through isHealthy.
 */
#include "status/StatusPresentationClock.hpp"

#include "../recovery/RecoveryStatus.hpp"

#include <gtest/gtest.h>

using namespace shell;
using recoverytest::service;
using recoverytest::status;
using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// The pid defaults to 41 so that statuses built separately count as the same helper; another
// number stands for a new process.
yorv::YorvStatus attached(YorvPhase phase, std::vector<yorv::YorvService> services, int pid = 41) {
  auto s = status(phase, YorvLibraryMode::existing, std::move(services));
  s.helperPID = pid;
  return s;
}

}  // namespace

TEST(StatusPresentationClockTest, AnIdlePhaseIsTimedUntilTheHelperOrItsPhaseChanges) {
  StatusPresentationClock clock;
  const auto idle = attached(YorvPhase::idle, {service(YorvRole::postgres, YorvHealth::unknown)});
  EXPECT_EQ(clock.outcome(idle, 100, std::nullopt).phaseFor, 0);
  EXPECT_EQ(clock.outcome(idle, 160, std::nullopt).phaseFor, 60);
  // Helper pid, library mode and whether the mode is resolved. The phase is not in it, so a phase
  // change has to be noticed separately.
  EXPECT_EQ(*clock.identity, "41/existing/true");

  // A new helper process restarts the timer even in an unchanged phase.
  EXPECT_EQ(clock.outcome(attached(YorvPhase::idle, idle.services, 42), 170, std::nullopt).phaseFor, 0);
  // 175 - 170 = 5 shows the timer began again at 170; counted from 100 it would be 75.
  EXPECT_EQ(clock.outcome(attached(YorvPhase::idle, idle.services, 42), 175, std::nullopt).phaseFor, 5);

  // Only idle and held phases are timed.
  const auto ready = attached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready)}, 42);
  EXPECT_EQ(clock.outcome(ready, 180, std::nullopt).phaseFor, 0);
  // Were ready timed, this second look would give 280 - 180 = 100.
  EXPECT_EQ(clock.outcome(ready, 280, std::nullopt).phaseFor, 0);
  clock.reset();
  EXPECT_FALSE(clock.identity);
  EXPECT_FALSE(clock.phaseSince);
}

TEST(StatusPresentationClockTest, ManagedSetupIsNeverTimedSoItNeverShowsAsStuck) {
  StatusPresentationClock clock;
  auto setup = status(YorvPhase::idle, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::unknown)});
  setup.libraryState = yorv::YorvLibraryState::uninitialized();
  // The result is dropped; without this earlier sight at 0, the zeros below would prove nothing.
  clock.outcome(setup, 0, std::nullopt);
  const auto later = clock.outcome(setup, 3600, std::nullopt);
  EXPECT_EQ(later.phaseFor, 0);
  EXPECT_EQ(later.unresolvedFor, 0);
  EXPECT_FALSE(clock.phaseSince);
}

TEST(StatusPresentationClockTest, AnUnresolvedLibraryChoiceAndAServiceInAnExpectedWaitAreTimed) {
  StatusPresentationClock clock;
  auto unresolved = attached(YorvPhase::starting, {service(YorvRole::postgres, YorvHealth::unknown)});
  unresolved.libraryModeResolved = false;
  clock.outcome(unresolved, 10, std::nullopt);
  const auto out = clock.outcome(unresolved, 25, std::nullopt);
  EXPECT_EQ(out.unresolvedFor, 15);
  // Postgres is unknown here too, yet it is not counted as waited for while the library choice is
  // open.
  EXPECT_TRUE(out.waitingFor.empty());

  // Resolved: the untouched postgres service is the one waited for; the
  // identity changed (resolved), so everything starts again.
  const auto starting = attached(YorvPhase::starting, {service(YorvRole::postgres, YorvHealth::unknown),
                                                       service(YorvRole::web, YorvHealth::unknown)});
  clock.outcome(starting, 30, std::nullopt);
  const auto waited = clock.outcome(starting, 42, std::nullopt);
  EXPECT_EQ(waited.unresolvedFor, 0);
  ASSERT_EQ(waited.waitingFor.size(), 1u);
  // 42 - 30 = 12, counted from the first resolved status. Web is just as unknown, but only
  // postgres gets an entry.
  EXPECT_EQ(waited.waitingFor.at(YorvRole::postgres), 12);

  // A failed service is no neutral wait: nothing is tracked.
  const auto failing = attached(YorvPhase::starting, {service(YorvRole::postgres, YorvHealth::failed, "crashed")});
  EXPECT_TRUE(clock.outcome(failing, 50, std::nullopt).waitingFor.empty());
}

TEST(StatusItemPresentationTest, HealthyNeedsAResolvedReadyPhaseAndEveryPlannedLaneReady) {
  struct Row {
    const char* name;
    yorv::YorvStatus status;
    bool healthy;
  };
  auto unresolved = attached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready)});
  unresolved.libraryModeResolved = false;
  // "Every planned lane is ready" also holds for an empty set, so the row with nothing planned
  // pins that at least one planned lane is needed.
  const Row rows[] = {
      {"all planned ready", attached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                                        service(YorvRole::web, YorvHealth::ready)}), true},
      {"an unplanned lane down does not count",
       attached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                   service(YorvRole::derive, YorvHealth::failed, std::nullopt, false)}), true},
      {"one planned lane starting", attached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                                                service(YorvRole::web, YorvHealth::starting)}), false},
      {"nothing planned", attached(YorvPhase::ready, {service(YorvRole::web, YorvHealth::ready, std::nullopt, false)}),
       false},
      {"not the ready phase", attached(YorvPhase::starting, {service(YorvRole::postgres, YorvHealth::ready)}), false},
      {"mode unresolved", unresolved, false},
  };
  for (const auto& row : rows) EXPECT_EQ(StatusItemPresentation::isHealthy(row.status), row.healthy) << row.name;
}
