/*
 * Pins the stored forms of the connection scan: entries as JSON, bounded lists, counts per scope
 * and kind, the size-capped snapshot, and the small records read back from earlier runs. Entries
 * become JSON objects, those objects fill the client records, and the encoder turns the records
 * into the snapshot text. Many results are compared as whole strings, so key order, spelling and
 * default values are part of what is checked. The reading side is tested with damaged input, which
 * has to give nothing or a plain default.
 */
#include <gtest/gtest.h>

#include "YorvJSON.hpp"
#include "connections/ConnectionIntentRecord.hpp"
#include "integrations/scan/ConnectionRecords.hpp"

using shell::ConnectionEntryKind;
using shell::ConnectionFacts;
using shell::ConnectionScanEntry;
using shell::ConnectionScanRoots;
using shell::ConnectionSnapshot;
using yorv::Json;
using Scope = ConnectionScanEntry::Scope;

namespace {

// Builds an entry with a fixed config path. The code is "c" except for ignored entries, which get
// an empty one, so the expected strings below differ in that field.
ConnectionScanEntry entry(std::string name, ConnectionEntryKind kind, Scope scope = Scope::user,
                          std::optional<std::string> dir = std::nullopt) {
  return {std::move(name), kind, kind == ConnectionEntryKind::ignored ? "" : "c", scope, "/h/.claude.json",
          std::move(dir)};
}

TEST(ConnectionRecordsTest, EntryObjectsAndTheirReadBack) {
  auto user = entry(std::string(300, 'n'), ConnectionEntryKind::ours);
  auto json = user.json();
  // A name of 300 characters is cut to 200 when written; the entry itself keeps the full name.
  EXPECT_EQ(json["name"].get<std::string>().size(), 200u);
  // A user-scope entry belongs to no folder, so neither folder key is written.
  EXPECT_FALSE(json.contains("project"));
  EXPECT_FALSE(json.contains("repo"));
  // 200 characters, not bytes: a name of flags and accents is cut between characters.
  std::string wide;
  // Each round adds 3 bytes that show as one character. The 210 characters take 630 bytes and the
  // 200 kept take 600. Counting code points instead would keep 100 accented letters, 300 bytes.
  for (int i = 0; i < 210; ++i) wide += "e\xCC\x81";  // e + combining acute
  EXPECT_EQ(entry(wide, ConnectionEntryKind::foreign).json()["name"].get<std::string>().size(), 600u);

  // A project entry without a folder still writes its "project" key, as an empty string, unlike
  // the user entry above that has no such key.
  auto project = entry("p", ConnectionEntryKind::ignored, Scope::project);
  EXPECT_EQ(yorv::dumpJson(project.json()),
            R"({"code":"","config_path":"/h/.claude.json","kind":"ignored","name":"p","project":""})");
  auto repo = entry("r", ConnectionEntryKind::provenLegacy, Scope::repo, "/w/app");
  EXPECT_EQ(*yorv::dumpJson(repo.json()),
            R"({"code":"c","config_path":"/h/.claude.json","kind":"proven-legacy","name":"r","repo":"/w/app"})");
  // The scope is handed in by the caller on reading, so a round trip needs the same scope that was
  // used for writing.
  EXPECT_EQ(ConnectionScanEntry::from(repo.json(), Scope::repo), repo);
  // Name and kind are strict: an unknown kind or a name that is not a string refuses the whole
  // entry.
  EXPECT_FALSE(ConnectionScanEntry::from(Json::parse(R"({"name":"x","kind":"mine"})"), Scope::user));
  EXPECT_FALSE(ConnectionScanEntry::from(Json::parse(R"({"name":1,"kind":"ours"})"), Scope::user));
  // The other fields are lenient. A code of the wrong type becomes empty and a missing config path
  // is accepted. The folder is taken from "repo" even though the caller says user scope, and the
  // caller's scope stands.
  auto lenient = ConnectionScanEntry::from(Json::parse(R"({"name":"x","kind":"ours","code":5,"repo":"/r"})"),
                                           Scope::user);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->code, "");
  EXPECT_EQ(lenient->dir, "/r");
  EXPECT_EQ(lenient->scope, Scope::user);
}

