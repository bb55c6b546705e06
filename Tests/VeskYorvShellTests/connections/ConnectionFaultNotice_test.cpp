/*
 * Checks the rules that decide when a faulty agent connection is announced. Scans become readings;
 * decide folds a reading into a JSON record and returns the faults to announce, and the record it
 * returns is the input of the next call. The delivery result then goes through settle, which
 * writes the times that decide uses for cooling, and a permission answer goes through answered.
 * Record and time are passed in as arguments, so these tests need no clock, file or queue.
 */
#include <gtest/gtest.h>
#include "YorvJSON.hpp"

#include "YorvFormat.hpp"
#include "connections/ConnectionFaultNotice.hpp"

using namespace shell;
using yorv::Json;
using Fire = ConnectionFaultNotice::Fire;

namespace {

// In UTC this is 2027-01-15T08:00:00Z, the text that the delivered outcome is compared with
// further down.
constexpr double kStart = 1'800'000'000;  // a scan time all rows count from
constexpr double kHour = 3600;
const std::string kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The input and expected result of one decide call. The scenarios use designated initializers,
// which C++ accepts only in declaration order, so moving a field breaks the rows that name it next
// to others. The defaults describe an enabled, active codex fault.
struct Step {
  std::optional<std::int64_t> gen;  // absent: the reading has no scan
  double hours = 0;                 // scan time after kStart
  std::string state = "fault_config";
  // Seven is enough for fault_unreachable, which waits for two active days, so rows about other
  // rules need not set it.
  std::int64_t activeDays = 7;
  bool enabled = true;
  // False passes nullopt in place of kKey, and decide then stores no observation.
  bool machineKey = true;
  std::string client = "codex";
  bool clientPresent = true;
  // Compared with the whole result, so a step that leaves this empty asserts that nothing is
  // announced.
  std::vector<Fire> fires = {};
};

struct Scenario {
  std::string name;
  Json record;  // the record before the first step
  std::vector<Step> steps;
  // Checked against the record after the last step, when not null.
  std::function<void(const Json&)> check = nullptr;
};

// Severity follows from the prefix of the state: fault_config gives fault, green gives green. With
// clientPresent false the map stays empty, which differs from a green client: the absent client
// keeps its observation, the green one loses it.
AgentConnectionsReading readingFor(const Step& step) {
  AgentConnectionsReading r;
  if (step.gen) {
    r.scanGen = *step.gen;
    r.scannedAt = yorv::iso8601(kStart + step.hours * kHour);
  }
  if (step.clientPresent) {
    AgentConnectionClientReading c;
    c.client = step.client;
    c.state = step.state;
    c.severity = step.state.starts_with("fault") ? AgentConnectionSeverity::fault : AgentConnectionSeverity::green;
    c.activeDays7d = step.activeDays;
    r.clients[step.client] = c;
  }
  return r;
}

// Runs each scenario as a chain of calls on one record. The first and the current scan must lie 24
// hours apart, and a pause of more than 16 hours asks for one more scan after it. Scans at 0, 17
// and 25 hours therefore announce at 25, while scans at 0 and 30 hours announce nothing yet.
TEST(ConnectionFaultNoticeTest, DecideAcrossReadings) {
  const Fire codexConfig{"codex", "fault_config"};
  // In the cooling row the earlier delivery is stored for the client, so a different state has to
  // wait too. In the unreachable row, hour 25 brings both the second active day and the scan that
  // must follow the 24-hour pause. The 21 scans of the longest row end at hour 20, so no
  // announcement is due there.
  const std::vector<Scenario> scenarios = {
      {"first reading observes and announces nothing",
       Json::object(),
       {{.gen = 1, .hours = 0}},
       [](const Json& r) {
         EXPECT_EQ(r["observed"]["codex:fault_config"]["scan_gens"], Json::array({1}));
         EXPECT_EQ(r["observed"]["codex:fault_config"]["profile_id"], nullptr);
         // The key is left out, not stored empty, until a pause occurs; observation refuses an
         // empty list.
         EXPECT_FALSE(r["observed"]["codex:fault_config"].contains("after_gap"));
       }},
      {"23 hours is too soon, 24 hours announces once",
       Json::object(),
       {{.gen = 1, .hours = 0}, {.gen = 2, .hours = 10}, {.gen = 3, .hours = 23}, {.gen = 4, .hours = 24, .fires = {codexConfig}}}},
      {"a pause over 16 hours needs one more scan",
       Json::object(),
       {{.gen = 5, .hours = 0}, {.gen = 6, .hours = 17}, {.gen = 7, .hours = 25, .fires = {codexConfig}}}},
      {"after a pause the gap list holds the new generation",
       Json::object(),
       {{.gen = 5, .hours = 0}, {.gen = 6, .hours = 30}},
       [](const Json& r) { EXPECT_EQ(r["observed"]["codex:fault_config"]["after_gap"], Json::array({6})); }},
      {"a lower generation with a later time restarts the observation",
       Json::object(),
       {{.gen = 9, .hours = 0}, {.gen = 3, .hours = 30}},
       [](const Json& r) {
         // Generation 3 follows 9 but was scanned later, so it is taken as a new count and 9 is
         // forgotten. In the next row the same pair has an earlier scan time and is ignored.
         EXPECT_EQ(r["observed"]["codex:fault_config"]["scan_gens"], Json::array({3}));
         EXPECT_EQ(r["observed"]["codex:fault_config"]["first_scan_gen"], 3);
       }},
      {"an older scan arriving late changes nothing",
       Json::object(),
       {{.gen = 9, .hours = 5}, {.gen = 3, .hours = 0}},
       [](const Json& r) { EXPECT_EQ(r["observed"]["codex:fault_config"]["scan_gens"], Json::array({9})); }},
      {"unreachable needs two active days",
       Json::object(),
       {{.gen = 1, .hours = 0, .state = "fault_unreachable", .activeDays = 1},
        {.gen = 2, .hours = 24, .state = "fault_unreachable", .activeDays = 1},
        {.gen = 3, .hours = 25, .state = "fault_unreachable", .activeDays = 2,
         .fires = {Fire{"codex", "fault_unreachable"}}}}},
      {"fault_config ignores the active days",
       Json::object(),
       {{.gen = 1, .hours = 0, .activeDays = 0},
        {.gen = 2, .hours = 12, .activeDays = 0},
        {.gen = 3, .hours = 24, .activeDays = 0, .fires = {codexConfig}}}},
      {"a delivered client cools for seven days in every state",
       Json{{"last_client_notified_at", {{"codex", yorv::iso8601(kStart)}}}},
       {{.gen = 1, .hours = 0, .state = "fault_unreachable"},
        {.gen = 2, .hours = 24, .state = "fault_unreachable"},
        {.gen = 3, .hours = 167, .state = "fault_unreachable"},
        {.gen = 4, .hours = 168, .state = "fault_unreachable", .fires = {Fire{"codex", "fault_unreachable"}}}}},
      {"an unreadable delivery time blocks the fault",
       Json{{"last_notified_at", {{"codex:fault_config", "yesterday"}}}},
       {{.gen = 1, .hours = 0}, {.gen = 2, .hours = 24}, {.gen = 3, .hours = 500}}},
      {"disabled observes the same and announces nothing",
       Json::object(),
       {{.gen = 1, .hours = 0, .enabled = false}, {.gen = 2, .hours = 24, .enabled = false}},
       [](const Json& r) { EXPECT_EQ(r["observed"]["codex:fault_config"]["scan_gens"], Json::array({1, 2})); }},
      {"no machine key observes nothing",
       Json::object(),
       {{.gen = 1, .hours = 0, .machineKey = false}, {.gen = 2, .hours = 24, .machineKey = false}},
       [](const Json& r) { EXPECT_FALSE(r.contains("observed")); }},
      {"a green reading drops the fault, an absent client keeps it",
       Json::object(),
       {{.gen = 1, .hours = 0}, {.gen = 2, .hours = 1, .clientPresent = false}},
       [](const Json& r) { EXPECT_TRUE(r["observed"].contains("codex:fault_config")); }},
      {"a green reading drops the fault",
       Json::object(),
       {{.gen = 1, .hours = 0}, {.gen = 2, .hours = 1, .state = "green"}},
       [](const Json& r) { EXPECT_EQ(r["observed"], Json::object()); }},
      {"the 21st generation drops the oldest",
       Json::object(),
       {{.gen = 1, .hours = 0}, {.gen = 2, .hours = 1}, {.gen = 3, .hours = 2}, {.gen = 4, .hours = 3},
        {.gen = 5, .hours = 4}, {.gen = 6, .hours = 5}, {.gen = 7, .hours = 6}, {.gen = 8, .hours = 7},
        {.gen = 9, .hours = 8}, {.gen = 10, .hours = 9}, {.gen = 11, .hours = 10}, {.gen = 12, .hours = 11},
        {.gen = 13, .hours = 12}, {.gen = 14, .hours = 13}, {.gen = 15, .hours = 14}, {.gen = 16, .hours = 15},
        {.gen = 17, .hours = 16}, {.gen = 18, .hours = 17}, {.gen = 19, .hours = 18}, {.gen = 20, .hours = 19},
        {.gen = 21, .hours = 20}},
       [](const Json& r) {
         // Generations 1 to 21 went in and the limit is 20, so 1 has left the front.
         const auto& gens = r["observed"]["codex:fault_config"]["scan_gens"];
         EXPECT_EQ(gens.size(), 20u);
         EXPECT_EQ(gens.front(), 2);
         EXPECT_EQ(gens.back(), 21);
       }},
      {"an undelivered entry of another state is pruned",
       Json{{"undelivered", {{"codex", {{"state", "fault_unreachable"}, {"at", "x"}, {"why", "not_authorized"}}}}}},
       {{.gen = 1, .hours = 0}},
       [](const Json& r) { EXPECT_EQ(r["undelivered"], Json::object()); }},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Json record = scenario.record;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = scenario.steps[i];
      // The clock stands 60 seconds after the scan. At hour 167 a delivery made at kStart is
      // 601260 seconds old, below the 604800 of seven days; at hour 168 it is 604860.
      auto d = ConnectionFaultNotice::decide(readingFor(step), record, kStart + step.hours * kHour + 60, step.enabled,
                                             step.machineKey ? std::optional(kKey) : std::nullopt);
      EXPECT_EQ(d.fires, step.fires);
      // The flag has to agree with a real comparison of both records, also on steps that announce
      // nothing.
      EXPECT_EQ(d.changed, d.record != record);
      // Without this each scan would look like the first one and no fault could reach 24 hours.
      record = d.record;
    }
    if (scenario.check) scenario.check(record);
  }
}

