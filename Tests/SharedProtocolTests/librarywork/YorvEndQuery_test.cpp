/*
 * Tests for ending a database statement that has run too long. A row of activity text is parsed
 * into YorvBackendRow, and decide compares it with the page's request to choose between end, gone
 * and refuse. The request names both a process number and a start time, because the number alone
 * may since have passed to another session. The remaining tests cover the wording shown to the
 * user, the SQL that fetches the row, and the JSON forms of request and reply.
 */
#include "YorvCoder.hpp"
#include "YorvEndQuery.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

using Policy = YorvEndQueryPolicy;
using Decision = Policy::Decision;

// The separator is the 0x1F control character, which unlike a comma or a tab is unlikely to occur
// in query text.
std::string line(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : "\x1f") + f;
  return out;
}

TEST(YorvBackendRow, Parse) {
  auto row = YorvBackendRow::parse(
      line({"4711", "1700000000.123456", "905", "vesk", "active", "client backend", "vesk", "SELECT 1"}));
  ASSERT_TRUE(row);
  // The expected value lists the fields in the order they arrive: process number, start time, age
  // in seconds, role, state, backend type, database and query.
  EXPECT_EQ(*row, (YorvBackendRow{4711, 1700000000.123456, 905, std::string("vesk"), "active", "client backend", "vesk",
                                  "SELECT 1"}));

  // The query is the last field and takes the rest of the line, so a separator inside it stays
  // part of the query and does not make the row invalid.
  auto nine = YorvBackendRow::parse(line({"1", "2", "", "", "", "", "", "a", "b"}));
  ASSERT_TRUE(nine);
  // The literal is split in two because a hex escape takes every hex digit that follows: "\x1fb"
  // would be read as one escape, not as 0x1F and then b.
  EXPECT_EQ(nine->query,
            "a\x1f"
            "b");
  // An empty age is absent, but an empty role is a present, empty string.
  EXPECT_FALSE(nine->ageSeconds);
  EXPECT_EQ(nine->role, "");

  // A trailing separator still ends a field, so a row with an empty query counts as having all
  // eight.
  auto emptyTail = YorvBackendRow::parse(line({"1", "2", "3", "", "", "", "", ""}));
  ASSERT_TRUE(emptyTail);
  EXPECT_EQ(emptyTail->query, "");

  // The process number must be a whole 32-bit integer with at most one sign, and the start time a
  // complete number that may use an exponent. Neither allows blanks before it or letters after it.
  // Only a bad age is tolerated, since the policy can handle an age it does not know.
  const std::pair<std::string, bool> cases[] = {
      {line({"1", "2", "3", "r", "s", "t", "d"}), false},                // seven fields
      {line({"", "2", "3", "r", "s", "t", "d", "q"}), false},            // empty pid
      {line({"1a", "2", "3", "r", "s", "t", "d", "q"}), false},          // letter in pid
      {line({" 1", "2", "3", "r", "s", "t", "d", "q"}), false},          // blank before pid
      {line({"2147483648", "2", "3", "r", "s", "t", "d", "q"}), false},  // beyond 32 bits
      {line({"+12", "2", "3", "r", "s", "t", "d", "q"}), true},
      {line({"+-12", "2", "3", "r", "s", "t", "d", "q"}), false},
      {line({"-12", "2", "3", "r", "s", "t", "d", "q"}), true},
      {line({"1", "", "3", "r", "s", "t", "d", "q"}), false},    // empty start
      {line({"1", " 2", "3", "r", "s", "t", "d", "q"}), false},  // blank before start
      {line({"1", "2x", "3", "r", "s", "t", "d", "q"}), false},
      {line({"1", "-2.5e3", "3", "r", "s", "t", "d", "q"}), true},
      {line({"1", "2", "3x", "r", "s", "t", "d", "q"}), true},  // age unreadable: absent
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(YorvBackendRow::parse(text).has_value(), ok) << text;
  // "3x" must not be read as 3: a partly numeric age is treated as unknown.
  EXPECT_FALSE(YorvBackendRow::parse(line({"1", "2", "3x", "r", "s", "t", "d", "q"}))->ageSeconds);
  EXPECT_FALSE(YorvBackendRow::parse(line({"1", "2", "a", "r", "s", "t", "d", "q"}))->ageSeconds);
}

// A row that passes every check in decide: right database, a client backend, active, and 900
// seconds old. The cases below spoil one property at a time, so the outcome can be traced to that
// property.
YorvBackendRow stuck(std::int64_t age = 900) {
  return YorvBackendRow{.pid = 4711,
                        .backendStart = 1700000000.5,
                        .ageSeconds = age,
                        .role = std::string("vesk"),
                        .state = "active",
                        .backendType = "client backend",
                        .database = "vesk",
                        .query = "SELECT 1"};
}

TEST(YorvEndQueryPolicy, DecideTable) {
  // Matches stuck() in process number and start time, with confirm off.
  const YorvEndQueryRequest request{4711, 1700000000.5, false};
  const std::string tenMinutes =
      "That statement is no longer running past 10 minutes, so it was left alone. Reload the Library page.";
  const std::string reused =
      "That statement has already ended; its process number now belongs to another session, which is left alone.";
  // Returns a changed copy of the baseline row, leaving nothing shared between cases.
  auto with = [](auto change) {
    auto r = stuck();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    YorvEndQueryRequest request;
    std::optional<YorvBackendRow> row;
    Decision want;
  };
  // Each outcome carries its text or its row, so the comparison checks the wording as well as the
  // choice. A start time up to about a millisecond off still counts as the same process, and end
  // carries the row as it was read, 0.0009 s shift included. An unknown age is treated like a
  // short one: the statement is left alone. The age limit is inclusive, since 599 seconds is left
  // alone and 600 is ended.
  const Case cases[] = {
      {"pid 0",
       {0, 1700000000.5, true},
       stuck(),
       Decision::refuse("The page named no statement to end. Reload the Library page.")},
      {"start 0",
       {4711, 0, true},
       stuck(),
       Decision::refuse("The page named no statement to end. Reload the Library page.")},
      {"no row", request, std::nullopt, Decision::gone("That statement has already ended.")},
      {"start 0.0009 s off", request, with([](auto& r) { r.backendStart += 0.0009; }),
       Decision::end(with([](auto& r) { r.backendStart += 0.0009; }))},
      {"start 0.002 s off", request, with([](auto& r) { r.backendStart -= 0.002; }), Decision::gone(reused)},
      {"postgres worker", request, with([](auto& r) { r.backendType = "autovacuum worker"; }),
       Decision::refuse("That process is part of PostgreSQL itself (autovacuum worker), not a statement, and is left "
                        "alone.")},
      {"other database", request, with([](auto& r) { r.database = "postgres"; }),
       Decision::refuse("That statement is in another database (postgres), not this library, and is left alone.")},
      {"own check", request, with([](auto& r) { r.pid = 99; }),
       Decision::refuse("That is the app's own check of the database, not a stuck statement.")},
      {"idle", request, with([](auto& r) { r.state = "idle in transaction"; }), Decision::gone(tenMinutes)},
      {"599 s", request, stuck(599), Decision::gone(tenMinutes)},
      {"age unknown", request, with([](auto& r) { r.ageSeconds.reset(); }), Decision::gone(tenMinutes)},
      {"600 s", request, stuck(600), Decision::end(stuck(600))},
      {"confirm changes nothing", {4711, 1700000000.5, true}, stuck(600), Decision::end(stuck(600))},
  };
  // The list {99} holds the app's own process numbers. It is checked against the row's pid, which
  // is why the "own check" case changes the row and not the request.
  for (const auto& c : cases)
    EXPECT_EQ(Policy::decide(c.request, c.row, "vesk", {99}, Policy::defaultAfterSeconds), c.want) << c.name;

  // The exact tolerance: 0.001 s apart is another process.
  YorvEndQueryRequest small{4711, 0.5, false};
  // Small start times are used because doubles near 1700000000 lie about 0.0000002 apart, too
  // coarse to test the edge at 0.001. Near 0.5 the difference comes out at the limit to within
  // rounding.
  auto row = stuck();
  row.backendStart = 0.501;
  EXPECT_EQ(Policy::decide(small, row, "vesk", {}, 600), Decision::gone(reused));
  // The limit in the message is whole minutes rounded down: 3599 seconds gives 59. The row's 900
  // seconds are below this limit, so the statement is left alone.
  EXPECT_EQ(Policy::decide(request, stuck(900), "vesk", {}, 3599).text,
            "That statement is no longer running past 59 minutes, so it was left alone. Reload the Library page.");
}

TEST(YorvEndQueryPolicy, SpanWords) {
  // Two units at most, each rounded down, with 1 min as the smallest answer even for zero or
  // negative input. From one hour on the minutes are shown, and from one day on they are dropped:
  // 183600 seconds is 2 d 3 h.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "1 min"},       {0, "1 min"},
      {59, "1 min"},       {119, "1 min"},
      {120, "2 min"},      {3599, "59 min"},
      {3600, "1 h 0 min"}, {86399, "23 h 59 min"},
      {86400, "1 d 0 h"},  {2 * 86400 + 3 * 3600, "2 d 3 h"},
  };
  for (auto [s, text] : cases) EXPECT_EQ(Policy::spanWords(s), text) << s;
}

