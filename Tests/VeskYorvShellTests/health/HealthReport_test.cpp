/*
 * Covers how the text of a health response becomes a HealthReading: a report with sorted lanes and
 * a headline, or an unavailable reading with a single sentence. Parsing settles first whether the
 * body is a report at all, then drops excluded and unavailable checks, builds a lane from each one
 * left, and sorts them. The attention, notes and clear lists are derived from those lanes. Two
 * helpers are tested on their own: the one that finds a command in a reason and the one that turns
 * a page address into the health address.
 */
#include "health/HealthReport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shell;

namespace {

// Joins raw JSON text without escaping, so callers pass valid JSON. An empty rollup leaves the key
// out altogether, which is a different case from an empty rollup object.
std::string body(const std::string& checks, const std::string& rollup = "") {
  std::string data = "\"checks\": " + checks;
  if (!rollup.empty()) data += ", \"rollup\": " + rollup;
  return "{\"success\": true, \"data\": {" + data + "}}";
}

// Keeps the order of the lanes, so comparing the result checks sorting as well as membership.
std::vector<std::string> keys(const std::vector<HealthLane>& lanes) {
  std::vector<std::string> out;
  for (const auto& lane : lanes) out.push_back(lane.key);
  return out;
}

}  // namespace

// The sentence depends on how far the body gets. Text that is not a JSON object cannot be read; an
// object whose success is not exactly true is refused, even with valid checks inside; a successful
// one without a checks object cannot be read either; and one with no lane left after exclusions
// and unavailable checks listed none.
TEST(HealthReportTest, BodiesThatAreNoReportGiveTheirSentence) {
  struct Row {
    std::string body;
    std::string sentence;
  };
  const Row rows[] = {
      {"not json", "The health report could not be read."},
      {"[1, 2]", "The health report could not be read."},
      {"", "The health report could not be read."},
      {"{}", "The health check was refused."},
      {R"({"success": false, "data": {"checks": {"db": {"status": "green"}}}})", "The health check was refused."},
      {R"({"success": 1, "data": {"checks": {"db": {"status": "green"}}}})", "The health check was refused."},
      {R"({"success": "true"})", "The health check was refused."},
      {R"({"error": "wrong or missing token"})", "The health check was refused."},
      {R"({"success": true})", "The health report could not be read."},
      {R"({"success": true, "data": {}})", "The health report could not be read."},
      {R"({"success": true, "data": []})", "The health report could not be read."},
      {R"({"success": true, "data": {"checks": []}})", "The health report could not be read."},
      {body("{}"), "The health report listed no checks."},
      {body(R"({"db": {"status": "red"}})", R"({"excluded": [{"lane": "db"}]})"),
       "The health report listed no checks."},
      {body(R"({"db": {"status": "red", "availability": "unavailable"}})"), "The health report listed no checks."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const HealthReading reading = HealthReport::parse(row.body);
    // Compares the whole reading, so a stray lane or a different kind fails too, not just a wrong
    // sentence.
    EXPECT_EQ(reading, HealthReading::unavailable(row.sentence));
    EXPECT_TRUE(reading.problems().empty());
    EXPECT_TRUE(reading.attention().empty());
    EXPECT_FALSE(reading.hasRed());
    EXPECT_FALSE(reading.hasUnmeasured());
  }
}

// Three checks share one body: disk has usable values that need tidying, weird has values of the
// wrong type or range, and blank has a reason made of white space only.
TEST(HealthReportTest, ALaneTakesItsFieldsByTheRules) {
  const auto reading = HealthReport::parse(body(R"({
    "disk": {"status": "yellow", "label": "  Disk space \n", "free_pct": 12.34, "code": "disk_low",
             "reason": "  Only  a little\nspace left:\t` vesk df ` and `second` ", "fault_count": 3.9},
    "weird": {"status": "RED", "label": 7, "reason": 5, "free_pct": -1, "code": 9, "fault_count": true},
    "blank": {"status": "green", "reason": " \n\t ", "free_pct": 50, "fault_count": -4}
  })"));
  ASSERT_EQ(reading.kind, HealthReading::Kind::report);
  ASSERT_EQ(reading.lanes.size(), 3u);

  // Fields not set on an expected lane keep their defaults, so the comparison also proves that
  // nothing was filled in for them.
  HealthLane disk;
  disk.key = "disk";
  disk.status = HealthStatus::yellow;
  disk.label = "Disk space";
  // Each run of white space becomes one space and the ends are trimmed, but the blanks just inside
  // the backticks stay. Only the command taken from the span is trimmed, to "vesk df".
  disk.reason = "Only a little space left: ` vesk df ` and `second`";
  disk.badge = "12.3% free";
  disk.command = "vesk df";
  disk.code = "disk_low";
  // 3.9 is cut to 3. The true and -4 of the other two checks leave their counts at the default.
  disk.faultCount = 3;
  HealthLane weird;
  weird.key = "weird";
  weird.status = HealthStatus::unknown;  // status words are exact
  weird.label = "A background check needs a look";
  // Being green, this lane gets no badge although its free_pct of 50 is usable.
  HealthLane blank;
  blank.key = "blank";
  blank.status = HealthStatus::green;
  blank.label = "A background check needs a look";
  blank.reason = "";  // only white space: empty, not absent
  EXPECT_EQ(reading.lanes, (std::vector<HealthLane>{weird, disk, blank}));
  EXPECT_EQ(reading.text, "Needs a look");
}

TEST(HealthReportTest, TheFreeSpaceBadgeShowsOnlyBesideAProblemWithAUsableNumber) {
  struct Row {
    const char* status;
    const char* freePct;
    std::optional<std::string> badge;
  };
  // The number is rounded to one decimal, so 12.34 shows as 12.3 and 99.96 as 100.0. Negative zero
  // is not below zero and loses its sign, while -1 gives no badge. A number in quotes or a boolean
  // is not converted.
  const Row rows[] = {
      {"yellow", "12.34", "12.3% free"}, {"green", "12.34", std::nullopt}, {"red", "-1", std::nullopt},
      {"red", "0", "0.0% free"},         {"red", "-0.0", "0.0% free"},     {"unknown", "99.96", "100.0% free"},
      {"red", "\"12\"", std::nullopt},   {"red", "true", std::nullopt},    {"red", "1e400", std::nullopt},
      {"red", "7", "7.0% free"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.status) + " " + row.freePct);
    const auto reading = HealthReport::parse(
        body(std::string(R"({"disk": {"status": ")") + row.status + R"(", "free_pct": )" + row.freePct + "}}"));
    if (std::string(row.freePct) == "1e400") {
      // Not a number JSON can hold: the body is no report at all.
      EXPECT_EQ(reading.kind, HealthReading::Kind::unavailable);
      continue;
    }
    ASSERT_EQ(reading.lanes.size(), 1u);
    EXPECT_EQ(reading.lanes[0].badge, row.badge);
  }
}

// Statuses rank red, unknown, yellow, green. r2 and z tie on both status and label "b", so their
// keys decide. The bare 42 still becomes a lane, so a malformed check stays visible.
TEST(HealthReportTest, LanesSortByStatusThenLabelThenKey) {
  const auto reading = HealthReport::parse(body(R"({
    "g": {"status": "green", "label": "a"},
    "y": {"status": "yellow", "label": "a"},
    "u": {"status": "unknown", "label": "a"},
    "r2": {"status": "red", "label": "b"},
    "r1": {"status": "red", "label": "a"},
    "z": {"status": "red", "label": "b"},
    "n": 42
  })"));
  // The placeholder is unknown, and its "A background…" sorts before "a" by
  // character value.
  EXPECT_EQ(keys(reading.lanes), (std::vector<std::string>{"r1", "r2", "z", "n", "u", "y", "g"}));
  EXPECT_EQ(reading.text, "Needs a look");
}

TEST(HealthReportTest, TheHeadlineComesFromTheRollupWhenItSaysSomething) {
  struct Row {
    std::string checks, rollup, headline;
  };
  // Any non-empty text wins, even a single space, because the headline is not trimmed. An absent,
  // empty or non-text headline, or a rollup that is no object, falls back to a sentence drawn from
  // the lanes: "All good" when they are green, otherwise "Needs a look".
  const Row rows[] = {
      {R"({"db": {"status": "green"}})", "", "All good"},
      {R"({"db": {"status": "green"}})", R"({"headline": " "})", " "},
      {R"({"db": {"status": "green"}})", R"({"headline": ""})", "All good"},
      {R"({"db": {"status": "green"}})", R"({"headline": 5})", "All good"},
      {R"({"db": {"status": "yellow"}})", R"({})", "Needs a look"},
      {R"({"db": {"status": "red"}})", R"({"headline": "Database down"})", "Database down"},
      {R"({"db": {"status": "green"}})", R"("Bad rollup")", "All good"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rollup);
    EXPECT_EQ(HealthReport::parse(body(row.checks, row.rollup)).text, row.headline);
  }
}

TEST(HealthReportTest, ExclusionNeedsAnArrayOfObjectsWithTextLanes) {
  const std::string checks = R"({"a": {"status": "red"}, "b": {"status": "red"}})";
  // Objects without a text lane are skipped and the rest of the list still counts, so a is
  // excluded here.
  EXPECT_EQ(keys(HealthReport::parse(body(checks, R"({"excluded": [{"lane": "a"}, {"lane": 3}, {}]})")).lanes),
            (std::vector<std::string>{"b"}));
  // One element that is no object spoils the whole list.
  EXPECT_EQ(keys(HealthReport::parse(body(checks, R"({"excluded": [{"lane": "a"}, "b"]})")).lanes),
            (std::vector<std::string>{"a", "b"}));
  // A single object in place of the array excludes nothing, even with a valid lane inside.
  EXPECT_EQ(keys(HealthReport::parse(body(checks, R"({"excluded": {"lane": "a"}})")).lanes),
            (std::vector<std::string>{"a", "b"}));
  // An exclusion list outside the rollup counts for nothing.
  EXPECT_EQ(
      keys(HealthReport::parse(R"({"success": true, "data": {"checks": )" + checks +
                               R"(, "excluded": [{"lane": "a"}]}})")
               .lanes),
      (std::vector<std::string>{"a", "b"}));
}

// For ordinary lanes, red and unknown need attention and yellow is a note. The agent connections
// go by fault_count instead: when not green, 2 faults put them under attention and 0 under notes.
// When green they are clear even with a count of 5. They set neither hasRed nor hasUnmeasured.
TEST(HealthReportTest, TheDerivedListsTreatTheAgentConnectionsApart) {
  struct Row {
    std::string checks;
    std::vector<std::string> attention, notes, clear;
    bool hasRed, hasUnmeasured;
  };
  const Row rows[] = {
      {R"({"agent_connections": {"status": "red", "fault_count": 2}})", {"agent_connections"}, {}, {}, false, false},
      {R"({"agent_connections": {"status": "red", "fault_count": 0}})", {}, {"agent_connections"}, {}, false, false},
      {R"({"agent_connections": {"status": "unknown", "fault_count": 0}})", {}, {"agent_connections"}, {}, false,
       false},
      {R"({"agent_connections": {"status": "green", "fault_count": 5}})", {}, {}, {"agent_connections"}, false, false},
      {R"({"odd": 1})", {"odd"}, {}, {}, false, true},
      {R"({"db": {"status": "red"}, "disk": {"status": "yellow"}, "ok": {"status": "green"}})",
       {"db"},
       {"disk"},
       {"ok"},
       true,
       false},
      {R"({"q": {"status": "purple"}})", {"q"}, {}, {}, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    const auto reading = HealthReport::parse(body(row.checks));
    ASSERT_EQ(reading.kind, HealthReading::Kind::report);
    EXPECT_EQ(keys(reading.attention()), row.attention);
    EXPECT_EQ(keys(reading.notes()), row.notes);
    EXPECT_EQ(keys(reading.clear()), row.clear);
    // Problems are the attention and notes lanes together, so a clear lane must not be counted
    // among them.
    EXPECT_EQ(reading.problems().size(), row.attention.size() + row.notes.size());
    EXPECT_EQ(reading.hasRed(), row.hasRed);
    EXPECT_EQ(reading.hasUnmeasured(), row.hasUnmeasured);
  }
  const auto agents = HealthReport::parse(body(R"({"agent_connections": {"status": "red", "fault_count": 2}})"));
  // A red status of this check is lowered to yellow in the lane itself, so code that reads the
  // status directly sees yellow too.
  EXPECT_EQ(agents.lanes[0].status, HealthStatus::yellow);
  EXPECT_TRUE(HealthReading::checking().attention().empty());
}

TEST(HealthReportTest, FirstCommandTakesOnlyTheFirstBacktickedSpan) {
  struct Row {
    const char* reason;
    std::optional<std::string> command;
  };
  // A blank first span ends the search: "later" is not taken in its place. An opening backtick
  // without a closing one gives nothing. Trimming covers spaces, tabs and wider blanks such as
  // U+00A0 and U+3000, but line breaks stay part of the command.
  const Row rows[] = {
      {"run ` vesk repair\t` now", "vesk repair"},
      {"run `a` or `b`", "a"},
      {"one ` backtick", std::nullopt},
      {"no backticks", std::nullopt},
      {"blank ` \t ` then `later`", std::nullopt},
      {"`\nx\n`", "\nx\n"},  // line breaks are not blanks
      {"``", std::nullopt},
      {"`\u00a0pg_ctl\u3000`", "pg_ctl"},
  };
  for (const auto& row : rows) EXPECT_EQ(HealthReport::firstCommand(row.reason), row.command) << row.reason;
}

TEST(HealthReportTest, TheHealthAddressNeedsPlainHttpOnALoopbackHostAsWritten) {
  struct Row {
    const char* base;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8123/sessions/4?q=x#top", "http://127.0.0.1:8123/api/v1/health"},
      {"http://127.0.0.1/", "http://127.0.0.1/api/v1/health"},
      {"http://localhost:9/a", "http://localhost:9/api/v1/health"},
      {"http://[::1]:4000/", "http://[::1]:4000/api/v1/health"},
      {"https://127.0.0.1:8123/", std::nullopt},
      {"HTTP://127.0.0.1:8123/", std::nullopt},
      {"http://LOCALHOST:8123/", std::nullopt},
      {"http://127.0.0.2:8123/", std::nullopt},
      {"http://127.1:8123/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"http://127.0.0.1.nip.io/", std::nullopt},
      {"http://user@127.0.0.1:8123/", "http://127.0.0.1:8123/api/v1/health"},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(HealthReport::url(row.base), row.url) << row.base;
}
