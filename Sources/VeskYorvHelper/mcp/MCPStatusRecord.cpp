/*
 * Rebuilds the status file from the secret store. publishStatus holds the status lock, reads the
 * credential of each known client and reduces it to an observation: present with a token
 * identifier, absent, or unknown with a reason code. publish then merges these observations with
 * the entries parsed from the previous file, so the registration date, the generation count and
 * earlier identifiers carry over. A previous file that cannot be read or parsed counts as no
 * history, not as an error. If the new file cannot be written, the old one is removed.
 */
#include "mcp/MCPStatusRecord.hpp"
#include "YorvJSON.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "Process.hpp"
#include "YorvFormat.hpp"
#include "YorvMCPClient.hpp"
#include "YorvSafeWrite.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "mcp/MCPCredential.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::Json;

const std::vector<std::string>& MCPStatusRecord::directories() {
  static const std::vector<std::string> folders{"run"};
  return folders;
}

// The file carries this short hash prefix in place of the secret; entry() accepts identifiers of
// exactly this form, so both must change together.
std::string MCPStatusRecord::tokenID(const std::string& secret) { return platform::sha256Hex(secret).substr(0, 12); }

std::optional<double> MCPStatusRecord::processStart(pid_t pid) {
  auto facts = platform::processFacts(pid);
  // A start time below one second counts as unknown, which makes Helper::current fall back to the
  // clock.
  if (!facts || facts->startTime < 1) return std::nullopt;
  return facts->startTime;
}

const MCPStatusRecord::Helper& MCPStatusRecord::Helper::current() {
  // Being static, the value is computed on first use and then stays fixed, so even the clock
  // fallback gives one start time for the life of the process.
  static const Helper helper = [] {
    Helper h;
    h.pid = static_cast<std::int32_t>(::getpid());
    h.startedAt = yorv::iso8601(processStart(::getpid()).value_or(Clock::now()));
    return h;
  }();
  return helper;
}

// ---------------------------------------------------------------- carry-over

MCPStatusRecord::Entry MCPStatusRecord::next(const std::optional<Entry>& previous, const Observation& observed,
                                             const std::string& now) {
  // Example: a client at generation 2 whose credential goes absent keeps 2 with no identifiers;
  // when a credential is present again, it becomes generation 3 with a new date. A rotation in
  // between would only add an identifier.
  switch (observed.kind) {
    case Observation::Kind::present: {
      Entry e;
      e.registered = true;
      if (previous && previous->registered == true) {
        e.registeredAt = previous->registeredAt.value_or(now);
        // A registered client has at least generation 1, even if the old file says 0.
        e.registrationGen = std::max<std::int64_t>(previous->registrationGen, 1);
        e.validTokenIDs = previous->validTokenIDs;
        // An identifier already listed keeps its place, so rebuilding with an unchanged credential
        // leaves the list as it was.
        if (std::find(e.validTokenIDs.begin(), e.validTokenIDs.end(), observed.value) == e.validTokenIDs.end())
          e.validTokenIDs.push_back(observed.value);
        // Drops from the front, where the oldest are: with 11 identifiers and a limit of 10, the
        // first one goes.
        if (e.validTokenIDs.size() > keptTokenIDs)
          e.validTokenIDs.erase(e.validTokenIDs.begin(), e.validTokenIDs.end() - keptTokenIDs);
      } else {
        e.registeredAt = now;
        const std::int64_t gen = previous ? previous->registrationGen : 0;
        // The count stays at the largest value instead of overflowing.
        e.registrationGen = gen < std::numeric_limits<std::int64_t>::max() ? gen + 1 : gen;
        e.validTokenIDs = {observed.value};
      }
      return e;
    }
    case Observation::Kind::unknown: {
      // An unreadable store says nothing about the registration, so the old entry is kept and only
      // the reason is added. Once the credential can be read again, the same generation continues
      // and the reason disappears, because the present case starts from a fresh entry.
      Entry e = previous.value_or(Entry{});
      e.unknownReasonCode = observed.value;
      return e;
    }
    case Observation::Kind::absent: {
      Entry e;
      e.registered = false;
      // Only the count survives; without it, the next registration would start at 1 again and look
      // like the first.
      e.registrationGen = previous ? previous->registrationGen : 0;
      return e;
    }
  }
  return Entry{};
}