TEST(YorvEndQueryPolicy, PreviewText) {
  const std::string restart =
      "If it has not stopped within ten seconds, Ombrel Viraro restarts its database. The window is unavailable for "
      "about a minute while it does, then comes back by itself, and every index is checked again.";
  // 3720 seconds is 62 minutes, shown as 1 h 2 min. Blanks and line breaks around the query are
  // trimmed before it is placed in the sentence.
  auto row = stuck(3720);
  row.query = "  SELECT pg_sleep(9999)\n";
  EXPECT_EQ(Policy::previewText(row),
            "End process 4711, which has been running for 1 h 2 min: SELECT pg_sleep(9999) " + restart);
  // A query of only white space counts as no query, so the colon gives way to a full stop. An
  // unknown age becomes "a long time" instead of a number.
  row.query = " \n ";
  row.ageSeconds.reset();
  EXPECT_EQ(Policy::previewText(row), "End process 4711, which has been running for a long time. " + restart);

  // The query is 209 characters long and is cut at 160 with no mark to show the cut.
  std::string longQuery = "SELECT '" + std::string(200, 'x') + "'";
  row.query = longQuery;
  EXPECT_EQ(Policy::previewText(row),
            "End process 4711, which has been running for a long time: " + longQuery.substr(0, 160) + " " + restart);
  // Characters, not bytes: a multi-byte character is never cut.
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so the 160 kept characters are 320 bytes. A
  // cut at 160 bytes would leave only 80 of them.
  for (int i = 0; i < 170; ++i) accented += "\u00e9";
  row.query = accented;
  std::string first160;
  for (int i = 0; i < 160; ++i) first160 += "\u00e9";
  EXPECT_EQ(Policy::previewText(row),
            "End process 4711, which has been running for a long time: " + first160 + " " + restart);
}

