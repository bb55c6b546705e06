// The veskOnboard contract: what the decoder accepts and refuses, the phases
// of the setup reply, and the keys of the onboarding reply.
#include "onboarding/Onboarding.hpp"

#include "YorvLibraryState.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using shell::Onboarding;
using A = Onboarding::Action;

// Builds the form as the page might send it, with stray spaces around the folder and host. The
// port is taken as JSON so that rows can pass text, a number or a boolean. The default role is
// blank, which decoding has to turn into no role.
json library(json port, std::string root = "  /home/me/vesk  ", std::string role = "   ") {
  return {{"corpusRoot", root}, {"host", " 127.0.0.1 "}, {"port", port}, {"database", "vesk_viraro"},
          {"user", "vesk"},      {"readOnlyRole", role}};
}

// Text fields lose their outer spaces, and port text such as " 5433 " becomes the number 5433. A
// role made of spaces becomes no role, not an empty one.
TEST(OnboardingDecodeTest, TrimsTheFormAndKeepsThePortAsANumber) {
  auto r = Onboarding::decode({{"id", 4}, {"action", "probe"}, {"library", library(" 5433 ")}, {"password", " s3 "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4);
  EXPECT_EQ(r->action, A::probe);
  ASSERT_TRUE(r->proposal);
  EXPECT_EQ(r->proposal->corpusRoot, "/home/me/vesk");
  EXPECT_EQ(r->proposal->postgres.host, "127.0.0.1");
  EXPECT_EQ(r->proposal->postgres.port, 5433);
  EXPECT_FALSE(r->proposal->readOnlyRole);
  EXPECT_EQ(r->password, std::optional<std::string>(" s3 "));  // untrimmed
}

TEST(OnboardingDecodeTest, AcceptsAndRefusesAsTheContractSays) {
  // One message and whether it decodes. A refusal is an empty result with no reason attached, so
  // the row's name is what identifies a failing case.
  struct Row {
    const char* name;
    json body;
    bool accepted;
  };
  // Ports run from 1 to 65535 and may have one leading plus. The library is checked for probe and
  // attach, while status accepts one with a bad port. Extras depend on the action: progress
  // refuses a library, retry allows a password, and the finish actions refuse a non-empty
  // password, a client, an on value or even a null library. Types are strict, so 1 does not pass
  // for true, nor "3" or 1.5 for an id.
  const std::vector<Row> rows{
      {"probe, port +5433", {{"id", 1}, {"action", "probe"}, {"library", library("+5433")}}, true},
      {"probe, port as a number", {{"id", 1}, {"action", "attach"}, {"library", library(5433)}}, true},
      {"probe, port 0", {{"id", 1}, {"action", "probe"}, {"library", library("0")}}, false},
      {"probe, port 65536", {{"id", 1}, {"action", "probe"}, {"library", library("65536")}}, false},
      {"probe, letters after digits", {{"id", 1}, {"action", "probe"}, {"library", library("5433x")}}, false},
      {"probe, two signs", {{"id", 1}, {"action", "probe"}, {"library", library("+-5433")}}, false},
      {"probe, lone sign", {{"id", 1}, {"action", "probe"}, {"library", library("+")}}, false},
      {"probe, overflow", {{"id", 1}, {"action", "probe"}, {"library", library("99999999999999999999999")}}, false},
      {"probe, empty port", {{"id", 1}, {"action", "probe"}, {"library", library("  ")}}, false},
      {"probe, port as bool", {{"id", 1}, {"action", "probe"}, {"library", library(true)}}, false},
      {"probe, empty folder", {{"id", 1}, {"action", "probe"}, {"library", library("5433", " ")}}, false},
      {"probe, no library", {{"id", 1}, {"action", "probe"}}, false},
      {"status, letters for port", {{"id", 1}, {"action", "status"}, {"library", library("abc")}}, true},
      {"progress with a library", {{"id", 1}, {"action", "progress"}, {"library", library("5433")}}, false},
      {"bare progress", {{"id", 1}, {"action", "progress"}}, true},
      {"retry with a password", {{"id", 1}, {"action", "retry"}, {"password", "p"}}, true},
      {"connect wiki", {{"id", 1}, {"action", "connect"}, {"client", "wiki"}}, false},
      {"connect without client", {{"id", 1}, {"action", "connect"}}, false},
      {"connect codex", {{"id", 1}, {"action", "connect"}, {"client", "codex"}}, true},
      {"connect client not text", {{"id", 1}, {"action", "connect"}, {"client", 1}}, false},
      {"finish with a client", {{"id", 1}, {"action", "finish"}, {"client", "codex"}}, false},
      {"topics on 1", {{"id", 1}, {"action", "topics"}, {"on", 1}}, false},
      {"topics on true", {{"id", 1}, {"action", "topics"}, {"on", true}}, true},
      {"topics without on", {{"id", 1}, {"action", "topics"}}, false},
      {"finish with on", {{"id", 1}, {"action", "finish"}, {"on", false}}, false},
      {"finish with library null", {{"id", 1}, {"action", "finish"}, {"library", nullptr}}, false},
      {"finish with a password", {{"id", 1}, {"action", "finishDone"}, {"password", "x"}}, false},
      {"finish with an empty password", {{"id", 1}, {"action", "finish"}, {"password", ""}}, true},
      {"semantic", {{"id", 1}, {"action", "semantic"}}, true},
      {"id as text", {{"id", "3"}, {"action", "progress"}}, false},
      {"id as a fraction", {{"id", 1.5}, {"action", "progress"}}, false},
      {"id missing", {{"action", "progress"}}, false},
      {"action in another case", {{"id", 1}, {"action", "Progress"}}, false},
      {"action unknown", {{"id", 1}, {"action", "setup"}}, false},
      {"not an object", json::array({1, "progress"}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Onboarding::decode(row.body).has_value(), row.accepted);
  }
  // The table checks acceptance alone, so the decoded values of topics and connect are checked
  // separately here.
  auto topics = Onboarding::decode({{"id", 2}, {"action", "topics"}, {"on", true}});
  ASSERT_TRUE(topics);
  EXPECT_EQ(topics->on, std::optional<bool>(true));
  auto connect = Onboarding::decode({{"id", 2}, {"action", "connect"}, {"client", "claude-code"}});
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->client, std::optional(yorv::YorvMCPClient::claudeCode));
}

// Reduces a reply to its phases' states in the order sent, so a test can compare the whole
// sequence at once. A missing or extra phase fails the comparison just as a wrong state does.
std::vector<std::string> phaseStates(const json& reply) {
  std::vector<std::string> out;
  for (const auto& p : reply["phases"]) out.push_back(p["state"]);
  return out;
}

TEST(OnboardingSetupReplyTest, MarksEachPhaseByTheState) {
  using yorv::YorvLibraryPhase;
  using yorv::YorvLibraryState;
  // Extensions is the third of seven phases, so the two before it are done and the four after it
  // are pending. Retry is not offered while setup is still running.
  auto running = Onboarding::setupReply(0, YorvLibraryState::initializing(YorvLibraryPhase::extensions), "/h");
  EXPECT_EQ(phaseStates(running),
            (std::vector<std::string>{"done", "done", "running", "pending", "pending", "pending", "pending"}));
  EXPECT_EQ(running["canRetry"], false);
  EXPECT_EQ(running["state"], "initializing");
  EXPECT_EQ(running["phases"][4]["label"], "Naming this computer");
  EXPECT_EQ(running["phases"][0]["name"], "role");

  // Migrations is the fourth phase. Those before it stay done, it is marked failed, and the later
  // ones stay pending, which shows how far setup got. A failure is one of the states that offer a
  // retry.
  auto failed = Onboarding::setupReply(7, YorvLibraryState::failed(YorvLibraryPhase::migrations, "boom"), "/h");
  EXPECT_EQ(phaseStates(failed),
            (std::vector<std::string>{"done", "done", "done", "failed", "pending", "pending", "pending"}));
  EXPECT_EQ(failed["canRetry"], true);
  EXPECT_EQ(failed["id"], 7);

  // A ready library marks all seven phases done and leaves nothing to retry. The app's home folder
  // is passed through unchanged.
  auto ready = Onboarding::setupReply(0, YorvLibraryState::ready(12), "/home/me/app");
  EXPECT_EQ(phaseStates(ready), std::vector<std::string>(7, "done"));
  EXPECT_EQ(ready["canRetry"], false);
  EXPECT_EQ(ready["appHome"], "/home/me/app");

  // With an unknown state no progress can be claimed, so all seven phases are pending, but a retry
  // is offered.
  auto unknown = Onboarding::setupReply(0, YorvLibraryState::unknown("the helper did not answer: x"), "");
  EXPECT_EQ(phaseStates(unknown), std::vector<std::string>(7, "pending"));
  EXPECT_EQ(unknown["canRetry"], true);
  // A failure that names no phase blames none: the first phase reads pending, not failed.
  EXPECT_EQ(Onboarding::setupReply(0, YorvLibraryState::failed(std::nullopt, "r"), "")["phases"][0]["state"], "pending");
}

TEST(OnboardingReplyTest, CarriesTheLibraryOnlyWhenKnownAndFieldsOnlyWithAHost) {
  auto bare = Onboarding::reply(3, "warn", "No library has been chosen yet", "Fill in.", std::nullopt);
  // The whole set of keys is compared, so a library key added with a null value would fail here as
  // well as any other extra key.
  std::set<std::string> keys;
  for (auto it = bare.begin(); it != bare.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"id", "kind", "headline", "detail"}));

  yorv::YorvLibraryReport detected;
  // A proposal without a read-only role. The reply sends it as an empty string, so the form's
  // field still receives text, while the port stays a JSON number.
  detected.detected = yorv::YorvLibraryProposal{"/srv/corpus", {"db.local", 5433, "vesk", "reader"}, std::nullopt};
  auto filled = Onboarding::reply(3, "ok", "h", "d", detected);
  const auto& fields = filled["library"]["fields"];
  EXPECT_EQ(fields["port"], 5433);
  EXPECT_TRUE(fields["port"].is_number());
  EXPECT_EQ(fields["readOnlyRole"], "");
  EXPECT_EQ(fields["corpusRoot"], "/srv/corpus");
  EXPECT_EQ(filled["library"]["mode"], "managed");

  // A recorded root wins over the detected one; without a recorded
  // connection its host is empty, so no fields at all.
  yorv::YorvLibraryReport recordedOnly = detected;
  recordedOnly.corpusRoot = "/home/me/vesk";
  auto none = Onboarding::reply(3, "ok", "h", "d", recordedOnly);
  EXPECT_FALSE(none["library"].contains("fields"));
  // Completes the recorded library. The fields come back, now with the recorded folder and role in
  // place of the detected folder and the empty role.
  recordedOnly.postgres = yorv::YorvPostgresConnection{"127.0.0.1", 5432, "lib", "me"};
  recordedOnly.readOnlyRole = "ro";
  auto recorded = Onboarding::reply(3, "ok", "h", "d", recordedOnly);
  EXPECT_EQ(recorded["library"]["fields"]["corpusRoot"], "/home/me/vesk");
  EXPECT_EQ(recorded["library"]["fields"]["readOnlyRole"], "ro");
}

}  // namespace
