// Where the skills are, the ledger and the words for a client's skills.
#include "integrations/skills/SkillInstall.hpp"

#include "Bundle.hpp"
#include "Files.hpp"
#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvPages.hpp"
#include "integrations/MCPClientFiles.hpp"
#include "integrations/MCPRegistrationStore.hpp"
#include "integrations/skills/SkillWalk.hpp"
#include "product/AppHomePath.hpp"
#include "System.hpp"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

// Resolves where skills belong, which files the app ships and which files the ledger claims, then
// compares these with the disk. root gives the client's folder, shipped gives the digests an
// install aims for, and readLedger gives the digests written before. status joins root and ledger
// and hashes the recorded files, and statusLine turns its outcomes into words. The ledger is the
// one file written here, and neither readLedger nor writeLedger takes a lock, so a caller that
// reads, changes and writes it must hold one throughout, as sync does.
extern char** environ;

namespace shell {

using yorv::YorvMCPClient;

namespace {

// A variable set to blanks counts as unset, so CODEX_HOME="  " falls back to the home folder
// instead of giving a path made of spaces.
std::optional<std::string> trimmedValue(const std::map<std::string, std::string>& environment, const char* name) {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  std::string v(platform::trimmed(it->second, platform::UnicodeTrim::whitespaceAndNewlines));
  if (v.empty()) return std::nullopt;
  return v;
}

std::string ledgerPath(const SkillInstall::Place& place) { return place.appHome + "/state/skills.json"; }

}  // namespace

std::string_view SkillInstall::rawValue(State state) {
  switch (state) {
    case State::installed: return "installed";
    case State::partial: return "partial";
    case State::foreign: return "foreign";
    case State::removed: return "removed";
    case State::kept: return "kept";
    case State::off: return "off";
    case State::failed: return "failed";
    case State::absent: return "absent";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "off";
}

// Inverts rawValue by trying each state through it, so the spelling lives in one place. A new
// state must be added to this list too, or its word would come back as nothing.
std::optional<SkillInstall::State> SkillInstall::state(std::string_view raw) {
  for (State s : {State::installed, State::partial, State::foreign, State::removed, State::kept, State::off,
                  State::failed, State::absent})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

SkillInstall::Place SkillInstall::Place::live() {
  Place place;
  place.appHome = AppHomePath::root();
  auto bundle = platform::bundlePathOfExecutable(platform::selfExecutablePath());
  place.source = bundle.value_or("") + "/Contents/Resources/payload/skills";
  for (char** e = environ; e && *e; ++e) {
    std::string pair(*e);
    // Only the first equals sign splits, so "A=b=c" gives A the value "b=c". An entry without one
    // is skipped, and emplace keeps the first of two entries with the same name.
    auto eq = pair.find('=');
    if (eq != std::string::npos) place.environment.emplace(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return place;
}

// The client's own variable wins, then HOME from the given environment, then the account's home
// folder. With CODEX_HOME=/x the answer is /x/skills; with only HOME=/Users/a it is
// /Users/a/.codex/skills.
std::optional<std::string> SkillInstall::root(YorvMCPClient client,
                                              const std::map<std::string, std::string>& environment) {
  auto home = [&] { return trimmedValue(environment, "HOME").value_or(platform::accountHomeDirectory()); };
  switch (client) {
    case YorvMCPClient::claudeCode:
      if (auto dir = trimmedValue(environment, "CLAUDE_CONFIG_DIR")) return *dir + "/skills";
      return home() + "/.claude/skills";
    case YorvMCPClient::codex:
      if (auto dir = trimmedValue(environment, "CODEX_HOME")) return *dir + "/skills";
      return home() + "/.codex/skills";
    case YorvMCPClient::wiki:
      break;
  }
  return std::nullopt;
}

std::set<std::string> SkillInstall::wanted(const yorv::YorvPages& pages, bool connected) {
  // The empty set is what sends each recorded skill down sync's keep-or-remove branches when a
  // client is disconnected.
  if (!connected) return {};
  std::set<std::string> out{"vesk-memory"};
  for (auto feature : {yorv::YorvFeature::atlas, yorv::YorvFeature::wiki})
    if (pages.isOn(feature)) out.insert(yorv::YorvFeatures::skill(feature));
  return out;
}

std::optional<std::string> SkillInstall::sha256(const std::string& path) {
  auto read = MCPConfigFile::read(path);
  // Any other result of the read gives nothing, so a caller that must tell a missing file from an
  // unreadable one has to check existence itself, as install does.
  if (const auto* bytes = std::get_if<std::string>(&read)) return MCPDigest::sha256(*bytes);
  return std::nullopt;
}

std::optional<SkillInstall::Record> SkillInstall::shipped(const std::string& skill, const std::string& source) {
  const std::string folder = source + "/" + skill;
  // Tested before the walk, so a skill the app does not hold is refused without listing its
  // folder.
  if (!sha256(folder + "/SKILL.md")) return std::nullopt;
  Record out;
  bool text = true;
  bool whole = SkillWalk::walk(folder, [&](const SkillWalk::Entry& entry) {
    if (!entry.text) text = false;
    // Each piece of the path is tested, not just the last, so ".cache/a.md" is left out because of
    // its folder.
    for (const auto& piece : SkillWalk::pieces(entry.relative))
      if (piece.starts_with(".") || piece == "__pycache__") return false;
    if (entry.type == SkillWalk::Type::file)
      if (auto digest = sha256(folder + "/" + entry.relative)) out[entry.relative] = *digest;
    return true;
  });
  // A walk that could not read every name would take the files it missed for
  // retired ones and delete the client's copies of them.
  if (!whole || !text) return std::nullopt;
  return out;
}

// Peels names off the end until realpath succeeds, then puts them back. If /a/link points to /b
// and x is missing, /a/link/x/y peels y and x, resolves /b and gives /b/x/y. This lets sync
// compare the folders of two clients before either has been made.
std::string SkillInstall::canonical(const std::string& path) {
  std::string current = path;
  std::vector<std::string> stripped;
  while (!current.empty() && current != "/") {
    char buffer[PATH_MAX];
    if (::realpath(current.c_str(), buffer)) {
      std::string out = buffer;
      // The names were collected last first, so they are added in reverse. No slash is added when
      // the existing part resolves to the root itself, which would otherwise begin the path with
      // two.
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) out += (out == "/" ? "" : "/") + *it;
      return out;
    }
    auto slash = current.rfind('/');
    if (slash == std::string::npos) {
      stripped.push_back(current);
      current.clear();
    } else {
      stripped.push_back(current.substr(slash + 1));
      current = current.substr(0, slash);
    }
  }
  // No part of the path exists, so there is no link to resolve and it goes back unchanged.
  return path;
}

// Tests base itself and then each step below it, but not the folders above base, so a client may
// keep its whole skills folder behind a link. For base /c/skills/atlas and refs/a.md it looks at
// atlas, atlas/refs and atlas/refs/a.md. An empty relative asks about base alone.
std::optional<std::string> SkillInstall::linkOnTheWay(const std::string& base, const std::string& relative) {
  std::string current = base;
  auto examine = [](const std::string& path) -> int {  // 0 missing, 1 link, 2 other
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return S_ISLNK(st.st_mode) ? 1 : 2;
  };
  int seen = examine(current);
  if (seen == 1) return current;
  // Nothing can lie below a missing step, so the search ends without a link.
  if (seen == 0) return std::nullopt;
  for (const auto& piece : SkillWalk::pieces(relative)) {
    current += "/" + piece;
    seen = examine(current);
    if (seen == 1) return current;
    if (seen == 0) return std::nullopt;
  }
  return std::nullopt;
}

std::expected<SkillInstall::Ledger, std::string> SkillInstall::readLedger(const Place& place) {
  const std::string path = ledgerPath(place);
  auto read = MCPConfigFile::read(path);
  // No ledger yet means nothing has been claimed. Every other failure is an error, because taking
  // a damaged ledger for an empty one would make the app's own files look like someone else's and
  // the next write would lose their digests.
  if (std::holds_alternative<MCPConfigFile::Missing>(read)) return Ledger{};
  const auto* bytes = std::get_if<std::string>(&read);
  if (!bytes) return std::unexpected(path + " could not be read; nothing was changed");
  const std::string malformed = path + " is not a skills ledger; nothing was changed";
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test then
  // rejects along with arrays and plain values.
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(malformed);
  auto clients = parsed.find("clients");
  if (clients == parsed.end() || !clients->is_object()) return std::unexpected(malformed);
  Ledger ledger;
  for (const auto& [client, skillsOf] : clients->items()) {
    if (!skillsOf.is_object()) return std::unexpected(malformed);
    // Makes the client's entry even when it lists no skills, so such a client still counts for
    // connectedClients.
    auto& entry = ledger[client];
    for (const auto& [skill, record] : skillsOf.items()) {
      if (!record.is_object()) return std::unexpected(malformed);
      auto& files = entry[skill];
      for (const auto& [relative, digest] : record.items()) {
        if (!digest.is_string()) return std::unexpected(malformed);
        files[relative] = digest.get<std::string>();
      }
    }
  }
  return ledger;
}

std::expected<void, std::string> SkillInstall::writeLedger(const Ledger& ledger, const Place& place) {
  std::string bytes;
  try {
    // The nested maps become nested objects with sorted keys, so equal ledgers give equal bytes.
    // dump throws on a string that is not valid UTF-8, which is why the call is guarded.
    bytes = nlohmann::json{{"version", 1}, {"clients", ledger}}.dump(2) + "\n";
  } catch (const std::exception&) {
    return std::unexpected("could not encode the skills ledger");
  }
  (void)platform::makeDirectories(place.appHome + "/state");
  // The result of making the folder is dropped above, since without the folder this step fails and
  // its sentence is returned. The mode lets only the owner read or write the ledger.
  return MCPAtomicWrite::publish(bytes, ledgerPath(place), 0600);
}

std::expected<std::vector<SkillInstall::Outcome>, std::string> SkillInstall::status(YorvMCPClient client,
                                                                                    const Place& place) {
  auto skillsRoot = root(client, place.environment);
  if (!skillsRoot) return std::vector<Outcome>{};
  auto ledger = readLedger(place);
  if (!ledger) return std::unexpected(ledger.error());
  const auto mine = ledger->find(std::string(yorv::rawValue(client)));
  std::vector<Outcome> out;
  for (const char* skill : skills) {
    const std::string folder = *skillsRoot + "/" + skill;
    Outcome o;
    o.skill = skill;
    const Record* record = nullptr;
    // An empty record proves nothing about the folder, so it is treated like no record.
    if (mine != ledger->end())
      if (auto it = mine->second.find(skill); it != mine->second.end() && !it->second.empty()) record = &it->second;
    struct stat st {};
    const bool exists = ::lstat(folder.c_str(), &st) == 0;
    // Comes before the record test: a link in place of the skill's folder is foreign even when the
    // ledger claims that skill.
    if (linkOnTheWay(folder, "")) {
      o.state = State::foreign;
    } else if (record) {
      o.state = State::installed;
      // One linked, missing or altered file is enough for partial, as a digest that could not be
      // taken never equals the recorded one. Files that are in the folder but not in the record
      // are not looked at.
      for (const auto& [relative, digest] : *record)
        if (linkOnTheWay(folder, relative) || sha256(folder + "/" + relative) != digest) {
          o.state = State::partial;
          break;
        }
    } else {
      // Without a record the folder is foreign whatever it holds, even if its bytes equal the
      // shipped ones.
      o.state = exists ? State::foreign : State::absent;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string SkillInstall::list(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names.front();
  std::string out;
  // Joins all but the last name: for a, b, c it builds "a" and then "a, b", and the return adds "
  // and c".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}

std::string SkillInstall::statusLine(YorvMCPClient client, const Place& place) {
  auto skillsRoot = root(client, place.environment);
  if (!skillsRoot) return "";
  auto outcomes = status(client, place);
  // A ledger that cannot be read leaves ownership undecided, so the line gives the reason instead
  // of naming any skill.
  if (!outcomes) return "Skills: unknown — " + outcomes.error();
  auto named = [&](State s) {
    std::vector<std::string> names;
    for (const auto& o : *outcomes)
      if (o.state == s) names.push_back(o.skill);
    return names;
  };
  std::string line;
  auto add = [&](const std::string& sentence) { line += (line.empty() ? "" : " ") + sentence; };
  if (auto installed = named(State::installed); !installed.empty())
    add("Skills in " + *skillsRoot + ": " + list(installed) + ".");
  else
    add("No skills from this app in " + *skillsRoot + ".");
  if (auto partial = named(State::partial); !partial.empty()) add("Changed since this app wrote them: " + list(partial) + ".");
  if (auto foreign = named(State::foreign); !foreign.empty()) add("Not this app's, left alone: " + list(foreign) + ".");
  return line;
}

// Installed and removed skills are gathered into one sentence each, while partial, foreign, kept
// and failed ones get a sentence apiece with their reason. Skills that are off or absent add no
// words, so the result may be empty.
std::string SkillInstall::sentence(const std::vector<Outcome>& outcomes, YorvMCPClient, const std::string& root) {
  std::vector<std::string> installed, removed;
  for (const auto& o : outcomes) {
    if (o.state == State::installed) installed.push_back(o.skill);
    if (o.state == State::removed) removed.push_back(o.skill);
  }
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
  if (!installed.empty()) add("Skills " + list(installed) + " are in " + root + ".");
  if (!removed.empty()) add("Removed " + list(removed) + " from " + root + ".");
  for (const auto& o : outcomes) {
    if (o.state == State::partial || o.state == State::foreign || o.state == State::kept)
      add(o.skill + ": " + o.reason.value_or("left as it is") + ".");
    else if (o.state == State::failed)
      add(o.skill + " was not installed (" + o.reason.value_or("no reason given") + "); the tools still work.");
  }
  return out;
}

std::vector<YorvMCPClient> SkillInstall::connectedClients(const Place& place) {
  std::set<std::string> names;
  // An unreadable ledger is passed over so that registrations still count; sync reads it again and
  // reports the error.
  if (auto ledger = readLedger(place))
    for (const auto& [client, _] : *ledger) names.insert(client);
  for (const auto& [client, _] : MCPRegistrationStore::readFrom(place.appHome + "/run/mcp-registrations.json"))
    names.insert(client);
  std::vector<YorvMCPClient> out;
  // Going through the harnesses fixes the order, drops names that belong to none of them and lists
  // a client found in both sources once.
  for (auto client : yorv::YorvMCPClients::harnesses)
    if (names.count(std::string(yorv::rawValue(client)))) out.push_back(client);
  return out;
}

}  // namespace shell
