/*
 * Publishes the ingest role's state to run/roles.json and looks after the services' log files.
 * publishRolesLocked() takes the present state from currentFrom(), compares it with what the last
 * good write showed and writes on a change, a due refresh or a forced call; nextPublishLocked()
 * works out from the same fields when that will be. Those fields have no lock of their own and
 * belong to the runtime queue. Rotation and the last-line read do not use them.
 */
#include "runtime/ServiceLogs.hpp"
#include "YorvJSON.hpp"

#include "YorvFormat.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "Text.hpp"

#include <fstream>

namespace helper {

using yorv::Json;
using yorv::YorvRole;

Json ServiceLogs::rolesDocument(const std::optional<yorv::YorvLane>& lane, const std::optional<IngestRetryWait>& wait,
                                bool planned, std::int32_t helperPID, double now) {
  Json ingest = Json::object();
  ingest["state"] = RolesFile::ingestState(lane, wait, planned);
  // The retry keys appear only during an active wait, so their absence means that no retry is
  // pending.
  if (wait && wait->active()) {
    ingest["cause"] = std::string(wait->cause.rawValue());
    ingest["since"] = yorv::iso8601(wait->since);
    ingest["next_try_at"] = yorv::iso8601(wait->nextTry);
    ingest["tries"] = wait->tries;
  }
  Json document = Json::object();
  document["schema"] = 1;
  document["written_at"] = yorv::iso8601(now);
  document["helper_pid"] = helperPID;
  document["roles"] = Json{{"ingest", ingest}};
  return document;
}

ServiceLogs::Current ServiceLogs::currentFrom() {
  Current c;
  // Lane and mode are copied in one hold of the state lock so that they belong together; the retry
  // hook is called after the lock is released.
  const auto mode = core_.withState([&c](LockedState& s) {
    if (auto it = s.lanes.find(YorvRole::ingest); it != s.lanes.end()) c.lane = it->second;
    return s.libraryMode;
  });
  c.wait = ingestRetry ? ingestRetry() : std::nullopt;
  for (const auto& spec : Plan::active(mode))
    if (spec.role == YorvRole::ingest) c.planned = true;
  c.from = WrittenFrom{RolesFile::ingestState(c.lane, c.wait, c.planned), std::nullopt};
  // An inactive wait is left out of the comparison, because the document does not show it and a
  // change in it needs no write.
  if (c.wait && c.wait->active()) c.from.wait = c.wait;
  return c;
}

void ServiceLogs::publishRolesLocked(bool force) {
  const double clock = core_.uptime();
  // What the document says besides its time: with nothing changed and its
  // refresh not due, the tick builds nothing.
  auto [lane, wait, planned, from] = currentFrom();
  if (!force) {
    // A failure holds back unforced writes even when the state has changed: after one at uptime
    // 100, the next try comes at 130.
    if (failedAt_ && clock - *failedAt_ < rolesRefresh) return;
    if (writtenFrom_ && from == *writtenFrom_ && writtenAt_ && clock - *writtenAt_ < rolesRefresh) return;
  }
  const Json document = rolesDocument(lane, wait, planned, core_.environment().pid, core_.now());
  std::string text;
  // dump() throws on strings that are not valid UTF-8; the round is then given up with the fields
  // unchanged.
  try {
    text = document.dump();  // nlohmann objects keep their keys sorted
  } catch (...) {
    return;
  }
  // A change of state is forced to the disk; the heartbeat that only
  // renews its time is not (the next one comes in 30 s, and a crash loses
  // nothing a restart does not write again).
  const bool heartbeat = !force && writtenFrom_ && from == *writtenFrom_;
  if (auto written = AppHome::publish(text, core_.appHome() + "/run/roles.json", true, !heartbeat); !written) {
    failedAt_ = clock;
    const std::string description = written.error().description();
    // The same failure repeated every 30 s gives one log line; a different text is logged again.
    if (writeTrouble_ != description)
      core_.log("run/roles.json could not be written: " + description + "; trying again in 30s");
    writeTrouble_ = description;
    return;
  }
  // Recorded only after a good write, so that after a failed one the change still counts as
  // unpublished.
  writtenAt_ = clock;
  writtenFrom_ = std::move(from);
  failedAt_.reset();
  if (writeTrouble_) {
    core_.log("run/roles.json written again");
    writeTrouble_.reset();
  }
}

std::optional<double> ServiceLogs::nextPublishLocked() {
  const double clock = core_.uptime();
  // The checks follow the order of publishRolesLocked(), so a failure outranks a change. With a
  // write at uptime 100 and no change since, a call at 112 returns 18; an overdue write gives a
  // negative number.
  if (failedAt_) return *failedAt_ + rolesRefresh - clock;
  if (!writtenAt_ || !writtenFrom_) return 0.0;
  if (currentFrom().from != *writtenFrom_) return 0.0;
  return *writtenAt_ + rolesRefresh - clock;
}

void ServiceLogs::rotateLog(YorvRole role) {
  const std::string name(yorv::rawValue(role));
  const auto outcome = LogRotation::rotateIfNeeded(core_.logPath(role));
  auto& trouble = core_.queueState().rotationTrouble;
  switch (outcome.kind) {
    case LogRotation::Outcome::Kind::notNeeded: return;
    case LogRotation::Outcome::Kind::rotated:
      // erase() returns 1 only if a failure was on record, so an ordinary rotation is silent and a
      // recovery is logged.
      if (trouble.erase(role)) core_.log(name + ".log rotated again");
      return;
    case LogRotation::Outcome::Kind::failed: {
      // The same text again returns here, before the log line and the lane's reason are touched.
      if (auto it = trouble.find(role); it != trouble.end() && it->second == outcome.text) return;
      trouble[role] = outcome.text;
      core_.log(name + ".log could not be rotated: " + outcome.text);
      core_.withState([&](LockedState& s) {
        if (auto it = s.lanes.find(role); it != s.lanes.end()) it->second.reason = "its log cannot be rotated: " + outcome.text;
      });
      return;
    }
  }
}

std::optional<std::string> ServiceLogs::lastLogLine(YorvRole role, std::size_t limit) {
  std::ifstream in(core_.logPath(role), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  // For a file of 10000 bytes and a limit of 4096, reading starts at 5904; a shorter file is read
  // from 0. The first line read may therefore be cut at its front.
  const std::streamoff start = end > static_cast<std::streamoff>(limit) ? end - static_cast<std::streamoff>(limit) : 0;
  if (limit == 0) return std::nullopt;
  in.clear();
  in.seekg(start);
  std::string bytes(static_cast<std::size_t>(end - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  // The log can change between measuring and reading, so the buffer is cut to the bytes that
  // really arrived.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return platform::lastLine(bytes);
}

}  // namespace helper