TEST(ConnectionFaultNoticeTest, TheSameScanAgainChangesNothing) {
  Step step{.gen = 4, .hours = 0};
  auto first = ConnectionFaultNotice::decide(readingFor(step), Json::object(), kStart, true, kKey);
  EXPECT_TRUE(first.changed);
  // Numbers compare by value: a stored 4.0 is the generation 4.
  Json stored = first.record;
  stored["observed"]["codex:fault_config"]["last_scan_gen"] = 4.0;
  auto again = ConnectionFaultNotice::decide(readingFor(step), stored, kStart, true, kKey);
  // Same generation and same scan time count as a scan already seen, so scan_gens stays [4].
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.fires.empty());
}

TEST(ConnectionFaultNoticeTest, ObservationsRoundTripAndRejectMalformedValues) {
  // One time has fractional seconds and the other has none, so the round trip covers both
  // spellings.
  ConnectionFaultNotice::Observation o{3, "2026-01-02T03:04:05Z", 5, "2026-01-03T03:04:05.250Z", {3, 4, 5}, kKey,
                                       "p", std::vector<std::int64_t>{5}};
  EXPECT_EQ(ConnectionFaultNotice::observation(o.object()), o);
  // Edits a fresh copy of the valid object and reports whether it is refused, so one edit can't
  // hide behind another.
  auto bad = [&](auto edit) {
    Json j = o.object();
    edit(j);
    return !ConnectionFaultNotice::observation(j).has_value();
  };
  EXPECT_TRUE(bad([](Json& j) { j["first_scan_gen"] = true; }));
  EXPECT_TRUE(bad([](Json& j) { j["last_scanned_at"] = "soon"; }));
  EXPECT_TRUE(bad([](Json& j) { j["scan_gens"] = Json::array({1, "2"}); }));
  EXPECT_TRUE(bad([](Json& j) { j["machine_key"] = ""; }));
  EXPECT_TRUE(bad([](Json& j) { j["profile_id"] = 4; }));
  // An empty after_gap is malformed, while a null one and an empty scan_gens are accepted below.
  EXPECT_TRUE(bad([](Json& j) { j["after_gap"] = Json::array(); }));
  EXPECT_FALSE(bad([](Json& j) { j["scan_gens"] = Json::array(); }));
  // A fractional number is still a number here; only the type is checked, unlike the boolean
  // above.
  EXPECT_FALSE(bad([](Json& j) { j["last_scan_gen"] = 5.9; }));
  EXPECT_FALSE(bad([](Json& j) { j["after_gap"] = nullptr; }));
}

