// What a client's user-level configuration holds right now, sorted by the
// launcher each entry starts: one of this app's current launchers, only an
// earlier one, or (for the entry name "vesk-memory") something else. Never
// writes a file; Codex is read only through its own tool.
#include "integrations/MCPRegistrationModel.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "YorvNames.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "product/AppHomePath.hpp"
#include "registration/RegistrationOwnership.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace shell {

using nlohmann::json;
using yorv::YorvMCPClient;

namespace {

// Searches a JSON value to any depth for a string that is one of the paths. The whole string has
// to match, so "/x/tool --flag" does not match "/x/tool". Object keys are not looked at, just
// their values; numbers, booleans and null never match.
bool refersTo(const json& value, const std::set<std::string>& paths) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (paths.contains(text)) return true;
    // An entry may name a link to a launcher: if /a/l leads to /b/l and the set holds /b/l, it
    // matches here. A string that does not resolve is no match.
    const auto resolved = platform::realPath(text);
    return resolved && paths.contains(*resolved);
  }
  if (value.is_array() || value.is_object())
    return std::any_of(value.begin(), value.end(), [&](const json& inner) { return refersTo(inner, paths); });
  return false;
}

}  // namespace

bool MCPRegistrationModel::pointsAt(const json& value, const std::set<std::string>& paths) {
  return refersTo(value, paths);
}

// Each launcher goes in both as written and resolved, so an entry matches under either spelling. A
// path that does not resolve yet still counts as written, and the set drops duplicates.
std::set<std::string> MCPRegistrationModel::ownedLauncherPaths() const {
  std::vector<std::string> written = {
      AppHomePath::root() + "/bin/" + yorv::YorvNames::mcpLauncherName,
      RegistrationOwnership::mainBundlePath() + "/Contents/MacOS/" + yorv::YorvNames::mcpLauncherName};
  if (auto launcher = launcherPath(); launcher && !launcher->empty()) written.push_back(*launcher);
  std::set<std::string> out;
  for (const auto& path : written) {
    out.insert(path);
    if (auto resolved = platform::realPath(path)) out.insert(*resolved);
  }
  return out;
}

bool MCPRegistrationModel::pointsAtAPreviousLauncher(const json& value) const {
  const auto owned = ownedLauncherPaths();
  // A current launcher wins: a value naming both a current and an earlier one is not stale.
  if (pointsAt(value, owned)) return false;
  std::set<std::string> previous;
  // The recorded paths can include current launchers, so those are taken out before the
  // comparison.
  for (const auto& path : recordedLauncherPaths())
    if (!owned.contains(path)) previous.insert(path);
  return !previous.empty() && pointsAt(value, previous);
}

// An error means the entries could not be judged, which differs from an empty scan, meaning
// nothing relevant was found. prepareConnect stops on an error before it takes a backup, so a
// doubtful reading must not come back as empty.
std::expected<MCPRegistrationModel::IntegrationScan, std::string> MCPRegistrationModel::scanIntegration(
    YorvMCPClient client) const {
  if (client == YorvMCPClient::wiki) return std::unexpected("the wiki command has no configuration file");
  const std::string path = MCPClientPaths::configPath(client);
  auto read = MCPConfigFile::read(path);
  if (std::holds_alternative<MCPConfigFile::Unreadable>(read))
    return std::unexpected(path +
                           " could not be read as a bounded regular file — it is missing no longer, too large, or "
                           "not a file at all");
  // Comes before the split by client, so with no configuration file the codex tool is not run at
  // all.
  if (std::holds_alternative<MCPConfigFile::Missing>(read)) return IntegrationScan{};

  // The rows to sort: (name, whole value).
  std::vector<std::pair<std::string, json>> rows;
  if (client == YorvMCPClient::claudeCode) {
    auto parsed = MCPClientJSON::parse(std::get<std::string>(read));
    // Refusals other than notJSON get their own sentence; notJSON falls through to the next check
    // and shares its wording with a root that is not an object.
    if (!parsed && parsed.error().refusal != MCPClientJSON::Refusal::notJSON)
      return std::unexpected(MCPClientJSON::sentence(path, parsed.error()));
    if (!parsed || !parsed->is_object()) return std::unexpected(path + " is not a JSON object this app can read");
    json& root = *parsed;
    auto servers = root.find("mcpServers");
    if (servers == root.end()) return IntegrationScan{};
    if (!servers->is_object())
      return std::unexpected(path + " has an `mcpServers` this app does not recognise (" + servers->type_name() + ")");
    for (auto it = servers->begin(); it != servers->end(); ++it) rows.emplace_back(it.key(), it.value());
  } else {
    const auto codex = executable_("codex");
    if (!codex)
      return std::unexpected("there is no `codex` command on " + MCPClientPaths::describeSearchPaths() + ", so " + path +
                             " could not be read the only way Codex documents — this app does not parse TOML");
    const auto result = run_({*codex, "mcp", "list", "--json"});
    if (!result.ok()) {
      const std::string output = result.output();
      return std::unexpected("`codex mcp list --json` failed" +
                             (output.empty() ? " (exit " + std::to_string(result.status) + ")"
                                             : ": " + platform::prefixCharacters(output, 160)));
    }
    const std::string shape =
        "`codex mcp list --json` answered in a shape this app does not recognise, so its entries could not be told "
        "apart";
    // Parses standard output alone, so text the tool prints to standard error cannot spoil the
    // JSON. An empty array passes and yields no rows.
    auto listing = MCPClientJSON::parse(result.stdout);
    if (!listing || !listing->is_array()) return std::unexpected(shape);
    for (const auto& row : *listing) {
      // One unreadable row rejects the whole listing. Skipping it could hide an entry that already
      // holds the name, and Connect would then treat the name as free.
      if (!row.is_object() || row.empty()) return std::unexpected(shape);
      auto name = row.find("name");
      if (name == row.end() || !name->is_string()) return std::unexpected(shape);
      rows.emplace_back(name->get<std::string>(), row);
    }
  }

  const auto owned = ownedLauncherPaths();
  IntegrationScan scan;
  for (const auto& [name, value] : rows) {
    // The order decides the group: vesk-memory starting a current launcher is ours, starting an
    // earlier one is stale, and starting anything else is nameTaken. Entries with other names that
    // start none of these launchers are left out.
    if (pointsAt(value, owned)) {
      scan.ours.push_back(name);
    } else if (pointsAtAPreviousLauncher(value)) {
      scan.stale.push_back(name);
    } else if (name == MCPClientPaths::entryName && (client == YorvMCPClient::codex || scan.nameTaken.empty())) {
      scan.nameTaken.push_back(name);
    }
  }
  // Codex rows arrive in the tool's order; sorting keeps the names in messages steady between
  // scans.
  std::sort(scan.ours.begin(), scan.ours.end());
  std::sort(scan.stale.begin(), scan.stale.end());
  return scan;
}

}  // namespace shell