TEST(ConnectionRecordsTest, BoundingKeepsEveryKindPresent) {
  std::vector<ConnectionScanEntry> many;
  // Counting from 1000 keeps each number at four digits, so sorting by text gives the same order
  // as sorting by number.
  for (int i = 0; i < 120; ++i) many.push_back(entry("ours-" + std::to_string(1000 + i), ConnectionEntryKind::ours));
  many.push_back(entry("zzz", ConnectionEntryKind::foreign));
  // The foreign entry is the last of 121, so a plain cut at 50 would lose it and hide that kind.
  // Instead the first places go to one entry of each kind, and the rest are filled from what
  // remains: 1 foreign and 49 ours, which ends at ours-1048.
  auto bounded = shell::boundedEntries(many, 50);
  EXPECT_TRUE(bounded.truncated);
  ASSERT_EQ(bounded.kept.size(), 50u);
  EXPECT_EQ(bounded.kept[0].name, "ours-1000");
  EXPECT_EQ(bounded.kept[1].name, "zzz");
  EXPECT_EQ(bounded.kept[2].name, "ours-1001");
  EXPECT_EQ(bounded.kept[49].name, "ours-1048");

  // Under the limit nothing is dealt out by kind; the list is just sorted. Kind comes first, which
  // puts the foreign "b" last, then user scope before project, then the folder, so "/a" comes
  // before "/z".
  std::vector<ConnectionScanEntry> few = {entry("b", ConnectionEntryKind::foreign),
                                          entry("a", ConnectionEntryKind::ours, Scope::project, "/z"),
                                          entry("c", ConnectionEntryKind::ours, Scope::project, "/a"),
                                          entry("d", ConnectionEntryKind::ours)};
  auto sorted = shell::boundedEntries(few, 50);
  EXPECT_FALSE(sorted.truncated);
  std::vector<std::string> names;
  for (const auto& e : sorted.kept) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST(ConnectionRecordsTest, FactsListEveryScopeAndKind) {
  // Fresh facts already hold a zero for each scope and kind listed, so a reader finds the keys
  // without a count having been made. Ignored entries have no key of their own.
  ConnectionFacts facts;
  EXPECT_EQ(yorv::dumpJson(facts.json()),
            R"({"complete":true,"kinds":{"project":{"foreign":0,"ours":0,"possible-legacy":0,"proven-legacy":0,)"
            R"("stale-ours":0},"repo":{"foreign":0,"ours":0,"possible-legacy":0,"proven-legacy":0,"stale-ours":0},)"
            R"("user":{"foreign":0,"ours":0,"possible-legacy":0,"proven-legacy":0,"stale-ours":0}},)"
            R"("repo_complete":true})");
  facts.count({entry("a", ConnectionEntryKind::ours), entry("b", ConnectionEntryKind::ignored),
               entry("c", ConnectionEntryKind::staleOurs, Scope::repo, "/r")});
  // This flag is separate from "complete": repo folders can be unfinished while the rest was read
  // in full.
  facts.repoComplete = false;
  auto json = facts.json();
  EXPECT_EQ(json["kinds"]["user"]["ours"], 1);
  EXPECT_EQ(json["kinds"]["repo"]["stale-ours"], 1);
  EXPECT_EQ(json["repo_complete"], false);
}

// Makes a client record whose size grows with the number of entries. The names stay under the
// 200-character cut, so the index at their end survives and they remain distinct. The same list
// serves both scopes, so a record holds twice the given number of entries.
Json clientRecord(int entries, const std::string& name) {
  Json list = Json::array();
  for (int i = 0; i < entries; ++i)
    list.push_back(entry(name + std::string(180, 'x') + std::to_string(i), ConnectionEntryKind::foreign).json());
  return Json{{"status", "ok"},
              {"via_symlink", true},
              {"conflicts_our_name", false},
              {"profile", {{"config_path", "/h/" + name}, {"env_source", "env_override"}}},
              {"user_entries", list},
              {"project_entries", list},
              {"repo_entries", Json::array()}};
}

TEST(ConnectionRecordsTest, TheSnapshotIsGoldenAndShrinksUnderItsCap) {
  Json small = Json{{"codex", Json{{"status", "unknown"}, {"error_code", "not_checked"}, {"via_symlink", false},
                                   {"profile", {{"config_path", "/h/.codex/config.toml"}, {"env_source", "default"}}}}}};
  // The generation, time and build are passed in, which lets the whole text be compared. A client
  // without entry lists gets none added.
  EXPECT_EQ(*ConnectionSnapshot::encode(small, 7, "2026-12-15T01:00:00Z", "41"),
            R"({"clients":{"codex":{"error_code":"not_checked","profile":{"config_path":"/h/.codex/config.toml",)"
            R"("env_source":"default"},"status":"unknown","via_symlink":false}},"helper_build":"41","scan_gen":7,)"
            R"("scanned_at":"2026-12-15T01:00:00Z","schema":2})");

  // About 300 KiB: lists go to 10 first.
  Json big = Json{{"claude-code", clientRecord(600, "c")}, {"codex", clientRecord(10, "x")}};
  // Makes sure the input really is over the cap of 262144 bytes; otherwise the shrinking below
  // would not be tested.
  ASSERT_GT(yorv::dumpJson(big)->size(), 262144u);
  auto shrunk = ConnectionSnapshot::encode(big, 1, "t", "b");
  ASSERT_TRUE(shrunk);
  EXPECT_LE(shrunk->size(), 262144u);
  auto parsed = Json::parse(*shrunk);
  EXPECT_EQ(parsed["clients"]["claude-code"]["user_entries"].size(), 10u);
  EXPECT_EQ(parsed["clients"]["claude-code"]["truncated"], true);
  // Its lists held exactly 10 entries, so nothing was cut and it carries no mark.
  EXPECT_FALSE(parsed["clients"]["codex"].contains("truncated"));

  // Profiles too large even without entries: whole records go, largest first.
  Json huge = Json{{"a", {{"status", "ok"}, {"profile", {{"config_path", std::string(200000, 'p')}}}}},
                   {"b", {{"status", "ok"}, {"via_symlink", true}, {"profile", {{"config_path", std::string(100000, 'q')}}}}},
                   {"c", {{"status", "ok"}, {"profile", {{"config_path", "/small"}, {"env_source", "env_override"}}}}}};
  // Together "a" and "b" need about 300000 bytes. Replacing "a" leaves about 100000, which fits,
  // so "b" and "c" stay as they were.
  auto minimal = ConnectionSnapshot::encode(huge, 1, "t", "b");
  ASSERT_TRUE(minimal);
  auto out = Json::parse(*minimal);
  EXPECT_EQ(out["clients"]["a"], Json::parse(R"({"error_code":"cap_reached","profile":{},"status":"unknown","via_symlink":false})"));
  EXPECT_EQ(out["clients"]["b"]["status"], "ok");  // it fit once the largest was gone
  EXPECT_EQ(out["clients"]["c"]["profile"]["env_source"], "env_override");

  // Each of these records is over the cap by itself, so replacing the larger one is not enough and
  // both are reduced.
  Json both = Json{{"a", {{"status", "ok"}, {"via_symlink", true}, {"profile", {{"config_path", std::string(280000, 'p')}}}}},
                   {"b", {{"status", "ok"}, {"profile", {{"config_path", std::string(4000, 'q')}}}, {"x", std::string(270000, 'y')}}}};
  auto twice = Json::parse(*ConnectionSnapshot::encode(both, 1, "t", "b"));
  EXPECT_EQ(twice["clients"]["a"]["via_symlink"], true);
  EXPECT_EQ(twice["clients"]["a"]["profile"], Json::object());  // over 4,096 bytes
  // This profile is just over 4000 bytes and so is kept, with the missing env_source filled in.
  // The large "x" field is dropped with the rest of the record.
  EXPECT_EQ(twice["clients"]["b"]["profile"], Json::parse(R"({"config_path":")" + std::string(4000, 'q') +
                                                          R"(","env_source":"default"})"));
  // This client is a bare string, not a record. At 300000 bytes it is over the cap, and the
  // encoder gives nothing instead of a snapshot that is too large.
  EXPECT_FALSE(ConnectionSnapshot::encode(Json{{"a", std::string(300000, 'z')}}, 1, "t", "b"));
}

