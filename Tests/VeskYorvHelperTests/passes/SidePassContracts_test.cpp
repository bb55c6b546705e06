/*
 * Pins what the helper says about the exit codes of its side passes, how it builds their
 * arguments, how it reads their on/off files, and when it lets one start. A contract yields a
 * ScheduledPassSpec, and SidePassRules::decide turns that spec, an eligibility flag and the files
 * in the home folder into a Decision. The on/off files tie the parts together: text made by
 * PRSyncSwitch::document is read back through ChatGPTAPIContract::enabled, and the last test fills
 * a scratch home step by step, so its checks depend on their order.
 */
#include "passes/EntitiesSchedule.hpp"
#include "passes/SidePassContracts.hpp"

#include "support/Scratch.hpp"

#include "YorvNames.hpp"

#include <gtest/gtest.h>

using namespace helper;

// A code with its own sentence drops the output tail, as board drain's 3 does, except pr sync's 1,
// which keeps it. Other codes give "exited N", followed by the tail if there is one. Codes belong
// to their pass: 3 means a held lock for board drain and pr sync but is just "exited 3" for the
// cache warner.
TEST(SidePassContracts, ExitLines) {
  const std::optional<std::string> tail = "Traceback: boom", none;
  struct Row {
    std::string line, expected;
  };
  const Row rows[] = {
      {BoardDrainOutcome{0}.line(tail), "board drain: pass clean"},
      {BoardDrainOutcome{2}.line(tail),
       "board drain: PostgreSQL unavailable; the queue is intact and the next pass picks it up"},
      {BoardDrainOutcome{3}.line(tail), "board drain: another pass holds the lock, nothing changed"},
      {BoardDrainOutcome{4}.line(tail), "board drain: items still failing; see board_drain.py dead-letters"},
      {BoardDrainOutcome{5}.line(tail),
       "board drain: the pass ran out of its own 240s and ended; the queue keeps what it did not finish"},
      {BoardDrainOutcome{1}.line(tail), "board drain: exited 1: Traceback: boom"},
      {BoardDrainOutcome{137}.line(none), "board drain: exited 137"},
      {CacheWarnContract::spec().line(0, tail), "cache warner: pass clean"},
      {CacheWarnContract::spec().line(3, tail), "cache warner: exited 3: Traceback: boom"},
      {PRSyncContract::line(0, tail), "pr sync: pass clean"},
      {PRSyncContract::line(1, tail), "pr sync: the pass failed or was partial; see pr-sync-alerts.log: Traceback: boom"},
      {PRSyncContract::line(3, tail), "pr sync: another pass holds the lock, nothing changed"},
      {PRSyncContract::line(6, none), "pr sync: not run, gh is not installed or not signed in"},
      {PRSyncContract::line(7, tail), "pr sync: not run, it is turned off in Settings"},
      {PRSyncContract::line(5, tail), "pr sync: exited 5: Traceback: boom"},
      {ChatGPTAPIContract::spec([] { return std::string("/h"); }).line(0, none), "chatgpt api: exited 0"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.line, r.expected);
}

TEST(SidePassContracts, SpecsAndArguments) {
  auto board = BoardDrainContract::spec();
  // The script gets 240 seconds to end by itself, and the spec's own deadline of 300 leaves it 60
  // more, so that exit 5 can be reported before the outer limit is reached.
  EXPECT_EQ(board.arguments("/p/board_drain.py"),
            (std::vector<std::string>{"/p/board_drain.py", "drain", "--limit", "200", "--deadline-s", "240"}));
  EXPECT_EQ(board.deadline(), 300);
  EXPECT_FALSE(board.external);
  auto warn = CacheWarnContract::spec();
  EXPECT_EQ(warn.arguments("s"), (std::vector<std::string>{"s", "--deliver", "app"}));
  EXPECT_EQ(warn.firstDelay(), 30);
  auto pr = PRSyncContract::spec();
  EXPECT_EQ(pr.arguments("s"), (std::vector<std::string>{"s", "app-pass", "--deadline", "600"}));
  EXPECT_EQ(pr.interval(), 3600);
  std::string home = "/first";
  // The lambda captures home by reference, so the change to "/second" shows whether the spec kept
  // the callable or a value taken when it was built.
  auto api = ChatGPTAPIContract::spec([&] { return home; });
  home = "/second";  // asked each time the arguments are built
  EXPECT_EQ(api.arguments("s"), (std::vector<std::string>{"s", "--app-home", "/second", "--lifeline-fd", "4"}));
  EXPECT_FALSE(api.deadline());
  EXPECT_TRUE(api.lifeline && api.publishesState && api.external);
  EXPECT_EQ(EntitiesContract::arguments("e"),
            (std::vector<std::string>{"e", "--deadline-s", "10800", "--max-rows", "100000"}));
}

TEST(SidePassContracts, SwitchDocuments) {
  // The fraction is cut off, not rounded: 1700000000.9 gives 1700000000.
  EXPECT_EQ(PRSyncSwitch::document(true, 1700000000.9), "{\"changed_at\": 1700000000, \"enabled\": true}\n");
  EXPECT_TRUE(ChatGPTAPIContract::enabled(PRSyncSwitch::document(true, 1)));
  EXPECT_FALSE(ChatGPTAPIContract::enabled(PRSyncSwitch::document(false, 1)));
  struct Row {
    std::optional<std::string> data;
    bool on;
  };
  // The opening text is 26 bytes and the closing quote and brace are 2, so 65508 x's bring the
  // document to exactly 65536 bytes, the largest that is accepted. One trailing space, harmless as
  // JSON, makes it 65537 and reads as off.
  std::string padded = "{\"enabled\": true, \"pad\": \"";
  padded += std::string(65536 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 65536u);
  const Row rows[] = {
      {std::nullopt, false},
      {R"({"enabled": 1})", false},
      {R"({"enabled": "true"})", false},
      {R"({"enabled": true, "by": "me"})", true},
      {R"([true])", false},
      {"{", false},
      {padded, true},
      {padded + " ", false},
  };
  // Only the first 40 characters are printed, which keeps the padded rows from flooding a failure
  // message.
  for (const auto& r : rows) EXPECT_EQ(ChatGPTAPIContract::enabled(r.data), r.on) << r.data.value_or("<none>").substr(0, 40);
}

TEST(SidePassContracts, WhenEachPassMayStart) {
  testsupport::ScratchDir dir;
  const std::string home = dir.path(), product = yorv::YorvNames::productBundleID;
  using D = SidePassRules::Decision;
  auto decide = [&](const ScheduledPassSpec& s, bool eligible) { return SidePassRules::decide(s, eligible, home, product); };
  const auto board = BoardDrainContract::spec(), warn = CacheWarnContract::spec(), pr = PRSyncContract::spec(),
             api = ChatGPTAPIContract::spec([&] { return home; });

  // An ineligible board drain is held back without a reason, while the cache warner in the same
  // state gives one.
  EXPECT_EQ(decide(board, false), (D{false, std::nullopt}));
  EXPECT_EQ(decide(warn, false), (D{false, std::string(SidePassRules::notEligible)}));
  EXPECT_EQ(decide(warn, true), (D{true, std::nullopt}));
  // With no pr-sync.json in the home the switch counts as off, even for an eligible pass.
  EXPECT_EQ(decide(pr, true), (D{false, std::string(SidePassRules::prSyncOff)}));
  testsupport::writeFile(home + "/pr-sync.json", R"({"enabled": true})");
  EXPECT_EQ(decide(pr, true), (D{true, std::nullopt}));

  EXPECT_EQ(decide(api, true), (D{false, std::string(SidePassRules::chatgptOff)}));
  testsupport::writeFile(home + "/chatgpt-api.json", R"({"enabled": true})");
  EXPECT_EQ(decide(api, true), (D{false, std::string(SidePassRules::chatgptOff)}));  // no reader login yet
  testsupport::makeDirs(home + "/run");
  // The API needs both the switch and this file; until the file exists the refusal gives the same
  // reason as a switch that is off.
  testsupport::writeFile(home + "/run/chatgpt-reader.pw", "x");
  EXPECT_EQ(decide(api, true), (D{true, std::nullopt}));
}