// ---------------------------------------------------------------- encoding

Json MCPStatusRecord::object(const Entry& entry) {
  yorv::FieldWriter writer;
  writer.nullForAbsent = true;
  // fields() is a non-const template, so a const entry needs the cast to be passed through it.
  const_cast<Entry&>(entry).fields(writer);
  return writer.object;
}

std::optional<std::string> MCPStatusRecord::encode(const std::map<std::string, Entry>& clients,
                                                   const std::string& helperBuild, const Helper& helper,
                                                   const std::string& updatedAt) {
  Json clientObjects = Json::object();
  for (const auto& [name, entry] : clients) clientObjects[name] = object(entry);
  Json document = Json::object();
  document["clients"] = std::move(clientObjects);
  document["helper_build"] = helperBuild;
  document["helper_pid"] = helper.pid;
  document["helper_started_at"] = helper.startedAt;
  // previousClients accepts only this number; after a change here, files already written would
  // read as no history.
  document["schema"] = 1;
  document["updated_at"] = updatedAt;
  // Objects keep their keys sorted, so the text lists them in order at every level.
  return yorv::dumpJson(document);
}

// ---------------------------------------------------------------- the previous file

std::optional<std::string> MCPStatusRecord::readExisting(const std::string& root) {
  auto folder = yorv::YorvSafeWrite::openDirectory(root, directories(), false);
  if (!folder) return std::nullopt;
  // A symbolic link under this name is not followed.
  auto file = platform::PlainFile::open(folder->get(), fileName, /*followLinks=*/false);
  if (!file) return std::nullopt;
  auto bytes = file->read(readLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Accepts a null pointer, so callers can pass a member that may be missing without checking first.
std::optional<std::int64_t> MCPStatusRecord::integer(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  std::int64_t out = 0;
  if (!yorv::JsonCodec<std::int64_t>::read(*value, out)) return std::nullopt;
  return out;
}

std::optional<MCPStatusRecord::Entry> MCPStatusRecord::entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };

  Entry e;
  auto gen = integer(member("registration_gen"));
  // A missing or negative count rejects the whole entry, and the client is then treated as one
  // without history.
  if (!gen || *gen < 0) return std::nullopt;
  e.registrationGen = *gen;

  const Json* ids = member("valid_token_ids");
  if (!ids || !ids->is_array()) return std::nullopt;
  for (const auto& id : *ids) {
    if (!id.is_string()) return std::nullopt;
    const auto& text = id.get_ref<const std::string&>();
    if (text.size() != 12 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    e.validTokenIDs.push_back(text);
  }

  if (const Json* r = member("registered"); r && !r->is_null()) {
    if (!r->is_boolean()) return std::nullopt;
    e.registered = r->get<bool>();
  }
  // Unlike the members above, a date or reason code of the wrong type is ignored and does not
  // reject the entry.
  if (const Json* at = member("registered_at"); at && at->is_string()) e.registeredAt = at->get<std::string>();
  if (const Json* code = member("unknown_reason_code"); code && code->is_string())
    e.unknownReasonCode = code->get<std::string>();
  return e;
}

std::map<std::string, MCPStatusRecord::Entry> MCPStatusRecord::previousClients(const std::optional<std::string>& bytes) {
  std::map<std::string, Entry> out;
  if (!bytes || bytes->size() > readLimit) return out;
  auto document = yorv::parseJson(*bytes);
  if (!document || !document->is_object()) return out;
  auto schema = document->find("schema");
  // A missing schema gives an empty optional, which also differs from 1.
  if (integer(schema == document->end() ? nullptr : &*schema) != 1) return out;
  auto clients = document->find("clients");
  if (clients == document->end() || !clients->is_object()) return out;
  // A malformed entry drops out alone; the other clients keep their history.
  for (auto it = clients->begin(); it != clients->end(); ++it)
    if (auto e = entry(*it)) out.emplace(it.key(), std::move(*e));
  return out;
}

// ---------------------------------------------------------------- publishing

std::expected<std::map<std::string, MCPStatusRecord::Entry>, std::string> MCPStatusRecord::publish(
    const std::map<std::string, Observation>& observed, const std::string& helperBuild, const Helper& helper,
    double unixNow, const std::string& root) {
  const auto previous = previousClients(readExisting(root));
  const std::string now = yorv::iso8601(unixNow);

  std::map<std::string, Entry> clients;
  // Only observed clients reach the new file; a name found solely in the old one is dropped.
  for (const auto& [name, observation] : observed) {
    auto it = previous.find(name);
    clients[name] = next(it == previous.end() ? std::nullopt : std::optional<Entry>(it->second), observation, now);
  }

  std::string failure;
  if (auto bytes = encode(clients, helperBuild, helper, now)) {
    auto written = yorv::YorvSafeWrite::publish(*bytes, root, directories(), fileName, 0600);
    if (written) return clients;
    failure = written.error();
  } else {
    failure = "the status could not be encoded";
  }

  // A file that no longer tells the truth is worse than none.
  auto removed = yorv::YorvSafeWrite::remove(root, directories(), fileName);
  if (removed) return std::unexpected(failure + "; the old file was removed");
  return std::unexpected(failure + "; the old file could not be removed either (" + removed.error() + ")");
}

// ---------------------------------------------------------------- rebuilding from the store

std::expected<void, std::string> MCPCredential::publishStatus(const std::string& reason, const std::string& helperBuild) {
  return publishStatus(reason, helperBuild, AppHome::root(), Clock::now());
}

// `removed` names a client whose credential was taken out on purpose, so that its absence is not
// reported as a loss.
std::expected<void, std::string> MCPCredential::publishStatus(const std::string& reason, const std::string& helperBuild,
                                                              const std::string& appHomeRoot, double unixNow,
                                                              std::optional<yorv::YorvMCPClient> removed) {
  // Held from reading the old file until the new one is published; otherwise two rebuilds could
  // merge from the same old file and one would lose the other's changes.
  std::lock_guard guard(statusLock());
  const auto previous = MCPStatusRecord::previousClients(MCPStatusRecord::readExisting(appHomeRoot));
  std::map<std::string, MCPStatusRecord::Observation> observed;
  for (auto client : yorv::allCases<yorv::YorvMCPClient>()) {
    const std::string name(yorv::rawValue(client));
    // Two levels: an error means the store could not be read, an empty optional means it holds no
    // item for the client.
    auto blob = readBlob(client, false);
    if (!blob) {
      // Reported as unknown, not absent, since absent would end the registration and raise its
      // generation on the next successful read.
      observed[name] = MCPStatusRecord::Observation::unknown("keychain_unreadable");
    } else if (!*blob) {
      observed[name] = MCPStatusRecord::Observation::absent();
      // Registered at the last rebuild and gone now, though nobody here took
      // it out: the person removed the item elsewhere, or the store lost it.
      auto before = previous.find(name);
      // With no `removed` client this comparison is false for each client.
      if (client == removed) {
        forgetMissing(appHomeRoot, client);
      } else if (before != previous.end() && before->second.registered == true && !missing(appHomeRoot, client)) {
        noteMissing(appHomeRoot, client);
        Log::write("mcp credential of " + name + " is gone from the keyring (" + reason +
                   "); the client is not connected until Connect makes a new one");
      }
    } else if (auto record = decode(**blob, client)) {
      // A readable credential ends an earlier missing mark, so a later loss is noted and logged
      // again.
      forgetMissing(appHomeRoot, client);
      observed[name] = MCPStatusRecord::Observation::present(MCPStatusRecord::tokenID(record->secret));
      // The identifier is derived before this point, as the secret is gone afterwards.
      platform::wipeSecret(record->secret);
    } else {
      observed[name] = MCPStatusRecord::Observation::unknown("credential_unreadable");
    }
    // Covers the raw bytes whether or not they could be decoded.
    if (blob && *blob) platform::wipeSecret(**blob);
  }
  auto published =
      MCPStatusRecord::publish(observed, helperBuild, MCPStatusRecord::Helper::current(), unixNow, appHomeRoot);
  if (published) return {};
  Log::write("mcp status not written (" + reason + "): " + published.error());
  return std::unexpected(published.error());
}

}  // namespace helper
