/*
 * Checks how upgrade plans, their steps, migration outcomes and upgrade records turn into JSON and
 * back, and how a plan or an outcome is picked out of mixed tool output. The sample step is
 * decoded alone first, then wrapped by planLine and hidden among other lines for parse to find.
 * Expected JSON is mostly compared as exact text, so key spelling, key order and the leaving out
 * of unset values are part of what is pinned down. Round trips then show that nothing is lost on
 * the way back.
 */
#include "YorvCoder.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvMigrationPlan.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

// Leaves out the keys that have defaults, so decoding it shows what those defaults are.
const char* stepJson =
    R"({"version":"0042","name":"add_topics","filename":"0042_add_topics.sql","checksum":"c1","transaction":true})";

// The detail is pasted in unescaped, so it must not hold a quote or a backslash.
std::string planLine(const std::string& detail) {
  return std::string(R"({"pending":[)") + stepJson + R"(],"detail":")" + detail + R"("})";
}

TEST(YorvMigrationPlan, StepDefaultsOnReading) {
  auto step = YorvCoder::decode<YorvMigrationStep>(stepJson);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->needsConfirmation);
  EXPECT_FALSE(step->listed);
  EXPECT_FALSE(step->concurrent);
  EXPECT_TRUE(step->destructive.empty());
  EXPECT_TRUE(step->reasons.empty());
  EXPECT_FALSE(step->workspaceBytes);
  // Keys come out in alphabetical order. Empty lists and false values are written, while the unset
  // workspace size has no key.
  EXPECT_EQ(YorvCoder::encode(*step),
            R"({"checksum":"c1","concurrent":false,"destructive":[],"filename":"0042_add_topics.sql","listed":false,)"
            R"("name":"add_topics","needs_confirmation":true,"reasons":[],"transaction":true,"version":"0042"})");

  // Inserts the extra members just before the closing brace, which has to be the last character of
  // stepJson for this to work.
  auto with = [](const char* extra) {
    std::string text(stepJson);
    text.insert(text.size() - 1, std::string(",") + extra);
    return YorvCoder::decode<YorvMigrationStep>(text);
  };
  EXPECT_EQ(with(R"("needs_confirmation":false)")->needsConfirmation, false);
  // Null counts as a missing key, so the cautious default of true stays in place.
  EXPECT_EQ(with(R"("needs_confirmation":null)")->needsConfirmation, true);
  // Nine billion does not fit in 32 bits, so this also guards the width of the field.
  EXPECT_EQ(with(R"("workspace_bytes":9000000000)")->workspaceBytes, 9'000'000'000);
  // The camelCase spelling is ignored as an unknown key; it neither sets the value nor fails the
  // decode.
  EXPECT_EQ(with(R"("workspaceBytes":5)")->workspaceBytes, std::nullopt);
  EXPECT_EQ(with(R"("destructive":["DELETE"],"concurrent":true,"listed":true)")->destructive,
            std::vector<std::string>{"DELETE"});
  // A value of the wrong type fails the whole step instead of falling back to the default, and 1
  // is not taken for true.
  EXPECT_FALSE(with(R"("needs_confirmation":"yes")"));
  EXPECT_FALSE(with(R"("listed":1)"));
  EXPECT_FALSE(with(R"("destructive":"DELETE")"));
  // The checksum is missing here and has no default.
  EXPECT_FALSE(YorvCoder::decode<YorvMigrationStep>(R"({"version":"1","name":"n","filename":"f","transaction":true})"));

  // Uses values that differ from the defaults, so a field dropped by the encoder would show up as
  // an unequal step. The positional booleans are easy to swap, which is why two of them are
  // checked by name.
  auto made = YorvMigrationStep::make("1", "n", "f", "c", false, {"UPDATE"}, false, true, {"r"}, true, 7);
  EXPECT_FALSE(made.needsConfirmation);
  EXPECT_TRUE(made.listed);
  EXPECT_EQ(YorvCoder::decode<YorvMigrationStep>(YorvCoder::encode(made)), made);
}

