/*
 * Turns scan entries, tallies and folder lists into JSON and reads them back. Entries are sorted
 * and cut by boundedEntries, tallied by ConnectionFacts and written as objects that
 * ConnectionScanEntry::from can read again. ConnectionSnapshot::encode takes the gathered client
 * records and drops detail in stages until the text fits its cap, and previousGeneration gets the
 * number back out of such a text. ConnectionScanRoots does the same round trip for the folder
 * list; both readers go through parseDocument.
 */
#include "ConnectionRecords.hpp"

#include <algorithm>
#include <cmath>

#include "Text.hpp"
#include "YorvJSON.hpp"
#include "connections/MCPSafePath.hpp"

namespace shell {

namespace {

using yorv::Json;
using Scope = ConnectionScanEntry::Scope;

constexpr std::array<Scope, 3> kScopes = {Scope::user, Scope::project, Scope::repo};
// ignored is left out, so it has no reserved place in boundedEntries and no number in the tally.
// The order here is also the order in which boundedEntries hands out its first places.
constexpr std::array<ConnectionEntryKind, 5> kCountedKinds = {
    ConnectionEntryKind::ours, ConnectionEntryKind::staleOurs, ConnectionEntryKind::provenLegacy,
    ConnectionEntryKind::possibleLegacy, ConnectionEntryKind::foreign};

constexpr std::array<const char*, 3> kListKeys = {"user_entries", "project_entries", "repo_entries"};

// Measures the finished text with its header fields, so exactly 262144 bytes still pass. No value
// means too long or not writable as JSON; encode treats both alike.
std::optional<std::string> render(const Json& clients, std::int64_t scanGen, const std::string& scannedAt,
                                  const std::string& helperBuild) {
  Json top = Json::object();
  top["schema"] = 2;
  top["scan_gen"] = scanGen;
  top["scanned_at"] = scannedAt;
  top["helper_build"] = helperBuild;
  top["clients"] = clients;
  auto text = yorv::dumpJson(top);
  if (!text || text->size() > ConnectionSnapshot::cap) return std::nullopt;
  return text;
}

// Keeps little more than which settings file was meant. A path over 4096 bytes is dropped, so one
// long path cannot defeat the cut; profile is then an empty object, without env_source.
Json minimalRecord(const Json& old) {
  Json record = Json::object();
  record["status"] = "unknown";
  record["error_code"] = "cap_reached";
  auto via = old.find("via_symlink");
  record["via_symlink"] = via != old.end() && via->is_boolean() && via->get<bool>();
  Json profile = Json::object();
  if (auto p = old.find("profile"); p != old.end() && p->is_object()) {
    auto path = p->find("config_path");
    if (path != p->end() && path->is_string() && path->get_ref<const std::string&>().size() <= 4096) {
      profile["config_path"] = *path;
      auto source = p->find("env_source");
      profile["env_source"] = source != p->end() && source->is_string() ? *source : Json("default");
    }
  }
  record["profile"] = std::move(profile);
  return record;
}

}  // namespace

std::string_view rawValue(Scope scope) {
  switch (scope) {
    case Scope::user:
      return "user";
    case Scope::project:
      return "project";
    case Scope::repo:
      return "repo";
  }
  return {};
}

std::optional<Json> parseDocument(std::string_view bytes) {
  auto parsed = yorv::parseJson(bytes);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
  return parsed;
}

// Because the name is cut and the texts are repaired, from does not always give back an equal
// entry.
Json ConnectionScanEntry::json() const {
  // Names and folders come from client files, which may escape half of a
  // UTF-16 pair on its own: the record carries such a text repaired.
  Json out = Json::object();
  out["name"] = platform::decodeUTF8Lossy(platform::prefixCharacters(name, 200));
  out["kind"] = std::string(rawValue(kind));
  out["code"] = code;
  out["config_path"] = platform::decodeUTF8Lossy(configPath);
  if (scope == Scope::project) out["project"] = platform::decodeUTF8Lossy(dir.value_or(""));
  if (scope == Scope::repo) out["repo"] = platform::decodeUTF8Lossy(dir.value_or(""));
  return out;
}

// Only name and kind can reject an object; a missing code or config_path becomes an empty string.
// The scope is the caller's word, and the folder is taken from "project" first, then "repo",
// whatever that scope is.
std::optional<ConnectionScanEntry> ConnectionScanEntry::from(const Json& object, Scope scope) {
  if (!object.is_object()) return std::nullopt;
  auto name = object.find("name");
  auto kind = object.find("kind");
  if (name == object.end() || !name->is_string() || kind == object.end() || !kind->is_string()) return std::nullopt;
  auto parsedKind = connectionEntryKind(kind->get_ref<const std::string&>());
  if (!parsedKind) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ConnectionScanEntry entry;
  entry.name = name->get<std::string>();
  entry.kind = *parsedKind;
  entry.code = text("code").value_or("");
  entry.configPath = text("config_path").value_or("");
  entry.dir = text("project");
  if (!entry.dir) entry.dir = text("repo");
  entry.scope = scope;
  return entry;
}

// For a list that is too long, the first pass takes the first entry of each counted kind and the
// second fills up in sorted order, so the kept list itself may be out of order. With cap 4 and the
// entries ours a, b, c and foreign d, e it keeps a, d, b, c. An ignored entry can only come in by
// the second pass.
BoundedEntries boundedEntries(std::vector<ConnectionScanEntry> entries, std::size_t cap) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    const std::string& da = a.dir ? *a.dir : std::string();
    const std::string& db = b.dir ? *b.dir : std::string();
    if (da != db) return da < db;
    return a.name < b.name;
  });
  if (entries.size() <= cap) return {std::move(entries), false};
  BoundedEntries out{{}, true};
  std::vector<bool> taken(entries.size(), false);
  for (auto kind : kCountedKinds) {
    if (out.kept.size() >= cap) break;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].kind == kind) {
        out.kept.push_back(entries[i]);
        taken[i] = true;
        break;
      }
  }
  for (std::size_t i = 0; i < entries.size() && out.kept.size() < cap; ++i)
    if (!taken[i]) out.kept.push_back(entries[i]);
  return out;
}

