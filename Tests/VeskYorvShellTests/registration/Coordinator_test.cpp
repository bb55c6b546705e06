/*
 * Drives the repair of a background item's registration through hooks the tests control, and
 * checks what HelperClient's registration choices report and count. A repair unregisters,
 * registers again with one retry where allowed, verifies the helper, and delivers a single result
 * whose detail is the given reason followed by its ending. Rig keeps the unregister completion and
 * the deadline instead of calling them, so a test decides which comes first. The registration
 * generation links the two halves: each choice made through the client raises it, and a repair
 * that finds it changed stops.
 */
#include "registration/FirstConnection.hpp"

#include "registration/BackgroundItemService.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace shell;
using yorv::YorvBackgroundItem;
using Evidence = BackgroundItemPreference::InitialHelperEvidence;

namespace {

// Hooks whose every step the test drives: the unregister's completion and
// the deadline are held until the test releases them.
struct Rig {
  // Rig::run starts the repair at generation 0, so any other value here reads as a newer choice.
  std::int64_t generation = 0;
  YorvBackgroundItem item = YorvBackgroundItem::on;
  // One answer for each register call, in order, where an empty one means success. Calls past the
  // end succeed, so {"no"} is a failed first try followed by a retry without an error.
  std::vector<std::optional<std::string>> registerAnswers;
  std::size_t registers = 0;
  Evidence verified = Evidence::matching;
  // Runs inside verify, before stillCurrent is asked, to let a test change the item or fire the
  // deadline in the middle of the check.
  std::function<void()> duringVerify;
  std::function<void(std::optional<std::string>)> unregisterDone;
  std::function<void()> deadline;
  std::vector<StartupRegistrationResult> results;

