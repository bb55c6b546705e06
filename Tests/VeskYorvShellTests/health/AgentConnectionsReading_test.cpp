/*
 * Covers how the agent_connections check is read from JSON and how the shared store announces a
 * change. The reading can be made from the check object itself or from the text of a whole health
 * response, which is unwrapped level by level first. An unusable field falls back to its default,
 * while a client without a usable state or severity is dropped whole. The store outlives a single
 * test, so its test empties it before and after use.
 */
#include <gtest/gtest.h>
#include "YorvJSON.hpp"

#include "queues/LocalNotifications.hpp"
#include "health/AgentConnectionsReading.hpp"

using namespace shell;
using yorv::Json;

namespace {

// Goes through the Json overload, which needs no success/data/checks wrapper and returns a plain
// reading rather than an optional one.
AgentConnectionsReading parsed(const char* check) { return AgentConnectionsReading::parse(Json::parse(check)); }

TEST(AgentConnectionsReadingTest, FieldsFollowTheirRules) {
  auto r = parsed(R"({"status":"green","availability":"unavailable","fault_count":2.9,"unknown_count":true,
                     "note_count":"3","scan_gen":"7","scanned_at":"2026-01-02T03:04:05Z","code":"x"})");
  EXPECT_EQ(r.status, HealthStatus::green);
  EXPECT_TRUE(r.unavailable);
  // Fractions are cut toward zero: 2.9 gives 2 here and a scan_gen of -3.7 gives -3 below. A
  // boolean or a number in quotes is no number.
  EXPECT_EQ(r.faultCount, 2);
  EXPECT_EQ(r.unknownCount, 0);
  EXPECT_EQ(r.noteCount, 0);
  EXPECT_FALSE(r.scanGen);
  EXPECT_EQ(r.scannedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.code, "x");

  auto other = parsed(R"({"status":"purple","availability":"Unavailable","scan_gen":-3.7,"clients":[]})");
  EXPECT_EQ(other.status, HealthStatus::unknown);
  EXPECT_FALSE(other.unavailable);
  EXPECT_EQ(other.scanGen, -3);
  EXPECT_TRUE(other.clients.empty());
}

TEST(AgentConnectionsReadingTest, MalformedClientsAreLeftOut) {
  auto r = parsed(R"({"clients":{
      "codex":{"state":"fault_config","severity":"fault","active_days_7d":false,"profile_id":"p1","last_reached_at":5},
      "claude-code":{"state":"","severity":"fault"},
      "wiki":{"state":"green","severity":"red"},
      "other":"text",
      "x":{"state":"note_y","severity":"note","active_days_7d":4.8,"last_tool_ok_at":"t"}}})");
  // Only codex and x remain: claude-code has an empty state, wiki an unknown severity word, and
  // other is no object.
  ASSERT_EQ(r.clients.size(), 2u);
  const auto& codex = r.clients.at("codex");
  EXPECT_EQ(codex.client, "codex");
  EXPECT_EQ(codex.severity, AgentConnectionSeverity::fault);
  EXPECT_EQ(codex.activeDays7d, 0);
  EXPECT_EQ(codex.profileId, "p1");
  EXPECT_FALSE(codex.lastReachedAt);
  EXPECT_EQ(r.clients.at("x").activeDays7d, 4);
  EXPECT_EQ(r.clients.at("x").lastToolOkAt, "t");
}

TEST(AgentConnectionsReadingTest, HealthBodiesNeedEveryLevel) {
  EXPECT_TRUE(AgentConnectionsReading::parse(
      std::string_view(R"({"success":true,"data":{"checks":{"agent_connections":{"status":"red"}}}})")));
  // Each body breaks one level; success must be the boolean true, so 1 fails too.
  for (const char* body : {R"({"success":false,"data":{"checks":{"agent_connections":{}}}})",
                           R"({"success":1,"data":{"checks":{"agent_connections":{}}}})",
                           R"({"success":true,"data":{"checks":{}}})", R"({"success":true,"data":[]})",
                           R"({"success":true,"data":{"checks":{"agent_connections":[]}}})", "nope"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(AgentConnectionsReading::parse(std::string_view(body)));
  }
}

TEST(AgentConnectionsStoreTest, PostsOnlyRealChanges) {
  int posts = 0;
  auto token = LocalNotifications::center().addObserver(std::string(AgentConnectionsStore::didChange), [&] { ++posts; });
  AgentConnectionsStore::update(std::nullopt);
  auto reading = parsed(R"({"status":"green"})");
  AgentConnectionsStore::update(reading);
  // One post for two updates: clearing the already empty store was silent.
  EXPECT_EQ(posts, 1);
  AgentConnectionsStore::update(reading);
  EXPECT_EQ(posts, 1);
  AgentConnectionsStore::update(std::nullopt);
  EXPECT_EQ(posts, 2);
  AgentConnectionsStore::update(std::nullopt);
  EXPECT_EQ(posts, 2);
  EXPECT_FALSE(AgentConnectionsStore::latest());
  // The observer holds a reference to the local counter, so it must go before the test returns.
  LocalNotifications::center().removeObserver(token);
}

}  // namespace