TEST(YorvEndQueryPolicy, ActivityQueryTakesAValidatedInteger) {
  // The number is written straight into the SQL text, so the function takes an integer and returns
  // nothing unless it is positive.
  EXPECT_FALSE(Policy::activityQuery(0));
  EXPECT_FALSE(Policy::activityQuery(-4711));
  auto sql = Policy::activityQuery(4711);
  ASSERT_TRUE(sql);
  const std::string tail = "FROM pg_stat_activity WHERE pid = 4711";
  // Guards the subtraction below: sizes are unsigned, so a shorter string would wrap around to a
  // huge offset and make substr throw.
  ASSERT_GE(sql->size(), tail.size());
  EXPECT_EQ(sql->substr(sql->size() - tail.size()), tail);
  // rfind with position 0 can match only at the start, so this is a prefix test. The first two
  // columns must stay pid and start time, because YorvBackendRow::parse reads fields by position.
  EXPECT_EQ(sql->rfind("SELECT pid, EXTRACT(EPOCH FROM backend_start)::float8,\n", 0), 0u);
}

TEST(YorvEndQuery, Coding) {
  auto req = YorvCoder::decode<YorvEndQueryRequest>(R"({"pid":4711,"backendStart":1700000000.25,"confirm":true})");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (YorvEndQueryRequest{4711, 1700000000.25, true}));
  // confirm has no default: leaving it out refuses the request and is not taken as false.
  EXPECT_FALSE(YorvCoder::decode<YorvEndQueryRequest>(R"({"pid":4711,"backendStart":1})"));
  EXPECT_FALSE(YorvCoder::decode<YorvEndQueryRequest>(R"({"pid":"4711","backendStart":1,"confirm":false})"));
  // A fractional process number is refused, not truncated to 4711, which could name a different
  // process.
  EXPECT_FALSE(YorvCoder::decode<YorvEndQueryRequest>(R"({"pid":4711.5,"backendStart":1,"confirm":false})"));

  YorvEndQuery reply{YorvEndQuery::State::gone,          4711, 1700000000.25, std::nullopt, std::nullopt, std::nullopt,
                     "That statement has already ended."};
  // The absent age, role and query leave no keys in the output.
  EXPECT_EQ(YorvCoder::encode(reply),
            R"({"backendStart":1700000000.25,"pid":4711,"state":"gone","text":"That statement has already ended."})");
  EXPECT_EQ(YorvCoder::decode<YorvEndQuery>(YorvCoder::encode(reply)), reply);
  // Filling the optional fields makes the second round trip cover them, along with another state.
  reply.ageSeconds = 900;
  reply.role = "vesk";
  reply.query = "SELECT 1";
  reply.state = YorvEndQuery::State::blocked;
  EXPECT_EQ(YorvCoder::decode<YorvEndQuery>(YorvCoder::encode(reply)), reply);
  EXPECT_FALSE(YorvCoder::decode<YorvEndQuery>(R"({"state":"stuck","pid":1,"backendStart":1,"text":"t"})"));
}

}  // namespace
