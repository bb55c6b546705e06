/*
 * Reads small files through MCPSafePath with a size cap and a home folder, and publishes the
 * notice record through YorvSafeWrite. The folders both need are cut from the path itself, so the
 * notice path must lie one folder below the app home. Changing the setting loads the record,
 * alters one key and writes the whole back.
 */
#include "AgentConnections.hpp"
#include "YorvJSON.hpp"

#include "YorvSafeWrite.hpp"
#include "connections/ConnectionIntentRecord.hpp"
#include "connections/MCPSafePath.hpp"

namespace shell {

using yorv::Json;

namespace {

constexpr std::int64_t kNoticeRecordCap = 262144;
constexpr std::int64_t kMachineKeyCap = 4096;

// "a/b" gives "a", "/a" gives "/", and a bare name gives ".".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AgentConnectionNoticeFile::Load AgentConnectionNoticeFile::load(const std::string& path) {
  // Two levels up: "/h/state/x.json" gives "/h".
  const std::string home = directoryOf(directoryOf(path));
  auto outcome = MCPSafePath::openRegularFile(path, home, kNoticeRecordCap, MCPSafePath::defaultHome());
  if (std::holds_alternative<MCPSafePath::Missing>(outcome)) return Load{LoadKind::missing, Json::object()};
  const auto* opened = std::get_if<MCPSafePath::Opened>(&outcome);
  if (!opened) return Load{LoadKind::unreadable, Json::object()};
  auto json = yorv::parseJson(opened->data);
  // Valid JSON that is not an object, such as an array, counts as unreadable too.
  if (!json || !json->is_object()) return Load{LoadKind::unreadable, Json::object()};
  return Load{LoadKind::object, std::move(*json)};
}

std::expected<void, std::string> AgentConnectionNoticeFile::write(const Json& record, const std::string& path) {
  auto bytes = yorv::dumpJson(record);
  // Returns before anything is published, so an existing record stays as it was.
  if (!bytes) return std::unexpected("the notification record could not be encoded");
  const std::string folder = directoryOf(path);
  return yorv::YorvSafeWrite::publish(*bytes, directoryOf(folder), {lastComponent(folder)}, lastComponent(path), 0600);
}

bool AgentConnectionNoticeFile::notifyEnabled(const Json& record) {
  if (!record.is_object()) return true;
  auto notify = record.find("notify");
  // Only a real boolean counts: the number 0 or the string "false" leaves notices on.
  if (notify != record.end() && notify->is_boolean()) return notify->get<bool>();
  return true;
}

std::expected<void, std::string> AgentConnectionNoticeFile::setNotifyEnabled(bool on, const std::string& path) {
  auto loaded = load(path);
  // A missing or unreadable record starts as an empty object, so the file then holds "notify"
  // alone.
  Json record = loaded.kind == LoadKind::object ? std::move(loaded.record) : Json::object();
  record["notify"] = on;
  return write(record, path);
}

std::optional<std::string> AgentConnectionFiles::readMachineKey(const std::string& path) {
  auto outcome = MCPSafePath::openRegularFile(path, directoryOf(path), kMachineKeyCap, MCPSafePath::defaultHome());
  const auto* opened = std::get_if<MCPSafePath::Opened>(&outcome);
  // Missing, refused and unreadable files all end as no key; checking the content is left to
  // ConnectionIntentRecord.
  if (!opened) return std::nullopt;
  return ConnectionIntentRecord::machineKey(opened->data);
}

}  // namespace shell