// Adds to the counts already there, so counting the same list twice doubles them.
void ConnectionFacts::count(const std::vector<ConnectionScanEntry>& entries) {
  for (const auto& e : entries)
    if (e.kind != ConnectionEntryKind::ignored) ++counts[e.scope][e.kind];
}

Json ConnectionFacts::json() const {
  Json kinds = Json::object();
  for (auto scope : kScopes) {
    Json perKind = Json::object();
    auto found = counts.find(scope);
    for (auto kind : kCountedKinds) {
      std::int64_t n = 0;
      if (found != counts.end())
        if (auto it = found->second.find(kind); it != found->second.end()) n = it->second;
      perKind[std::string(rawValue(kind))] = n;
    }
    kinds[std::string(rawValue(scope))] = std::move(perKind);
  }
  Json out = Json::object();
  out["complete"] = complete;
  out["repo_complete"] = repoComplete;
  out["kinds"] = std::move(kinds);
  return out;
}

// Each stage renders the whole file again and returns the first text that fits, so later, harsher
// cuts are made only when needed. The cuts work on a copy; the caller's clients stay as they are.
std::optional<std::string> ConnectionSnapshot::encode(const Json& clients, std::int64_t scanGen,
                                                      const std::string& scannedAt, const std::string& helperBuild) {
  if (!clients.is_object()) return std::nullopt;
  if (auto text = render(clients, scanGen, scannedAt, helperBuild)) return text;

  Json shrunk = clients;
  for (std::size_t limit : {std::size_t{10}, std::size_t{0}}) {
    for (auto& [name, record] : shrunk.items()) {
      if (!record.is_object()) continue;
      for (const char* key : kListKeys) {
        auto list = record.find(key);
        if (list == record.end() || !list->is_array() || list->size() <= limit) continue;
        // A list holding anything but objects is left whole and does not mark its record as
        // truncated.
        if (!std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); })) continue;
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(limit), list->end());
        record["truncated"] = true;
      }
    }
    if (auto text = render(shrunk, scanGen, scannedAt, helperBuild)) return text;
  }

  // Sizes are taken once, after the lists were emptied, so the order reflects what still takes up
  // room. A record that gives no text counts as 0 and comes last.
  std::vector<std::pair<std::size_t, std::string>> bySize;
  for (auto& [name, record] : shrunk.items()) {
    auto text = yorv::dumpJson(record);
    bySize.emplace_back(text ? text->size() : 0, name);
  }
  std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [size, name] : bySize) {
    Json& record = shrunk[name];
    if (!record.is_object()) continue;
    record = minimalRecord(record);
    if (auto text = render(shrunk, scanGen, scannedAt, helperBuild)) return text;
  }
  return render(shrunk, scanGen, scannedAt, helperBuild);
}

std::int64_t ConnectionSnapshot::previousGeneration(const std::optional<std::string>& bytes) {
  if (!bytes) return 0;
  auto parsed = parseDocument(*bytes);
  if (!parsed || !parsed->is_object()) return 0;
  auto gen = parsed->find("scan_gen");
  if (gen == parsed->end() || !gen->is_number()) return 0;
  // Beyond 2^53 a generation is no longer exact; start again from 0.
  constexpr double most = 9007199254740992.0;
  // Each number type is compared in its own range before it is converted. 2^53 itself is kept,
  // 2^53 + 1 gives 0, a negative number gives 0, and 7.9 gives 7.
  if (gen->is_number_unsigned()) {
    auto u = gen->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(most) ? 0 : static_cast<std::int64_t>(u);
  }
  if (gen->is_number_integer()) {
    auto s = gen->get<std::int64_t>();
    return s < 0 || s > static_cast<std::int64_t>(most) ? 0 : s;
  }
  double d = gen->get<double>();
  if (!std::isfinite(d) || d < 0 || d > most) return 0;
  return static_cast<std::int64_t>(d);
}

// Normalizing must come before sorting, and sorting before unique, which only drops equal
// neighbours; otherwise two spellings of one folder could both stay.
std::optional<std::string> ConnectionScanRoots::encode(const std::vector<std::string>& roots) {
  std::vector<std::string> normalized;
  for (const auto& r : roots) normalized.push_back(MCPSafePath::normalize(r));
  std::sort(normalized.begin(), normalized.end());
  normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
  Json top = Json::object();
  top["schema"] = 1;
  top["roots"] = normalized;
  return yorv::dumpJson(top);
}

std::optional<std::vector<std::string>> ConnectionScanRoots::parse(std::string_view bytes) {
  auto parsed = parseDocument(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto schema = parsed->find("schema");
  // Compared as a double, so 1 and 1.0 both pass.
  if (schema == parsed->end() || !schema->is_number() || schema->get<double>() != 1.0) return std::nullopt;
  auto roots = parsed->find("roots");
  if (roots == parsed->end() || !roots->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // A root that is not a string voids the whole file, while a relative one is only dropped: "/a"
  // and "b" give "/a", but "/a" and 5 give no value.
  for (const auto& r : *roots) {
    if (!r.is_string()) return std::nullopt;
    if (r.get_ref<const std::string&>().starts_with("/")) out.push_back(r.get<std::string>());
  }
  return out;
}

}  // namespace shell