TEST(ConnectionFaultNoticeTest, SettlingOutcomes) {
  const Fire fire{"codex", "fault_config"};
  auto once = ConnectionFaultNotice::settle(Json::object(), fire, YorvDeliveryOutcome::notAuthorized, kStart);
  EXPECT_EQ(once["undelivered"]["codex"],
            (Json{{"state", "fault_config"}, {"at", yorv::iso8601(kStart)}, {"why", "not_authorized"}}));
  // The same state and reason keep the first entry, time included, although the clock moved by 100
  // seconds.
  auto twice = ConnectionFaultNotice::settle(once, fire, YorvDeliveryOutcome::notAuthorized, kStart + 100);
  EXPECT_EQ(twice, once);
  // A new reason replaces the entry, and its time moves along.
  auto failed = ConnectionFaultNotice::settle(twice, fire, YorvDeliveryOutcome::requestFailed, kStart + 100);
  EXPECT_EQ(failed["undelivered"]["codex"]["why"], "request_failed");
  EXPECT_EQ(failed["undelivered"]["codex"]["at"], yorv::iso8601(kStart + 100));

  auto delivered = ConnectionFaultNotice::settle(Json{{"notify", true}}, fire, YorvDeliveryOutcome::delivered, kStart);
  // A delivery is stored twice, under client and state and under the client alone. Unrelated keys
  // such as notify survive, and no empty undelivered object is added.
  EXPECT_EQ(delivered, (Json{{"notify", true},
                             {"last_notified_at", {{"codex:fault_config", "2027-01-15T08:00:00Z"}}},
                             {"last_client_notified_at", {{"codex", "2027-01-15T08:00:00Z"}}}}));
  auto cleared = ConnectionFaultNotice::settle(failed, fire, YorvDeliveryOutcome::delivered, kStart);
  EXPECT_EQ(cleared["undelivered"], Json::object());
}