TEST(ConnectionRecordsTest, PreviousGenerationsReadSafely) {
  struct Row {
    std::optional<std::string> bytes;
    std::int64_t generation;
  };
  // Zero stands for no usable earlier generation. A fraction is cut, so 12.9 gives 12, while
  // negative numbers, booleans and text are not converted. The largest value accepted here is 2 to
  // the power 53; one more already gives 0.
  const std::vector<Row> rows = {
      {std::nullopt, 0},           {R"({"scan_gen":41})", 41},      {R"({"scan_gen":true})", 0},
      {R"({"scan_gen":"7"})", 0},  {R"({"scan_gen":-3})", 0},        {R"({"scan_gen":12.9})", 12},
      {R"({"scan_gen":1e300})", 0}, {R"({"scan_gen":9007199254740993})", 0},
      {R"({"scan_gen":9007199254740992})", 9007199254740992},        {"[1]", 0},
      {"41", 0},                   {"not json", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes.value_or("(none)"));
    EXPECT_EQ(ConnectionSnapshot::previousGeneration(row.bytes), row.generation);
  }
}

TEST(ConnectionRecordsTest, ScanRootsParseOnlyTheirOwnShape) {
  // The relative "b" is dropped without spoiling the list, and duplicates are kept, so a caller
  // can't rely on unique roots.
  EXPECT_EQ(ConnectionScanRoots::parse(R"({"schema":1,"roots":["/a","b","/a"]})"),
            (std::vector<std::string>{"/a", "/a"}));
  // A schema written as 1.0 counts as 1. An empty list is a valid answer and differs from a failed
  // parse.
  EXPECT_EQ(ConnectionScanRoots::parse(R"({"schema":1.0,"roots":[]})"), std::vector<std::string>{});
  // One root that is not a string refuses the whole list, unlike a relative path. A schema of true
  // is not taken for 1.
  for (const char* bad : {R"({"schema":2,"roots":["/a"]})", R"({"schema":1,"roots":["/a",3]})", R"({"schema":1})",
                          R"({"schema":true,"roots":[]})", R"(["/a"])", "1"})
    EXPECT_FALSE(ConnectionScanRoots::parse(bad)) << bad;
}

