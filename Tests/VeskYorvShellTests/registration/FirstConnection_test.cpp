/*
 * Runs the shell's first contact with its helper against a scripted fake helper and a service of
 * fixed status, then checks both the reported result and what was left untouched. FixedService
 * counts changes to the registration, FakeHelper keeps the requests it received and answers them
 * from its script in order, and ManualClock replaces the global uptime and sleep so that seconds
 * of waiting cost no real time.
 */
#include "registration/FirstConnection.hpp"

#include "clock/ShellClock.hpp"
#include "registration/BackgroundItemService.hpp"
#include "support/FakeHelper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace shell;
using shelltest::FakeHelper;

namespace {

class FixedService : public BackgroundItemService {
 public:
  // The raw status decides how far a test gets: 2 is reported as needsApproval and stops before
  // any probe, while 1 lets the probes go out.
  explicit FixedService(std::int64_t raw) : raw(raw) {}
  AgentStatus status() override { return {raw, true}; }
  std::optional<std::string> registerItem() override {
    ++changes;
    return std::nullopt;
  }
  std::optional<std::string> unregister() override {
    ++changes;
    return std::nullopt;
  }
  std::optional<std::string> retarget(const std::string&) override { return std::nullopt; }
  std::atomic<std::int64_t> raw;
  std::atomic<int> changes{0};
};

// Uptime that only moves when the code under test sleeps.
struct ManualClock {
  // Starts at 1000, so a test reads elapsed time as the difference from 1000.
  std::atomic<double> now{1000};
  ManualClock() {
    ShellClock::setUptime([this] { return now.load(); });
    ShellClock::setSleep([this](double s) { now = now.load() + s; });
  }
  // Both hooks capture this object and live in global state, so they must be taken out before it
  // is destroyed.
  ~ManualClock() {
    ShellClock::setUptime({});
    ShellClock::setSleep({});
  }
};

TEST(FirstConnection, AnItemWaitingForApprovalIsNotProbed) {
  // The script would answer as build 42, so a probe would have succeeded; the empty request list
  // below therefore shows that the status alone decided.
  FakeHelper fake(R"([{"phase": "ready", "build": "42"}])");
  auto service = std::make_shared<FixedService>(2);
  auto client = std::make_shared<HelperClient>(service, fake.target());
  std::optional<StartupRegistrationResult> result;
  // The callback writes to a local by reference and the result is read on the next line, so the
  // call has to report before it returns.
  FirstConnection::prepareFirstConnection(client, "42", true, 4, 30, [&](auto r) { result = r; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->detail, "background item is needsApproval; helper identity was not probed and registration was "
                            "unchanged");
  EXPECT_FALSE(result->ready || result->attemptedRepair || result->repairFailed || result->refusedForOwnership);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(service->changes, 0);
}

TEST(FirstConnection, AHelperThatAnswersThreeSecondsAfterAFreshRegistrationIsReadyWithoutRepair) {
  // Twelve probes a quarter second apart find no usable answer; the
  // thirteenth finds this build.
  std::string script = "[";
  for (int i = 0; i < 12; ++i) script += R"({"ok": false},)";
  script += R"({"phase": "ready", "build": "42"}])";
  FakeHelper fake(script);
  ManualClock clock;
  auto service = std::make_shared<FixedService>(1);
  auto client = std::make_shared<HelperClient>(service, fake.target());
  std::optional<StartupRegistrationResult> result;
  FirstConnection::prepareFirstConnection(client, "42", true, 4, 30, [&](auto r) { result = r; });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ready);
  EXPECT_FALSE(result->attemptedRepair);
  EXPECT_EQ(result->detail, "authenticated helper build 42 answered; registration unchanged");
  // Thirteen probes have twelve gaps between them, and 12 * 0.25 s gives exactly 3.0 s on the
  // manual clock.
  EXPECT_DOUBLE_EQ(clock.now - 1000, 3.0);
  EXPECT_EQ(fake.requests().size(), 13u);
  EXPECT_EQ(service->changes, 0);
}

TEST(FirstConnection, ProbeEvidence) {
  // Each call below takes the next entry: build 41 is different, build "unknown" passes as
  // matching, a failed reply is unavailable, and so is a reply with "v" 6 although its build is
  // 42.
  FakeHelper fake(R"([{"phase": "ready", "build": "41"}, {"phase": "ready", "build": "unknown"}, {"ok": false},
                     {"v": 6, "phase": "ready", "build": "42"}])");
  HelperClient client(std::make_shared<FixedService>(1), fake.target());
  using E = BackgroundItemPreference::InitialHelperEvidence;
  auto different = FirstConnection::initialHelperEvidence(client, "42", 4);
  EXPECT_EQ(different.evidence, E::different);
  EXPECT_EQ(different.helperPID, fake.pid());
  // An answer from another build is not recorded as this app home's helper; the matching one after
  // it is.
  EXPECT_FALSE(RegistrationOwnership::recordedAuthenticatedHelper());
  EXPECT_EQ(FirstConnection::initialHelperEvidence(client, "42", 4).evidence, E::matching);
  EXPECT_EQ(RegistrationOwnership::recordedAuthenticatedHelper(),
            RegistrationOwnership::canonical(fake.target().helperExecutable));
  auto none = FirstConnection::initialHelperEvidence(client, "42", 4);
  EXPECT_EQ(none.evidence, E::unavailable);
  EXPECT_FALSE(none.helperPID);
  EXPECT_EQ(FirstConnection::initialHelperEvidence(client, "42", 4).evidence, E::unavailable);
}

}  // namespace
