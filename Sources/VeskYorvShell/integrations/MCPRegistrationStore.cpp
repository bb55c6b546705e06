/*
 * Keeps two JSON files in the same "run" folder: an object of registration records keyed by
 * client, and an array of launcher paths. Each update loads the whole file, changes it in memory
 * and publishes the whole result, so what an update keeps depends on what its load step accepted.
 * Registration updates go through loadObject, which tells a missing file from a refused one, and
 * they stop on the second. Decoding is strict per record, and a record that fails it is hidden
 * from readers but survives updates to other clients.
 */
#include "integrations/MCPRegistrationStore.hpp"

#include "integrations/MCPClientFiles.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "Files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace shell {

std::optional<std::string> MCPRegistrationStore::directoryOverride;
std::optional<std::string> MCPLauncherHistory::directoryOverride;

namespace {

using nlohmann::json;

// The folder is made only for a write: a read (an uninstall of a copy that
// never ran, say) must not bring an app home into being.
std::string runFile(const std::string& root, const char* name, bool forWriting = true) {
  const std::string run = root + "/run";
  if (forWriting) (void)platform::makeDirectories(run);  // a failure shows in the publish that follows
  return run + "/" + name;
}

std::string storeRoot() { return MCPRegistrationStore::directoryOverride.value_or(AppHomePath::root()); }

std::string historyRoot() {
  // The history's own override wins, then the store's, then the app home, so redirecting the store
  // alone moves both files together.
  return MCPLauncherHistory::directoryOverride.value_or(
      MCPRegistrationStore::directoryOverride.value_or(AppHomePath::root()));
}

std::optional<MCPRegistrationRecord> decode(const json& value) {
  if (!value.is_object()) return std::nullopt;
  MCPRegistrationRecord r;
  // Each key is paired with the address of its field in r, so the loop below checks and fills all
  // of them the same way.
  const std::pair<const char*, std::string*> keys[] = {{"client", &r.client},       {"configPath", &r.configPath},
                                                        {"backupPath", &r.backupPath}, {"afterConnectDigest", &r.afterConnectDigest},
                                                        {"tier", &r.tier},           {"at", &r.at}};
  for (const auto& [key, field] : keys) {
    auto it = value.find(key);
    // One missing or non-string key rejects the whole record: {"at": 5} is never half-filled.
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // Kept since later: a record without it is still a record.
  if (auto it = value.find("configMode"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    r.configMode = it->get<std::string>();
  }
  return r;
}

json encodeJSON(const MCPRegistrationRecord& r) {
  json out{{"client", r.client}, {"configPath", r.configPath}, {"backupPath", r.backupPath},
           {"afterConnectDigest", r.afterConnectDigest}, {"tier", r.tier}, {"at", r.at}};
  // Left out when empty, so a record that was read without the key is written back without it.
  if (!r.configMode.empty()) out["configMode"] = r.configMode;
  return out;
}

// The file as a JSON object: an empty one when missing; nothing when it is
// there but refused, not JSON or not an object.
std::optional<json> loadObject(const std::string& path) {
  auto read = MCPConfigFile::read(path);
  if (std::holds_alternative<MCPConfigFile::Missing>(read)) return json::object();
  const auto* bytes = std::get_if<std::string>(&read);
  // Missing was handled above, so no bytes here means the read was refused. Answering nothing
  // rather than an empty object is what stops write and put from replacing that file.
  if (!bytes) return std::nullopt;
  // With exceptions off, bad input gives a discarded value, which is not an object. A file of zero
  // bytes ends here too and is not treated as missing.
  json parsed = json::parse(*bytes, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string notUpdatable(const std::string& path) {
  return path + " is not a registration record this app can update, so it was left as it is";
}

std::expected<void, std::string> publishObject(const std::string& path, const json& object) {
  std::string bytes;
  try {
    // dump throws on a string that is not valid UTF-8, which a file path can be.
    bytes = object.dump();
  } catch (const std::exception&) {
    return std::unexpected("could not encode the registration record");
  }
  return MCPAtomicWrite::publish(bytes, path, 0600);
}

}  // namespace

std::string MCPRegistrationStore::file() {
  return runFile(directoryOverride.value_or(AppHomePath::root()), "mcp-registrations.json");
}

MCPRegistrationStore::Records MCPRegistrationStore::read() {
  return readFrom(runFile(storeRoot(), "mcp-registrations.json", false));
}

MCPRegistrationStore::Records MCPRegistrationStore::readFrom(const std::string& path) {
  Records out;
  auto object = loadObject(path);
  if (!object) return out;
  // The map key is the member's name in the file; the record's own client field is not compared
  // with it.
  for (const auto& [key, value] : object->items())
    if (auto record = decode(value)) out.emplace(key, std::move(*record));
  return out;
}

std::expected<void, std::string> MCPRegistrationStore::write(const Records& records) {
  const std::string path = file();
  auto object = loadObject(path);
  if (!object) return std::unexpected(notUpdatable(path));
  // Members this app cannot read are someone's data: they stay as they are.
  json next = json::object();
  // A decodable member absent from `records` is dropped, which is how a caller deletes one: with
  // codex and claude-code on file plus "x": 5, passing only codex leaves codex and "x".
  for (const auto& [key, value] : object->items())
    if (!decode(value)) next[key] = value;
  // Runs second, so a given record replaces an undecodable member of the same name.
  for (const auto& [client, record] : records) next[client] = encodeJSON(record);
  return publishObject(path, next);
}

std::expected<void, std::string> MCPRegistrationStore::put(const MCPRegistrationRecord& record) {
  const std::string path = file();
  auto object = loadObject(path);
  if (!object) return std::unexpected(notUpdatable(path));
  (*object)[record.client] = encodeJSON(record);
  return publishObject(path, *object);
}

std::string MCPRegistrationStore::encode(const MCPRegistrationRecord& record) { return encodeJSON(record).dump(); }

std::string MCPLauncherHistory::file() {
  return runFile(directoryOverride.value_or(
                     MCPRegistrationStore::directoryOverride.value_or(AppHomePath::root())),
                 "mcp-launchers.json");
}

std::vector<std::string> MCPLauncherHistory::read() {
  auto read = MCPConfigFile::read(runFile(historyRoot(), "mcp-launchers.json", false));
  const auto* bytes = std::get_if<std::string>(&read);
  if (!bytes) return {};
  json parsed = json::parse(*bytes, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : parsed) {
    // One item of another type discards the list: ["/a", 5] reads as empty, not as "/a".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<void, std::string> MCPLauncherHistory::remember(const std::string& path) {
  if (path.empty()) return {};
  auto paths = read();
  // Paths are compared as exact strings, so two spellings of one location are both kept.
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) return {};
  paths.push_back(path);
  std::string bytes;
  try {
    bytes = json(paths).dump();
  } catch (const std::exception&) {
    return std::unexpected("could not encode the launcher history");
  }
  auto published = MCPAtomicWrite::publish(bytes, file(), 0600);
  if (!published) AppLog::write("could not record the launcher path " + path + ": " + published.error());
  return published;
}

}  // namespace shell