TEST(ConnectionRecordsTest, IntentMergesReplaceOnlyThisMachinesChoice) {
  using shell::ConnectionIntentRecord;
  auto first = ConnectionIntentRecord::merge(std::nullopt, "K1", "codex", "/h/.codex/config.toml", "not_now",
                                             "2026-12-15T01:00:00Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            R"({"entries":[{"client":"codex","config_path":"/h/.codex/config.toml","intent":"not_now",)"
            R"("machine_key":"K1","updated_at":"2026-12-15T01:00:00Z"}],"schema":1})");
  // A different machine key adds an entry beside the first, even for the same client and path.
  auto other = ConnectionIntentRecord::merge(first, "K2", "codex", "/h/.codex/config.toml", "enabled", "t2");
  auto claude = ConnectionIntentRecord::merge(other, "K1", "claude-code", "/h/.claude.json", "not_now", "t3");
  // Three entries exist by now. This one matches K1's earlier codex choice and takes its place, so
  // the count stays at 3.
  auto replaced = ConnectionIntentRecord::merge(claude, "K1", "codex", "/h/.codex/config.toml", "enabled", "t4");
  auto entries = Json::parse(*replaced)["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["client"], "claude-code");
  // K2 stands before K1 here, so the order among codex entries is not by machine key.
  EXPECT_EQ(entries[1]["machine_key"], "K2");
  EXPECT_EQ(entries[2]["machine_key"], "K1");
  EXPECT_EQ(entries[2]["intent"], "enabled");
  // A damaged file is replaced.
  auto fresh = ConnectionIntentRecord::merge(std::string("{\"entries\":5}"), "K", "codex", "/c", "not_now", "t");
  EXPECT_EQ(Json::parse(*fresh)["entries"].size(), 1u);
  // The trailing newline, as left when a file is read whole, is trimmed from the key.
  EXPECT_EQ(ConnectionIntentRecord::machineKey(std::string("0f8fad5b-d9cb-469f-a165-70867728950e\n")),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(ConnectionIntentRecord::machineKey(std::string("not a key")));
}

}  // namespace