TEST(YorvMigrationPlan, PlanKeysStaySnakeCase) {
  YorvUpgradePlan empty;
  EXPECT_EQ(YorvCoder::encode(empty), R"({"after":[],"auto":[],"pending":[],"populated":false})");
  // An empty object is a valid plan. That matters to parse, which accepts such a line as its
  // answer.
  EXPECT_EQ(YorvCoder::decode<YorvUpgradePlan>("{}"), empty);

  auto plan = YorvCoder::decode<YorvUpgradePlan>(
      R"({"pending":[],"database_bytes":123,"wal_bytes":45,"schema_version":"0041","blocked":"busy","digest":"d"})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->databaseBytes, 123);
  EXPECT_EQ(plan->walBytes, 45);
  EXPECT_EQ(plan->schemaVersion, "0041");
  auto text = YorvCoder::encode(*plan);
  EXPECT_NE(text.find(R"("database_bytes":123)"), std::string::npos);
  EXPECT_EQ(text.find("databaseBytes"), std::string::npos);
  EXPECT_EQ(YorvCoder::decode<YorvUpgradePlan>(text), plan);

  EXPECT_FALSE(YorvCoder::decode<YorvUpgradePlan>(R"({"populated":"yes"})"));
  // A fraction is refused, not rounded to whole bytes.
  EXPECT_FALSE(YorvCoder::decode<YorvUpgradePlan>(R"({"database_bytes":1.5})"));
  // One bad step spoils the plan around it; the row "bad step skipped" below depends on this.
  EXPECT_FALSE(YorvCoder::decode<YorvUpgradePlan>(R"({"pending":[{"version":"1"}]})"));
}

TEST(YorvMigrationPlan, ParseFindsTheLastPlanLine) {
  struct Row {
    const char* what;
    std::string output;
    std::optional<std::string> detail;  // of the plan found; absent: none found
  };
  // The search runs from the end and passes over lines that do not decode: with "good" above and a
  // broken plan below, the answer is "good". White space before the brace is dropped, a no-break
  // space included, but a word before it rules the line out. Lines are decoded one at a time, so
  // an object spread over several is not found.
  const std::vector<Row> rows = {
      {"trailing word", "log line\n" + planLine("one") + "\ndone\n", "one"},
      {"two plans", planLine("first") + "\n" + planLine("second") + "\n", "second"},
      {"bad step skipped",
       planLine("good") + "\n" + R"({"pending":[{"version":"1"}],"detail":"bad"})" + "\n", "good"},
      {"populated as text skipped", planLine("good") + "\n" + R"({"populated":"true"})", "good"},
      {"indented", "x\n \t" + planLine("tabbed") + "  \n", "tabbed"},
      {"no-break space before", "\u00a0" + planLine("nbsp"), "nbsp"},
      {"object after a word", "plan: " + planLine("late"), std::nullopt},
      {"empty output", "", std::nullopt},
      {"no object lines", "a\nb\n[1,2]\n", std::nullopt},
      {"object over several lines", "{\n\"detail\": \"x\"\n}\n", std::nullopt},
      {"crlf line ends", planLine("crlf") + "\r\n", "crlf"},
  };
  for (const auto& row : rows) {
    auto plan = YorvUpgradePlan::parse(row.output);
    if (!row.detail) {
      EXPECT_EQ(plan, std::nullopt) << row.what;
      continue;
    }
    // Stops the whole test, not just this row, because the plan is dereferenced next.
    ASSERT_TRUE(plan) << row.what;
    EXPECT_EQ(plan->detail, row.detail) << row.what;
  }

  // The empty object reads as a plan; lines before it are never looked at.
  auto last = YorvUpgradePlan::parse(planLine("earlier") + "\n{}\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, YorvUpgradePlan{});
}

TEST(YorvMigrationOutcome, ParseAndKeys) {
  const std::string outcome =
      R"({"ok":false,"version":"0042","may_be_partial":true,"schema_version":"0041","sqlstate":"23505","exit":1})";
  // The progress line has no "ok", so it is no outcome and the line above it is used.
  auto got = YorvMigrationOutcome::parse(outcome + "\n" + R"({"progress":0.5})" + "\n");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->mayBePartial, true);
  EXPECT_EQ(got->schemaVersion, "0041");
  EXPECT_EQ(got->exit, 1);
  // An absent key stays unset, which is not the same as false.
  EXPECT_EQ(got->transaction, std::nullopt);
  auto text = YorvCoder::encode(*got);
  EXPECT_NE(text.find(R"("may_be_partial":true)"), std::string::npos);
  EXPECT_EQ(YorvCoder::decode<YorvMigrationOutcome>(text), got);

  EXPECT_EQ(YorvMigrationOutcome::parse(R"({"version":"0042"})"), std::nullopt);
  EXPECT_EQ(YorvMigrationOutcome::parse(R"({"ok":"true"})"), std::nullopt);
  auto camel = YorvMigrationOutcome::parse(R"({"ok":true,"mayBePartial":true})");
  ASSERT_TRUE(camel);
  EXPECT_EQ(camel->mayBePartial, std::nullopt);
  EXPECT_EQ(YorvCoder::encode(YorvMigrationOutcome{.ok = true}), R"({"ok":true})");
}

TEST(YorvMigrationOutcome, UpgradeRecordAndRequest) {
  YorvLibraryUpgrade u{.state = YorvUpgradeState::savingCopy};
  EXPECT_EQ(YorvCoder::encode(u), R"({"done":[],"state":"saving-copy"})");
  EXPECT_EQ(YorvCoder::decode<YorvLibraryUpgrade>(R"({"state":"saving-copy","done":[],"code":null})"), u);
  // Unlike the lists of a plan, "done" must be present even when it is empty.
  EXPECT_FALSE(YorvCoder::decode<YorvLibraryUpgrade>(R"({"state":"current"})"));
  // The stored form of this state has a hyphen, and the underscore spelling is not accepted in its
  // place.
  EXPECT_FALSE(YorvCoder::decode<YorvLibraryUpgrade>(R"({"state":"saving_copy","done":[]})"));
  EXPECT_EQ(fromRaw<YorvUpgradeState>("saving_copy"), std::nullopt);
  // Adding a state breaks this count on purpose of the check, so the texts that depend on the
  // state get looked at too.
  EXPECT_EQ(allCases<YorvUpgradeState>().size(), 7u);

  // The plan inside keeps its snake_case keys, the record its own camelCase.
  YorvUpgradePlan plan;
  plan.databaseBytes = 10;
  plan.confirm = YorvMigrationStep::make("1", "n", "f", "c", true, {}, true, false, {}, false);
  YorvLibraryUpgrade full{.state = YorvUpgradeState::failed,
                          .plan = plan,
                          .done = {"0001_a.sql"},
                          .copyPath = "/x/backups/pre-update/c.dump",
                          .code = "failed",
                          .mayBePartial = true,
                          .freeNeeded = 5};
  auto text = YorvCoder::encode(full);
  // Looks for single keys, as both spellings have to appear side by side in one text.
  for (const char* key : {R"("database_bytes":10)", R"("needs_confirmation":true)", R"("mayBePartial":true)",
                          R"("copyPath":)", R"("freeNeeded":5)"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  EXPECT_EQ(YorvCoder::decode<YorvLibraryUpgrade>(text), full);

  EXPECT_EQ(YorvCoder::encode(YorvMigrateRequest{.confirm = false}), R"({"confirm":false})");
  YorvMigrateRequest confirm{true, "d", "0042"};
  EXPECT_EQ(YorvCoder::decode<YorvMigrateRequest>(YorvCoder::encode(confirm)), confirm);
  // The answer itself has no default: a request that does not say yes or no is refused.
  EXPECT_FALSE(YorvCoder::decode<YorvMigrateRequest>(R"({"digest":"d"})"));
}

}  // namespace