TEST(ConnectionFaultNoticeTest, PermissionAnswers) {
  Json record = {{"undelivered",
                  {{"codex", {{"state", "fault_config"}, {"at", "t"}, {"why", "not_determined"}}},
                   {"wiki", {{"state", "fault_config"}, {"at", "t"}, {"why", "request_failed"}}}}}};
  // A refusal turns not_determined into not_authorized; a failed request is not a permission
  // matter and keeps its reason.
  auto refused = ConnectionFaultNotice::answered(record, false);
  EXPECT_EQ(refused["undelivered"]["codex"]["why"], "not_authorized");
  EXPECT_EQ(refused["undelivered"]["wiki"]["why"], "request_failed");
  auto granted = ConnectionFaultNotice::answered(record, true);
  EXPECT_FALSE(granted["undelivered"].contains("codex"));
  EXPECT_TRUE(granted["undelivered"].contains("wiki"));
  // A value that is not an object comes back unchanged.
  EXPECT_EQ(ConnectionFaultNotice::answered(Json{{"undelivered", 3}}, true), (Json{{"undelivered", 3}}));
}

TEST(ConnectionFaultNoticeTest, Cooling) {
  Json old = yorv::iso8601(kStart);
  Json notText = 5;
  // A null pointer stands for no earlier delivery, so nothing has to cool.
  EXPECT_TRUE(ConnectionFaultNotice::cooled(nullptr, kStart));
  // A stored value that is not text never cools, here even after some 115 days.
  EXPECT_FALSE(ConnectionFaultNotice::cooled(&notText, kStart + 1e7));
  EXPECT_FALSE(ConnectionFaultNotice::cooled(&old, kStart + 604799));
  // The limit is inclusive: 7 × 24 × 3600 is 604800 seconds, and one second less is too soon.
  EXPECT_TRUE(ConnectionFaultNotice::cooled(&old, kStart + 604800));
}

}  // namespace
