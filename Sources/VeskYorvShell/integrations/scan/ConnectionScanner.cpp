/*
 * Runs one scan of the settings of Claude Code and Codex and returns a record for each, in the
 * shape ConnectionRowPlan::Found::from reads. scan calls scanClaude first, then scanCodex, and
 * scanRepos last, because the walk of the project folders needs the document that scanClaude
 * parsed. The stages compare the same clock with deadlines set in scan, and when time runs out
 * they report what they have or a code. A refused file or a failed command likewise becomes a code
 * in the record. Entries are judged by a classifier that is handed by reference from stage to
 * stage.
 */
#include "ConnectionScanner.hpp"

#include <algorithm>
#include <set>

#include "System.hpp"
#include "YorvFormat.hpp"
#include "YorvJSON.hpp"
#include "integrations/MCPClientFiles.hpp"
#include "integrations/scan/CodexConfigFingerprint.hpp"
#include "integrations/scan/ConnectionRecords.hpp"

namespace shell {

using yorv::Json;
using Scope = ConnectionScanEntry::Scope;

// Carries scanClaude's result on to the repository walk. `root` and `facts` are set only when the
// file was read or is missing; scan takes both being present as the sign that the walk may run.
struct ConnectionScanner::ClaudeStage {
  Json client;
  std::optional<Json> root;
  // Counts of user and project entries; scan adds those of the repositories to a copy.
  std::optional<ConnectionFacts> facts;
  bool complete = false;
  bool repoComplete = false;
};

struct ConnectionScanner::RepoStage {
  std::vector<ConnectionScanEntry> entries;
  Json coverage;
  bool complete = true;
};

namespace {

// Size limits handed to the file reader: 16 MiB for a client's own configuration, 256 KiB for the
// scan roots file and for files inside a project.
constexpr std::int64_t kClientFileCap = 16777216;
constexpr std::int64_t kProjectFileCap = 262144;
// Limits a list in the record, not the counts in the facts, which are taken before the list is
// shortened.
constexpr std::size_t kListCap = 50;
constexpr std::size_t kMostProjects = 100;
constexpr std::size_t kListingCap = 1048576;
// The server name this app uses. A user-level entry under it that isn't judged ours, or stale
// ours, sets conflicts_our_name.
constexpr const char* kOurName = "vesk-memory";

Json entriesJSON(const std::vector<ConnectionScanEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.json());
  return out;
}

// Sorting fixes the order in which names are judged, so a deadline or a cap cuts the same list at
// a predictable end.
std::vector<std::string> sortedKeys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A missing key, a value that isn't an array, or a container that isn't an object gives the empty
// set, and items that aren't text are passed over.
std::set<std::string> strings(const Json& object, const char* key) {
  std::set<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Only a JSON true counts; the text "true" or the number 1 doesn't.
bool isTrue(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A stale entry counts as ours, so it doesn't raise a name conflict.
bool isOurs(ConnectionEntryKind kind) {
  return kind == ConnectionEntryKind::ours || kind == ConnectionEntryKind::staleOurs;
}

// A client's file (Claude Code's, a project's) through the reader the
// registration model uses too, so both take and refuse the same files: not
// JSON (a bare value included) is invalid_json; nesting deeper than any
// client writes, or a key twice, is bad_shape.
std::expected<Json, ConnectionScanCode> clientDocument(std::string_view bytes) {
  auto parsed = MCPClientJSON::parse(bytes);
  if (!parsed)
    return std::unexpected(parsed.error().refusal == MCPClientJSON::Refusal::notJSON ? ConnectionScanCode::invalidJSON
                                                                                      : ConnectionScanCode::badShape);
  if (!parsed->is_object() && !parsed->is_array()) return std::unexpected(ConnectionScanCode::invalidJSON);
  return std::move(*parsed);
}

// Removes the sandbox however the stage leaves.
struct SandboxGuard {
  // Held by reference, so the sandbox has to be declared before the guard and outlive it.
  const ConnectionCodexSandbox& sandbox;
  ~SandboxGuard() { sandbox.remove(); }
};

// What the walk of the repositories covered: the folders checked and
// skipped, why they were skipped, whether it is complete and whether it
// stopped before the end.
struct RepoCoverage {
  // Folders without project servers count as checked too.
  std::int64_t checked = 0, skipped = 0;
  // As a set it reports a reason once, however many folders share it.
  std::set<std::string> codes;
  std::string mode;
  bool complete = true;
  bool stopped = false;

  // Records a reason without marking the walk incomplete. repoCandidates relies on this for
  // folders outside the approved roots.
  void add(ConnectionScanCode code) { codes.insert(std::string(rawValue(code))); }
  // One folder left out; the walk goes on.
  void skip(ConnectionScanCode code) {
    ++skipped;
    add(code);
    complete = false;
  }
  // The walk ends with `unfinished` folders not looked at.
  void stop(ConnectionScanCode code, std::size_t unfinished) {
    // Stopping at the third of 10 folders passes 8 here: that folder and the seven after it.
    skipped += static_cast<std::int64_t>(unfinished);
    add(code);
    complete = false;
    mode = "partial";
    stopped = true;
  }
  Json json() const {
    Json list = Json::array();
    for (const auto& c : codes) list.push_back(c);
    return Json{{"mode", mode}, {"checked", checked}, {"skipped", skipped}, {"skip_codes", list}};
  }
};

// The approved scan roots, normalised, or why the file of them was refused.
std::expected<std::vector<std::string>, ConnectionScanCode> approvedScanRoots(const ConnectionScanInputs& inputs) {
  // A missing roots file isn't an error: the list stays empty, and scanRepos reports that as
  // not_configured. A refused or malformed file returns its code.
  auto rootsFile = MCPSafePath::openRegularFile(inputs.scanRootsPath, inputs.appHome, kProjectFileCap, false,
                                                std::nullopt, inputs.home);
  if (auto* code = std::get_if<ConnectionScanCode>(&rootsFile)) return std::unexpected(*code);
  std::vector<std::string> roots;
  if (auto* opened = std::get_if<MCPSafePath::Opened>(&rootsFile)) {
    auto parsed = ConnectionScanRoots::parse(opened->data);
    if (!parsed) return std::unexpected(ConnectionScanCode::badShape);
    // Both sides of the prefix test in repoCandidates must be normalised, so the roots are brought
    // into that form here.
    for (const auto& r : *parsed) roots.push_back(MCPSafePath::normalize(r));
  }
  return roots;
}

// A project folder Claude Code knows, under the approved root that holds it.
struct RepoCandidate {
  // `key` stays as Claude Code wrote it, because scanRepoFolder looks it up again under
  // "projects"; only the copy used for comparing is normalised.
  std::string key, root;
};

// The project folders under a local approved root, at most kMostProjects;
// the rest are counted as skipped.
std::vector<RepoCandidate> repoCandidates(const std::vector<std::string>& keys, const std::vector<std::string>& roots,
                                          const std::string& home, RepoCoverage& coverage) {
  // A root that is refused is dropped and the rest are still walked, but the scan no longer counts
  // as complete. Folders below a dropped root are then counted as outside, unless another kept
  // root holds them.
  std::vector<std::string> kept;
  for (const auto& r : roots)
    if (!MCPSafePath::localDirectoryRefusal(r, home)) kept.push_back(r);
  if (kept.size() != roots.size()) {
    coverage.add(ConnectionScanCode::unsupportedLocation);
    coverage.complete = false;
  }
  std::vector<RepoCandidate> candidates;
  for (const auto& key : keys) {
    const std::string p = MCPSafePath::normalize(key);
    // The added slash keeps /a/workshop from matching the root /a/work. The root "/" needs its own
    // test, since with the slash added it would become "//". If roots are nested, the first in the
    // list wins.
    auto root = std::find_if(kept.begin(), kept.end(),
                             [&](const std::string& r) { return r == "/" || p == r || p.starts_with(r + "/"); });
    if (root == kept.end()) {
      // A folder the user didn't approve is counted and named as a reason, but `complete` isn't
      // touched: leaving it out is not a failed check.
      ++coverage.skipped;
      coverage.add(ConnectionScanCode::outsideApprovedRoots);
    } else {
      candidates.push_back({key, *root});
    }
  }
  // With 130 candidates, the first 100 in key order are kept, 30 are added to skipped and the walk
  // is marked incomplete.
  if (candidates.size() > kMostProjects) {
    coverage.skipped += static_cast<std::int64_t>(candidates.size() - kMostProjects);
    coverage.add(ConnectionScanCode::capReached);
    candidates.resize(kMostProjects);
    coverage.complete = false;
  }
  return candidates;
}

// One project folder: its .mcp.json servers that Claude Code would use,
// classified into `entries`. `fromHere` counts this folder and those after it,
// for a stop.
void scanRepoFolder(const RepoCandidate& candidate, std::size_t fromHere, const Json* projects,
                    const ConnectionScanInputs& inputs, ConnectionClassifier& classifier, double deadline,
                    const ConnectionScanner::Clock& clock, RepoCoverage& coverage,
                    std::vector<ConnectionScanEntry>& entries) {
  const auto& [key, root] = candidate;
  const std::string folder = MCPSafePath::normalize(key);
  // The approvals Claude Code keeps for this folder in its own file. Without a usable record this
  // stays empty, and approval can come only from the folder's local settings.
  Json record = Json::object();
  if (projects)
    if (auto it = projects->find(key); it != projects->end() && it->is_object()) record = *it;

  auto openInProject = [&](const std::string& path) {
    return MCPSafePath::openRegularFile(path, root, kProjectFileCap, true, root, inputs.home);
  };
  // A refused project file skips its folder and the walk goes on: one over
  // its cap with cap_reached, any other with its own code.
  auto refused = [&](const MCPSafePath::Outcome& outcome) {
    // A missing file isn't a refusal, so this returns false for it and the caller decides what
    // absence means.
    auto* code = std::get_if<ConnectionScanCode>(&outcome);
    if (!code) return false;
    coverage.skip(*code == ConnectionScanCode::overSizeCap ? ConnectionScanCode::capReached : *code);
    return true;
  };
  const std::string configPath = folder + "/.mcp.json";
  auto file = openInProject(configPath);
  // With no .mcp.json there is nothing to find, so the folder counts as checked.
  if (std::holds_alternative<MCPSafePath::Missing>(file)) {
    ++coverage.checked;
    return;
  }
  if (refused(file)) return;
  auto parsed = clientDocument(std::get<MCPSafePath::Opened>(file).data);
  if (!parsed || !parsed->is_object()) {
    // clientDocument lets an array through, so a document that parsed but isn't an object gets its
    // code here.
    coverage.skip(parsed ? ConnectionScanCode::invalidJSON : parsed.error());
    return;
  }
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end()) {
    ++coverage.checked;
    return;
  }
  if (!servers->is_object()) {
    coverage.skip(ConnectionScanCode::badShape);
    return;
  }
  // Looked at again before the second file is opened. This folder isn't counted as checked yet, so
  // fromHere includes it among the unfinished ones.
  if (clock() >= deadline) {
    coverage.stop(ConnectionScanCode::deadlineReached, fromHere);
    return;
  }
  // A missing settings file leaves this empty, and approval then rests on `record`. A refused one
  // skips the whole folder, although its .mcp.json was readable.
  Json local = Json::object();
  auto localFile = openInProject(folder + "/.claude/settings.local.json");
  if (refused(localFile)) return;
  if (auto* opened = std::get_if<MCPSafePath::Opened>(&localFile))
    if (auto l = clientDocument(opened->data); l && l->is_object()) local = std::move(*l);
  // Counted before the servers are judged, which is why the stop inside the loop passes fromHere -
  // 1: the folder must not be both checked and skipped. At the third of 10 folders that adds 7.
  // Entries found up to then are kept.
  ++coverage.checked;

  for (const auto& name : sortedKeys(*servers)) {
    // A server that Claude Code wouldn't start in this folder is left out before it is judged, so
    // it appears in neither the entries nor the counts.
    if (!ConnectionRepoApproval::approved(name, record, local)) continue;
    if (clock() >= deadline) {
      coverage.stop(ConnectionScanCode::deadlineReached, fromHere - 1);
      break;
    }
    auto launch = ConnectionLaunch::claude(name, (*servers)[name]);
    if (!launch) continue;
    auto verdict = classifier.classify(*launch, folder);
    if (verdict.kind == ConnectionEntryKind::ignored) continue;
    entries.push_back({name, verdict.kind, verdict.code, Scope::repo, configPath, folder});
  }
}

}  // namespace

double ConnectionScanner::uptimeClock() { return platform::uptimeSeconds(); }

// Identifies a file's state without its content. The separators keep neighbouring numbers apart,
// so 1 and 23 don't read like 12 and 3. The nanoseconds aren't padded, so the text is for
// comparing, not for reading as a time.
std::string ConnectionScanner::stamp(const MCPSafePath::Opened& opened) {
  return std::to_string(opened.device) + ":" + std::to_string(opened.inode) + ":" + std::to_string(opened.size) +
         ":" + std::to_string(opened.modifiedSeconds) + "." + std::to_string(opened.modifiedNanoseconds);
}

// A disabled name loses, whichever of the two places lists it and even if all servers are enabled.
// After that, enabling all or naming the server in either place approves it; a name mentioned
// nowhere isn't approved.
bool ConnectionRepoApproval::approved(const std::string& name, const Json& project, const Json& local) {
  if (strings(project, "disabledMcpjsonServers").contains(name) || strings(local, "disabledMcpjsonServers").contains(name))
    return false;
  if (isTrue(project, "enableAllProjectMcpServers") || isTrue(local, "enableAllProjectMcpServers")) return true;
  return strings(project, "enabledMcpjsonServers").contains(name) ||
         strings(local, "enabledMcpjsonServers").contains(name);
}

// Strict on purpose of the result: one row of the wrong shape, or of a transport not handled here,
// refuses the whole listing with cli_bad_output, so no partial list passes for a full one. An
// empty array is valid and gives no rows.
std::variant<std::vector<CodexListing::Row>, ConnectionScanCode> CodexListing::parse(std::string_view data) {
  constexpr auto bad = ConnectionScanCode::cliBadOutput;
  auto parsed = parseDocument(data);
  if (!parsed || !parsed->is_array()) return bad;
  // In this helper and the two after it, false means a wrong type. An absent or null field is
  // accepted and leaves `out` as it was.
  auto optionalString = [](const Json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto optionalStrings = [](const Json& object, const char* key, std::vector<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  auto optionalStringMap = [](const Json& object, const char* key, std::vector<std::pair<std::string, std::string>>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_string()) return false;
      out.emplace_back(e.key(), e->get<std::string>());
    }
    return true;
  };

  std::vector<Row> rows;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return bad;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return bad;
    auto transport = element.find("transport");
    if (transport == element.end() || !transport->is_object()) return bad;
    auto type = transport->find("type");
    if (type == transport->end() || !type->is_string()) return bad;
    Row row;
    // An absent or null flag keeps the default that Row gives it.
    if (auto enabled = element.find("enabled"); enabled != element.end() && !enabled->is_null()) {
      if (!enabled->is_boolean()) return bad;
      row.enabled = enabled->get<bool>();
    }
    row.launch.name = name->get<std::string>();
    const auto& t = *transport;
    if (*type == "stdio") {
      auto command = t.find("command");
      if (command == t.end() || !command->is_string()) return bad;
      row.launch.command = command->get<std::string>();
      std::vector<std::string> envVars;
      std::vector<std::pair<std::string, std::string>> env;
      if (!optionalStrings(t, "args", row.launch.args) || !optionalString(t, "cwd", row.launch.cwd) ||
          !optionalStringMap(t, "env", env) || !optionalStrings(t, "env_vars", envVars))
        return bad;
      // Only the names of the variables are kept. The single value carried on is that of
      // VESK_API_URL, and not when it is empty.
      for (const auto& [k, v] : env) {
        row.launch.envKeys.insert(k);
        if (k == "VESK_API_URL" && !v.empty()) row.launch.apiURL = v;
      }
      // env_vars lists variable names without values, so they join the same set.
      row.launch.envKeys.insert(envVars.begin(), envVars.end());
    } else if (*type == "streamable_http") {
      auto url = t.find("url");
      if (url == t.end() || !url->is_string()) return bad;
      row.launch.url = url->get<std::string>();
      std::optional<std::string> bearer;
      std::vector<std::pair<std::string, std::string>> headers, envHeaders;
      // http_headers is checked for its shape, but its contents aren't carried into the launch.
      if (!optionalString(t, "bearer_token_env_var", bearer) || !optionalStringMap(t, "http_headers", headers) ||
          !optionalStringMap(t, "env_http_headers", envHeaders))
        return bad;
      // The bearer field names an environment variable, and so does each value of
      // env_http_headers. That is why `v` is inserted and not `k`: {"X-Key": "MY_KEY"} adds
      // MY_KEY.
      if (bearer) row.launch.envKeys.insert(*bearer);
      for (const auto& [k, v] : envHeaders) row.launch.envKeys.insert(v);
    } else {
      return bad;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Checks the shape of the whole file before judging any entry, so a malformed project refuses the
// file and doesn't leave half a result.
ConnectionScanner::ClaudeStage ConnectionScanner::scanClaude(const ConnectionScanInputs& inputs,
                                                             ConnectionClassifier& classifier, double deadline,
                                                             const Clock& clock) {
  const std::string base = inputs.claudeConfigDir.value_or(inputs.home);
  const std::string path = MCPSafePath::normalize(base + "/.claude.json");
  Json profile = Json::object();
  profile["config_path"] = path;
  profile["env_source"] = inputs.claudeConfigDir ? "env_override" : "default";
  if (inputs.claudeCLI) profile["cli_path"] = *inputs.claudeCLI;

  // Leaves `root` and `facts` unset, so scan doesn't walk the repositories after a refusal. The
  // record holds no entry lists.
  auto unknown = [&](ConnectionScanCode code, bool via) {
    ClaudeStage stage;
    stage.client = Json{{"status", "unknown"},
                        {"error_code", std::string(rawValue(code))},
                        {"via_symlink", via},
                        {"profile", profile}};
    return stage;
  };
  if (clock() >= deadline) return unknown(ConnectionScanCode::deadlineReached, false);

  // If the file doesn't exist this stays an empty object, and the stage ends with status "ok" and
  // no entries.
  Json root = Json::object();
  bool via = false;
  auto outcome =
      MCPSafePath::openRegularFile(path, MCPSafePath::normalize(base), kClientFileCap, true, std::nullopt, inputs.home);
  if (auto* code = std::get_if<ConnectionScanCode>(&outcome)) return unknown(*code, false);
  if (auto* opened = std::get_if<MCPSafePath::Opened>(&outcome)) {
    via = opened->viaSymlink;
    auto parsed = clientDocument(opened->data);
    if (!parsed) return unknown(parsed.error(), via);
    if (!parsed->is_object()) return unknown(ConnectionScanCode::badShape, via);
    root = std::move(*parsed);
  }
  // Reading and parsing may have used up the time, so the deadline is looked at again before the
  // entries.
  if (clock() >= deadline) return unknown(ConnectionScanCode::deadlineReached, via);

  Json userServers = Json::object();
  if (auto it = root.find("mcpServers"); it != root.end()) {
    if (!it->is_object()) return unknown(ConnectionScanCode::badShape, via);
    userServers = *it;
  }
  // The pointers lead into `root`, so it must not be changed or moved until the loops below are
  // done. It is moved into the stage only after that.
  std::vector<std::pair<std::string, const Json*>> projects;
  if (auto it = root.find("projects"); it != root.end()) {
    if (!it->is_object()) return unknown(ConnectionScanCode::badShape, via);
    for (const auto& key : sortedKeys(*it)) {
      const Json& project = (*it)[key];
      if (!project.is_object()) return unknown(ConnectionScanCode::badShape, via);
      auto servers = project.find("mcpServers");
      if (servers == project.end()) continue;
      if (!servers->is_object()) return unknown(ConnectionScanCode::badShape, via);
      projects.emplace_back(key, &*servers);
    }
  }

  bool complete = true;
  bool conflicts = false;
  std::vector<ConnectionScanEntry> userEntries, projectEntries;
  // A value that describes no launch keeps the default verdict, except under our name, where it is
  // judged foreign because it occupies the name.
  auto judge = [&](const std::string& name, const Json& value, const std::optional<std::string>& dir) {
    auto launch = ConnectionLaunch::claude(name, value);
    ConnectionClassifier::Verdict verdict;
    if (launch) verdict = classifier.classify(*launch, dir);
    else if (name == kOurName) verdict = {ConnectionEntryKind::foreign, "other_program_on_our_name"};
    return verdict;
  };
  for (const auto& name : sortedKeys(userServers)) {
    if (clock() >= deadline) {
      complete = false;
      break;
    }
    auto verdict = judge(name, userServers[name], std::nullopt);
    // Tested before ignored entries are passed over, so an ignored entry under our name still
    // counts as a conflict. Project entries don't set this flag.
    if (name == kOurName && !isOurs(verdict.kind)) conflicts = true;
    if (verdict.kind == ConnectionEntryKind::ignored) continue;
    userEntries.push_back({name, verdict.kind, verdict.code, Scope::user, path, std::nullopt});
  }
  // The break below leaves only the inner loop; the test of `complete` here ends the outer one.
  for (std::size_t p = 0; complete && p < projects.size(); ++p) {
    const auto& [key, servers] = projects[p];
    for (const auto& name : sortedKeys(*servers)) {
      if (clock() >= deadline) {
        complete = false;
        break;
      }
      auto verdict = judge(name, (*servers)[name], key);
      if (verdict.kind == ConnectionEntryKind::ignored) continue;
      projectEntries.push_back({name, verdict.kind, verdict.code, Scope::project, path, key});
    }
  }
  // When time ran out, the project list could be cut at an arbitrary point, so it is dropped
  // whole. User entries judged so far stay, and `complete` tells the reader that the list is
  // partial.
  if (!complete) projectEntries.clear();

  // Counted before the lists are shortened: 60 user entries count as 60 although the list is
  // bounded by kListCap.
  ConnectionFacts facts;
  facts.count(userEntries);
  facts.count(projectEntries);
  facts.complete = complete;
  auto users = boundedEntries(userEntries, kListCap);
  auto projectList = boundedEntries(projectEntries, kListCap);
  Json client = Json{{"status", "ok"},
                     {"via_symlink", via},
                     {"conflicts_our_name", conflicts},
                     {"profile", profile},
                     {"user_entries", entriesJSON(users.kept)},
                     {"project_entries", entriesJSON(projectList.kept)},
                     {"repo_entries", Json::array()},
                     {"facts", facts.json()}};
  if (users.truncated || projectList.truncated) client["truncated"] = true;
  ClaudeStage stage;
  stage.client = std::move(client);
  stage.root = std::move(root);
  stage.facts = facts;
  stage.complete = complete;
  // This stage has no finding about repositories; scan combines the value with the walk's own by
  // &&.
  stage.repoComplete = true;
  return stage;
}

// Walks the approved project folders named in Claude Code's file. The ways out all go through
// `finish`, which copies the coverage into the stage; a return without it would lose the coverage.
ConnectionScanner::RepoStage ConnectionScanner::scanRepos(const ConnectionScanInputs& inputs, const Json& claudeRoot,
                                                          ConnectionClassifier& classifier, double deadline,
                                                          const Clock& clock) {
  RepoStage stage;
  RepoCoverage coverage;
  const auto finish = [&] {
    stage.complete = coverage.complete;
    stage.coverage = coverage.json();
    return stage;
  };
  const Json* projects = nullptr;
  if (auto it = claudeRoot.find("projects"); it != claudeRoot.end() && it->is_object()) projects = &*it;
  const std::vector<std::string> keys = projects ? sortedKeys(*projects) : std::vector<std::string>{};

  const auto roots = approvedScanRoots(inputs);
  // If the roots can't be read, no folder may be opened: all known ones count as skipped, and the
  // result is incomplete.
  if (!roots) {
    coverage.skipped = static_cast<std::int64_t>(keys.size());
    coverage.add(roots.error());
    coverage.mode = "partial";
    coverage.complete = false;
    return finish();
  }
  // Having no approved roots is a setting, not a failure, so `complete` stays true while the known
  // folders are counted as skipped.
  if (roots->empty()) {
    coverage.skipped = static_cast<std::int64_t>(keys.size());
    if (!keys.empty()) coverage.add(ConnectionScanCode::outsideApprovedRoots);
    coverage.mode = "not_configured";
    return finish();
  }

  const auto candidates = repoCandidates(keys, *roots, inputs.home, coverage);
  // scanRepoFolder can stop the walk from inside, so the flag is tested before each further
  // folder.
  for (std::size_t i = 0; i < candidates.size() && !coverage.stopped; ++i) {
    const std::size_t fromHere = candidates.size() - i;
    if (clock() >= deadline) {
      coverage.stop(ConnectionScanCode::deadlineReached, fromHere);
      break;
    }
    scanRepoFolder(candidates[i], fromHere, projects, inputs, classifier, deadline, clock, coverage, stage.entries);
  }
  // A stopped walk has its mode already. Otherwise "complete" also needs zero skipped folders: one
  // folder outside the roots gives "partial" although coverage.complete is still true.
  if (!coverage.stopped) coverage.mode = coverage.complete && coverage.skipped == 0 ? "complete" : "partial";
  return finish();
}

// Only a manual scan runs the codex command. Any other returns the previous record if the
// configuration still matches it, or else not_checked. The records that may be kept later carry a
// config_stamp, which is what makes that match possible.
Json ConnectionScanner::scanCodex(const ConnectionScanInputs& inputs, bool manual, ConnectionClassifier& classifier,
                                  const ConnectionScanBudget& budget, double deadline,
                                  const ConnectionProcess::Runner& runCLI, const Clock& clock) {
  const std::string base = inputs.codexHome.value_or(inputs.home + "/.codex");
  const std::string path = MCPSafePath::normalize(base) + "/config.toml";
  Json profile = Json::object();
  profile["config_path"] = path;
  profile["env_source"] = inputs.codexHome ? "env_override" : "default";
  if (inputs.codexCLIFound) profile["cli_path"] = *inputs.codexCLIFound;
  else if (inputs.codexCLI) profile["cli_path"] = inputs.codexCLI->path;
  // The time of the observation comes from the inputs, not from `clock`, which serves only the
  // deadlines.
  const std::string observed = yorv::iso8601(inputs.now);

  auto unknown = [&](ConnectionScanCode code, bool via) {
    return Json{{"status", "unknown"},
                {"error_code", std::string(rawValue(code))},
                {"via_symlink", via},
                {"profile", profile}};
  };
  auto ok = [&](bool via, bool conflicts, const std::vector<ConnectionScanEntry>& entries, bool complete) {
    ConnectionFacts facts;
    facts.count(entries);
    facts.complete = complete;
    auto bounded = boundedEntries(entries, kListCap);
    Json client = Json{{"status", "ok"},
                       {"via_symlink", via},
                       {"conflicts_our_name", conflicts},
                       {"profile", profile},
                       {"user_entries", entriesJSON(bounded.kept)},
                       {"observed_at", observed},
                       {"facts", facts.json()}};
    if (bounded.truncated) client["truncated"] = true;
    return client;
  };
  if (clock() >= deadline) return unknown(ConnectionScanCode::deadlineReached, false);

  const std::string under = MCPSafePath::normalize(inputs.codexHome.value_or(inputs.home));
  auto open = [&] { return MCPSafePath::openRegularFile(path, under, kClientFileCap, true, std::nullopt, inputs.home); };
  auto first = open();
  if (auto* code = std::get_if<ConnectionScanCode>(&first)) return unknown(*code, false);
  // Without a config.toml there are no servers to list, so this is a good result even on a scan
  // that isn't manual, and the command isn't needed.
  if (std::holds_alternative<MCPSafePath::Missing>(first)) return ok(false, false, {}, true);
  const auto& opened = std::get<MCPSafePath::Opened>(first);
  const bool via = opened.viaSymlink;

  if (!manual) {
    const Json* previous = inputs.previousCodex.get();
    auto textIs = [&](const Json& object, const char* key, const std::string& expected) {
      auto it = object.find(key);
      return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
    };
    // The previous record is kept only if its stamp, its configuration path and its status all
    // fit. A failed check qualifies as well as a good one, so the same failure stays visible until
    // the file changes or a manual scan runs.
    bool keep = previous && previous->is_object() && !previous->empty();
    if (keep) {
      auto at = previous->find("observed_at");
      auto profileIt = previous->find("profile");
      keep = at != previous->end() && at->is_string() &&
             textIs(*previous, "config_stamp", CodexConfigFingerprint::of(opened, inputs.codexStampCLI)) &&
             profileIt != previous->end() && profileIt->is_object() && textIs(*profileIt, "config_path", path) &&
             (textIs(*previous, "status", "ok") || textIs(*previous, "status", "unknown"));
    }
    // Returned unchanged, with its old observed_at, so its age is still counted from the real
    // check.
    if (keep) return *previous;
    return unknown(ConnectionScanCode::notChecked, via);
  }

  const std::string configStamp = CodexConfigFingerprint::of(opened, inputs.codexCLI);
  // Unlike `unknown`, this adds the time and the stamp, which lets later scans that aren't manual
  // keep the failure.
  auto failed = [&](ConnectionScanCode code) {
    Json client = unknown(code, via);
    client["observed_at"] = observed;
    client["config_stamp"] = configStamp;
    return client;
  };
  if (!inputs.codexCLI) return failed(inputs.codexCLIRefusal);
  // The shared deadline and this stage's own budget both apply. If 2 of 12 seconds are gone on a
  // manual scan, 10 remain, the budget cuts that to 9, and the command gets 8.5 after the grace of
  // 0.5.
  const double left = std::min(deadline - clock(), budget.seconds);
  if (!(left > budget.grace)) return failed(ConnectionScanCode::cliTimeout);
  // Made from the bytes already read, the same opening that configStamp was taken from.
  auto sandbox = ConnectionCodexSandbox::make(inputs.tempRoot, opened.data);
  if (!sandbox) return failed(ConnectionScanCode::cliFailed);
  ConnectionCLIResult result;
  {
    // The inner block ends the guard's life right after the run, so the sandbox is gone before the
    // result is examined and before any of the returns below.
    SandboxGuard guard{*sandbox};
    const std::string& folder = sandbox->folder;
    result = runCLI({inputs.codexCLI->executable, "mcp", "list", "--json"},
                    ConnectionCodexCLI::environment(*inputs.codexCLI, folder + "/user", folder + "/home",
                                                    folder + "/tmp"),
                    inputs.codexCLI->startFolder, left - budget.grace);
  }
  // The exit status is looked at last: after a timeout, a failed launch or too much output it
  // would hide the more exact cause.
  if (result.timedOut) return failed(ConnectionScanCode::cliTimeout);
  if (result.launchFailed) return failed(ConnectionScanCode::cliMissing);
  if (result.overflowed || result.stdout.size() > kListingCap) return failed(ConnectionScanCode::cliBadOutput);
  if (result.status != 0) return failed(ConnectionScanCode::cliFailed);

  // The file is opened a second time to make sure the listing belongs to it. On a difference
  // `unknown` is used rather than `failed`: without a stamp the record can't be kept, and the next
  // scan that isn't manual reports not_checked.
  auto again = open();
  const auto* reopened = std::get_if<MCPSafePath::Opened>(&again);
  if (!reopened || !(*reopened == opened)) return unknown(ConnectionScanCode::configChangedDuringScan, via);

  auto listing = CodexListing::parse(result.stdout);
  if (auto* code = std::get_if<ConnectionScanCode>(&listing)) return failed(*code);
  bool complete = true, conflicts = false;
  std::vector<ConnectionScanEntry> entries;
  for (const auto& row : std::get<std::vector<CodexListing::Row>>(listing)) {
    // A disabled server is passed over before the name test, so it can't cause a conflict.
    if (!row.enabled) continue;
    // Entries judged before the deadline are kept here, and `complete` becomes false.
    if (clock() >= deadline) {
      complete = false;
      break;
    }
    auto verdict = classifier.classify(row.launch, std::nullopt);
    if (row.launch.name == kOurName && !isOurs(verdict.kind)) conflicts = true;
    if (verdict.kind == ConnectionEntryKind::ignored) continue;
    entries.push_back({row.launch.name, verdict.kind, verdict.code, Scope::user, path, std::nullopt});
  }
  Json client = ok(via, conflicts, entries, complete);
  // `ok` doesn't add the stamp, because it also serves a missing file. Without this line a good
  // result couldn't be kept by later scans.
  client["config_stamp"] = configStamp;
  return client;
}

Json ConnectionScanner::scan(const ConnectionScanInputs& inputs, bool manual, const ConnectionProcess::Runner& runCLI,
                             const Clock& clock) {
  // One deadline covers both clients: what scanClaude uses is no longer there for scanCodex.
  const double claudeDeadline = clock() + (manual ? 12 : 6);
  // The stages take the classifiers by non-const reference, so they work on copies and the inputs
  // stay as given. The Claude copy is used again for the repositories.
  ConnectionClassifier claudeClassifier = inputs.classifier;
  ConnectionClassifier codexClassifier = inputs.codexClassifier;

  auto claude = scanClaude(inputs, claudeClassifier, claudeDeadline, clock);
  Json codex = scanCodex(inputs, manual, codexClassifier, ConnectionScanBudget{manual ? 9.0 : 3.5, 0.5},
                         claudeDeadline, runCLI, clock);

  // Skipped when Claude Code's file was refused; its record then has no repository fields at all.
  if (claude.root && claude.facts) {
    // The walk has its own limit but can't pass the shared one: if 11 of 12 seconds are gone on a
    // manual scan, it gets 1 second, not 2.5.
    const double repoDeadline = std::min(clock() + (manual ? 2.5 : 2.0), claudeDeadline);
    auto repos = scanRepos(inputs, *claude.root, claudeClassifier, repoDeadline, clock);
    // Starts from the user and project counts and adds the repositories, then replaces the "facts"
    // that scanClaude wrote. The two completeness flags stay separate, because incompleteWords
    // words them differently.
    ConnectionFacts facts = *claude.facts;
    facts.count(repos.entries);
    facts.complete = claude.complete;
    facts.repoComplete = claude.repoComplete && repos.complete;
    auto bounded = boundedEntries(repos.entries, kListCap);
    // Replaces the empty array that scanClaude put in as a placeholder.
    claude.client["repo_entries"] = entriesJSON(bounded.kept);
    claude.client["repo_coverage"] = repos.coverage;
    // Set only to true, so a mark left by the user or project lists isn't cleared.
    if (bounded.truncated) claude.client["truncated"] = true;
    claude.client["facts"] = facts.json();
  }
  return Json{{"claude-code", std::move(claude.client)}, {"codex", std::move(codex)}};
}

}  // namespace shell
