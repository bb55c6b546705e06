/*
 * Keeps a JSON map from client name to the time of its last connect, in one file under the app
 * home. Both writers hold one process-wide mutex, recordConnect over its whole read, change and
 * publish, so two connects at once in this process cannot drop each other's entry. Readers take no
 * lock and get an empty map when the file cannot be read or parsed.
 */
#include "MCPCredential.hpp"
#include "YorvJSON.hpp"

#include "YorvFormat.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace helper {

namespace {

std::string recordPath(const std::string& appHomeRoot) { return appHomeRoot + "/run/mcp-connects.json"; }

}  // namespace

std::mutex& MCPCredential::clock() {
  static std::mutex* lock = new std::mutex;  // kept for the life of the process
  return *lock;
}

std::map<std::string, std::string> MCPCredential::readConnects(const std::string& appHomeRoot) {
  auto data = AppHome::boundedRead(recordPath(appHomeRoot), AppHome::boundedReadCeiling);
  if (!data) return {};
  auto j = yorv::parseJson(*data);
  if (!j) return {};
  return yorv::fromJson<std::map<std::string, std::string>>(*j).value_or(std::map<std::string, std::string>{});
}

std::map<std::string, std::string> MCPCredential::readConnects() { return readConnects(AppHome::root()); }

void MCPCredential::recordConnect(const std::string& appHomeRoot, yorv::YorvMCPClient client, double unixNow) {
  std::lock_guard guard(clock());
  auto connects = readConnects(appHomeRoot);
  connects[std::string(yorv::rawValue(client))] = yorv::iso8601(unixNow);
  auto j = yorv::toJson(connects);
  if (!j) return;
  auto text = yorv::dumpJson(*j);
  if (!text) return;
  (void)AppHome::publish(*text, recordPath(appHomeRoot), true);
}

void MCPCredential::keepConnectionRecord(const std::string& appHomeRoot) {
  std::lock_guard guard(clock());
  struct stat st {};
  // Writes the empty map only when the name is surely absent: lstat does not follow links, so even
  // a dangling link counts as present.
  if (::lstat(recordPath(appHomeRoot).c_str(), &st) == 0 || errno != ENOENT) return;
  (void)AppHome::publish("{}", recordPath(appHomeRoot), true);
}

void MCPCredential::recordConnect(yorv::YorvMCPClient client) {
  recordConnect(AppHome::root(), client, Clock::now());
}

}  // namespace helper