  // The hooks hold a pointer to this Rig, so it has to outlive every callback the coordinator may
  // still call.
  RegistrationRepairCoordinator::Hooks hooks() {
    RegistrationRepairCoordinator::Hooks h;
    h.generation = [this] { return generation; };
    h.currentItem = [this] { return item; };
    h.unregister = [this](auto done) { unregisterDone = std::move(done); };
    h.registerItem = [this]() -> std::optional<std::string> {
      auto answer = registers < registerAnswers.size() ? registerAnswers[registers] : std::nullopt;
      ++registers;
      return answer;
    };
    h.verify = [this](std::function<bool()> stillCurrent) {
      if (duringVerify) duringVerify();
      // Asks only after duringVerify has run, so a change made there turns the evidence into
      // unavailable, whatever verified says.
      return stillCurrent() ? verified : Evidence::unavailable;
    };
    h.timeout = [this](std::function<void()> action) { deadline = std::move(action); };
    return h;
  }
  void run(bool mayRetrySelf = true) {
    RegistrationRepairCoordinator::run(0, "why", hooks(), mayRetrySelf,
                                       [this](StartupRegistrationResult r) { results.push_back(std::move(r)); });
  }
  const StartupRegistrationResult& only() {
    EXPECT_EQ(results.size(), 1u);
    return results.back();
  }
};

struct Ending {
  bool ready, failed, left;
  std::string detail;
};

// The detail is checked as "why" plus the ending's own text. The last three checks are the same
// for all endings: once the unregister has been started, the repair counts as attempted and never
// as refused.
void expectEnding(Rig& rig, const Ending& e) {
  const auto& r = rig.only();
  EXPECT_EQ(r.detail, "why" + e.detail);
  EXPECT_EQ(r.ready, e.ready) << r.detail;
  EXPECT_EQ(r.repairFailed, e.failed) << r.detail;
  EXPECT_EQ(r.leftUnregistered, e.left) << r.detail;
  EXPECT_TRUE(r.attemptedRepair);
  EXPECT_FALSE(r.refusedForOwnership);
  EXPECT_FALSE(r.refusalNotice);
}

// Each case gets its own Rig, a change to it, and the error handed to the unregister completion.
// When the first register fails, the repair counts as failed even if the retry puts this copy
// back; the retry only decides whether the item is left unregistered.
TEST(RepairCoordinator, EveryEndingAfterTheUnregister) {
  struct Case {
    std::function<void(Rig&)> setUp;
    std::optional<std::string> unregisterError;
    Ending ending;
  } cases[] = {
      {[](Rig&) {}, std::nullopt, {true, false, false, "; authenticated matching helper answered"}},
      {[](Rig& r) { r.verified = Evidence::different; }, std::nullopt,
       {false, true, false, "; helper identity remained different"}},
      {[](Rig&) {}, "denied", {false, true, false, "; unregister failed: denied"}},
      {[](Rig& r) { r.generation = 1; }, std::nullopt,
       {false, false, false, "; a newer registration choice cancelled repair"}},
      {[](Rig& r) { r.registerAnswers = {"no"}; }, std::nullopt,
       {false, true, false, "; register failed: no; the retry registered this copy"}},
      {[](Rig& r) { r.registerAnswers = {"no", "still no"}; }, std::nullopt,
       {false, true, true, "; register failed: no; the retry failed too (still no)"}},
      {[](Rig& r) {
         // A second register call would return no error, yet the item reads off, so the retry
         // still counts as failed. There is no error text to quote, hence no parentheses in the
         // detail.
         r.registerAnswers = {"no"};
         r.item = YorvBackgroundItem::off;
       },
       std::nullopt, {false, true, true, "; register failed: no; the retry failed too"}},
      {[](Rig& r) { r.item = YorvBackgroundItem::off; }, std::nullopt,
       {false, false, false, "; registration changed before verification"}},
      {[](Rig& r) { r.duringVerify = [&r] { r.item = YorvBackgroundItem::missing; }; }, std::nullopt,
       {false, false, false, "; registration changed during verification"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setUp(rig);
    rig.run();
    // By now the unregister is under way and the deadline is set, but no result may be delivered
    // before one of them is released.
    ASSERT_TRUE(rig.unregisterDone && rig.deadline);
    EXPECT_TRUE(rig.results.empty());
    rig.unregisterDone(c.unregisterError);
    expectEnding(rig, c.ending);
    rig.deadline();  // a deadline after the ending delivers nothing more
    EXPECT_EQ(rig.results.size(), 1u);
  }
}

// With mayRetrySelf false, the single failed register is final: the item stays unregistered and
// the detail gives the reason for not trying again.
TEST(RepairCoordinator, NoRetryForACopyThatWasNotTheRegisteredOne) {
  Rig rig;
  rig.registerAnswers = {"no"};
  rig.run(false);
  rig.unregisterDone(std::nullopt);
  expectEnding(rig, {false, true, true, "; register failed: no; no retry, because this copy was not the registered one"});
  EXPECT_EQ(rig.registers, 1u);
}

// After the deadline nobody knows whether the unregister took effect, so the result reports the
// item as possibly left unregistered. The late completion must not go on to register, because the
// caller has already been given that result.
TEST(RepairCoordinator, AnUnregisterCompletionAfterTheDeadlineDeliversAndRegistersNothing) {
  Rig rig;
  rig.run();
  rig.deadline();
  expectEnding(rig, {false, true, true,
                     "; unregister timed out \u2014 the registration may have been removed and not put back"});
  rig.unregisterDone(std::nullopt);
  EXPECT_EQ(rig.results.size(), 1u);
  EXPECT_EQ(rig.registers, 0u);
}

TEST(RepairCoordinator, TheDeadlineDuringVerificationWinsOverTheLaterEnding) {
  Rig rig;
  rig.verified = Evidence::different;
  // Fires from inside the verify hook, so the timeout is delivered first and the ending for a
  // different helper, reached after verify returns, is dropped.
  rig.duringVerify = [&] { rig.deadline(); };
  rig.run();
  rig.unregisterDone(std::nullopt);
  EXPECT_EQ(rig.only().detail,
            "why; unregister timed out \u2014 the registration may have been removed and not put back");
}

// A service that counts its calls; the unregister completes when told.
class CountingService : public BackgroundItemService {
 public:
  AgentStatus status() override { return {raw, true}; }
  std::optional<std::string> registerItem() override { return std::nullopt; }
  // Moves the status to 0, which reads as off, while registerItem leaves it alone; a test that
  // needs another status sets raw itself.
  std::optional<std::string> unregister() override {
    raw = 0;
    return std::nullopt;
  }
  std::optional<std::string> retarget(const std::string&) override { return std::nullopt; }
  std::int64_t raw = 1;
};

// Uses the real generation counter in place of Rig's number, so that a choice made through the
// client is visible to the repair.
TEST(RepairCoordinator, AChoiceToSwitchTheItemOffWhileTheUnregisterRunsCancelsTheRepair) {
  auto service = std::make_shared<CountingService>();
  HelperClient client(service, HelperClient::Target{});
  Rig rig;
  auto hooks = rig.hooks();
  hooks.generation = RegistrationGeneration::current;
  RegistrationRepairCoordinator::run(RegistrationGeneration::current(), "why", hooks, true,
                                     [&](StartupRegistrationResult r) { rig.results.push_back(r); });
  // The repair's own unregister is still held by Rig at this point, so this choice falls between
  // its start and its completion. It raises the generation, and the completion then ends the
  // repair without a register, which would have switched the item back on.
  auto change = client.setBackgroundItem(false);
  EXPECT_EQ(change.state, YorvBackgroundItem::off);
  EXPECT_FALSE(change.error);
  rig.unregisterDone(std::nullopt);
  expectEnding(rig, {false, false, false, "; a newer registration choice cancelled repair"});
  EXPECT_EQ(rig.registers, 0u);
}

// Values outside 0 to 3 keep their number in the text, as in "unknown(7)", and read as unknown
// items instead of as off.
TEST(HelperClientRegistration, StatusWordsAndTheGenerationOnEveryChoice) {
  auto service = std::make_shared<CountingService>();
  HelperClient client(service, HelperClient::Target{});
  for (auto [raw, word, item] : std::initializer_list<std::tuple<std::int64_t, const char*, YorvBackgroundItem>>{
           {0, "notRegistered", YorvBackgroundItem::off},
           {1, "enabled", YorvBackgroundItem::on},
           {2, "requiresApproval", YorvBackgroundItem::needsApproval},
           {3, "notFound", YorvBackgroundItem::missing},
           {7, "unknown(7)", YorvBackgroundItem::unknown},
           {-1, "unknown(-1)", YorvBackgroundItem::unknown}}) {
    service->raw = raw;
    EXPECT_EQ(client.registrationStatusText(), word);
    EXPECT_EQ(client.backgroundItem(), item);
  }
  // The counter is shared by the whole process and other tests raise it too, so only differences
  // from this value are compared.
  const auto before = RegistrationGeneration::current();
  (void)client.registerWithoutGeneration();
  EXPECT_EQ(RegistrationGeneration::current(), before);
  (void)client.setBackgroundItem(true);
  (void)client.unregister();
  // One step for setBackgroundItem and one for unregister; registerWithoutGeneration before them
  // added none.
  EXPECT_EQ(RegistrationGeneration::current(), before + 2);
  HelperClient without(HelperClient::noManager, HelperClient::Target{});
  EXPECT_EQ(without.setBackgroundItem(true).error, "this shell has no background-item service");
  // The choice counts even though it failed for want of a service, so the total rises from 2 to 3.
  EXPECT_EQ(RegistrationGeneration::current(), before + 3);
}

}  // namespace
