/*
 * Keeps one credential per client in the keyring, decides whether each client may write, and
 * builds the status rows and the token registry from that. A stored item is read as text, decoded
 * into a Record and judged by recordWrites; a change staged in memory takes the stored item's
 * place while the registry is built, and a staged switch overrides the saved one. Staged, served
 * and locked state sit in one table under stagingLock. Each accessor takes that lock itself and it
 * is not recursive, so a caller must not already hold it.
 */
#include "MCPCredential.hpp"
#include "YorvJSON.hpp"

#include "Crypto.hpp"
#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "core/KeychainStore.hpp"
#include "Files.hpp"
#include "YorvSafeWrite.hpp"
#include "mcp/MCPStatusRecord.hpp"

#include <algorithm>
#include <set>

namespace helper {

using platform::SecretInteraction;
using platform::SecretStatusCode;
using yorv::YorvLibraryMode;
using yorv::YorvMCPClient;
using yorv::YorvMCPClients;

namespace {

std::string credentialClientName(YorvMCPClient client) { return std::string(yorv::rawValue(client)); }

// What the staging lock guards; none of it outlives the process.
struct Tables {
  // Pending credential changes, with their secrets in clear, so an entry is wiped before it is
  // replaced or erased.
  std::map<YorvMCPClient, MCPCredential::Staging> staging;
  // Pending write switches, looked up before the stored record by writeGrant and registrySnapshot.
  std::map<YorvMCPClient, bool> grantStaging;
  // Scopes by client as last given to setServed; while unset, statuses has nothing to compare a
  // saved switch with.
  std::optional<MCPCredential::ScopeMap> served;
  // Clients whose keyring item was held back as locked; registrySnapshot sets or clears the entry
  // each time it reads an item.
  std::set<YorvMCPClient> locked;
};

// Hands out the shared table without locking it: take stagingLock first and hold it for as long as
// the reference is used.
Tables& tables() {
  static Tables* t = new Tables;  // kept for the life of the process
  return *t;
}

// Quotes the label that writeRecord stores the item under, so the user can find it in a keyring
// program. Deleting comes first in the advice, then setting the client up again.
std::string unreadableItem(YorvMCPClient client) {
  const std::string display = YorvMCPClients::display(client);
  const std::string fix = client == YorvMCPClient::wiki ? std::string("press Turn on for the wiki command")
                                                        : "press Connect for " + display;
  return "the " + credentialClientName(client) +
         " credential in the keyring is not one this build can read; delete the item \"" + MCPCredential::label(client) +
         "\" from your keyring (for example in Passwords and Keys), then " + fix;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ---------------------------------------------------------------- locks and tables

std::recursive_mutex& MCPCredential::operationLock() {
  // Recursive, so an operation that holds it can call another that takes it on the same thread.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::mutex& MCPCredential::stagingLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::mutex& MCPCredential::statusLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void MCPCredential::stage(YorvMCPClient client, Staging change) {
  std::lock_guard g(stagingLock());
  // Indexing creates an empty entry for a client with nothing staged, so a first change and a
  // replacement take the same path. The old secret is wiped before the move, which could otherwise
  // free its buffer with the text still in it.
  auto& staged = tables().staging[client];
  platform::wipeSecret(staged.secret);
  staged = std::move(change);
}

void MCPCredential::unstage(YorvMCPClient client) {
  std::lock_guard g(stagingLock());
  auto it = tables().staging.find(client);
  if (it == tables().staging.end()) return;
  // Has to come before the erase, which frees the memory without clearing it.
  platform::wipeSecret(it->second.secret);
  tables().staging.erase(it);
}

// Returns a copy, secret included, so the entry may change as soon as the lock is released. The
// caller has to wipe its copy, as registrySnapshot does.
std::optional<MCPCredential::Staging> MCPCredential::staged(YorvMCPClient client) {
  std::lock_guard g(stagingLock());
  auto it = tables().staging.find(client);
  if (it == tables().staging.end()) return std::nullopt;
  return it->second;
}

void MCPCredential::stageGrant(YorvMCPClient client, bool allowed) {
  std::lock_guard g(stagingLock());
  tables().grantStaging[client] = allowed;
}

void MCPCredential::unstageGrant(YorvMCPClient client) {
  std::lock_guard g(stagingLock());
  tables().grantStaging.erase(client);
}

// No value means no switch is pending and the stored record decides; false is a pending answer of
// its own, read only.
std::optional<bool> MCPCredential::stagedGrant(YorvMCPClient client) {
  std::lock_guard g(stagingLock());
  auto it = tables().grantStaging.find(client);
  if (it == tables().grantStaging.end()) return std::nullopt;
  return it->second;
}

void MCPCredential::setServed(std::optional<ScopeMap> scopes) {
  std::lock_guard g(stagingLock());
  tables().served = std::move(scopes);
}

std::optional<MCPCredential::ScopeMap> MCPCredential::served() {
  std::lock_guard g(stagingLock());
  return tables().served;
}

namespace {

// The clients noted missing, as run/mcp-missing.json lists them; none when
// the file is not there, not a regular file of this size, or not the list.
std::set<YorvMCPClient> missingClients(const std::string& root) {
  std::set<YorvMCPClient> out;
  auto folder = yorv::YorvSafeWrite::openDirectory(root, MCPStatusRecord::directories(), false);
  if (!folder) return out;
  auto file = platform::PlainFile::open(folder->get(), MCPCredential::missingFileName, /*followLinks=*/false);
  if (!file) return out;
  auto bytes = file->read(4096);
  if (!bytes) return out;
  auto document = yorv::parseJson(*bytes);
  if (!document || !document->is_object()) return out;
  auto clients = document->find("clients");
  if (clients == document->end() || !clients->is_array()) return out;
  // An entry that is not a string or names no known client is passed over without refusing the
  // list, so the next keepMissing writes the file without it.
  for (const auto& name : *clients)
    if (name.is_string())
      if (auto client = yorv::fromRaw<YorvMCPClient>(name.get<std::string>())) out.insert(*client);
  return out;
}

// An empty set removes the file rather than writing an empty list; missingClients reads both as
// nobody missing. A failure is logged and not returned, so the callers go on without the note.
void keepMissing(const std::string& root, const std::set<YorvMCPClient>& clients) {
  if (clients.empty()) {
    if (auto removed = yorv::YorvSafeWrite::remove(root, MCPStatusRecord::directories(), MCPCredential::missingFileName);
        !removed)
      Log::write("mcp missing credentials not cleared: " + removed.error());
    return;
  }
  yorv::Json names = yorv::Json::array();
  for (auto client : clients) names.push_back(credentialClientName(client));
  const std::string text = yorv::Json{{"clients", names}, {"version", 1}}.dump() + "\n";
  if (auto written = yorv::YorvSafeWrite::publish(text, root, MCPStatusRecord::directories(),
                                                  MCPCredential::missingFileName, 0600);
      !written)
    Log::write("mcp missing credentials not recorded: " + written.error());
}

}  // namespace

// Only rebuilds of the status file change the note, and they hold the status
// lock; a status answer reads it.
void MCPCredential::noteMissing(const std::string& appHomeRoot, YorvMCPClient client) {
  // Read, change and write are separate steps with no lock taken here. Without the caller's lock,
  // two rebuilds could start from the same list and the later write would lose the other's client.
  auto clients = missingClients(appHomeRoot);
  // The insert reports whether the client was new, so noting it again writes nothing.
  if (clients.insert(client).second) keepMissing(appHomeRoot, clients);
}

void MCPCredential::forgetMissing(const std::string& appHomeRoot, YorvMCPClient client) {
  auto clients = missingClients(appHomeRoot);
  // Forgetting a client that is not listed touches no file; forgetting the last one hands over an
  // empty set, which removes it.
  if (clients.erase(client) > 0) keepMissing(appHomeRoot, clients);
}

bool MCPCredential::missing(const std::string& appHomeRoot, YorvMCPClient client) {
  return missingClients(appHomeRoot).contains(client);
}

void MCPCredential::setLocked(YorvMCPClient client, bool locked) {
  std::lock_guard g(stagingLock());
  if (locked) tables().locked.insert(client);
  else tables().locked.erase(client);
}

std::set<YorvMCPClient> MCPCredential::locked() {
  std::lock_guard g(stagingLock());
  return tables().locked;
}

// A prompt the person cancelled counts as locked too: in both cases the item was withheld, which
// says nothing about whether it is there or readable.
bool MCPCredential::isLockedStatus(platform::SecretStatus status) {
  return status == SecretStatusCode::interactionNotAllowed || status == SecretStatusCode::userCanceled;
}

// ---------------------------------------------------------------- names and scopes

MCPCredential::Query MCPCredential::query(YorvMCPClient client) {
  // The account is the client's raw name under one shared service. Changing either string would
  // leave the items already stored unfound.
  return {yorv::YorvNames::mcpKeychainService(), credentialClientName(client)};
}

// Not part of the lookup, which goes by service and account alone.
std::string MCPCredential::label(YorvMCPClient client) {
  return "Ombrel Viraro \u2014 MCP credential for " + YorvMCPClients::display(client);
}

std::string MCPCredential::writeScope(YorvMCPClient client) {
  return client == YorvMCPClient::wiki ? "wiki-write" : "agent-write";
}

std::vector<std::string> MCPCredential::scopes(YorvMCPClient client, bool mayWrite) {
  // The wiki client with writing gets wiki-read and wiki-write; another client without it gets
  // just read. Whether a served client may write is later told by looking for the writeScope name
  // in this list.
  std::vector<std::string> out{client == YorvMCPClient::wiki ? "wiki-read" : "read"};
  if (mayWrite) out.push_back(writeScope(client));
  return out;
}

// ---------------------------------------------------------------- reading

std::expected<std::optional<std::string>, platform::SecretStatus> MCPCredential::readStored(YorvMCPClient client,
                                                                                          bool interactive) {
  // Three outcomes: the text, an empty optional when there is no item, or the keyring's status for
  // any other failure.
  const Query q = query(client);
  auto data = KeychainStore::shared().copyData(q.service, q.account,
                                               interactive ? SecretInteraction::allowed : SecretInteraction::notAllowed);
  if (data) {
    // Decoding makes a second copy, so the raw bytes are wiped here and the returned text is the
    // caller's to wipe.
    std::optional<std::string> text(platform::decodeUTF8Lossy(*data));
    platform::wipeSecret(*data);
    return text;
  }
  // Counted as success, so callers can tell a client that was never set up from a keyring that
  // failed.
  if (data.error() == SecretStatusCode::itemNotFound) return std::optional<std::string>{};
  return std::unexpected(data.error());
}

std::string MCPCredential::unreturned(YorvMCPClient client, platform::SecretStatus status) {
  return "the keyring would not return the " + credentialClientName(client) + " credential: " +
         KeychainStore::statusText(status);
}

// Works from the sentence alone, since readBlob has already turned the status into text: it
// rebuilds what unreturned says for each locked status and compares. The failure must be passed on
// word for word and for the same client, or it no longer matches.
bool MCPCredential::refusedAsLocked(YorvMCPClient client, const std::string& failure) {
  // The same two statuses as in isLockedStatus; a change to one list belongs in the other.
  for (auto status : {SecretStatusCode::interactionNotAllowed, SecretStatusCode::userCanceled})
    if (failure == unreturned(client, status)) return true;
  return false;
}

std::expected<std::optional<std::string>, std::string> MCPCredential::readBlob(YorvMCPClient client,
                                                                               bool interactive) {
  auto stored = readStored(client, interactive);
  if (!stored) return std::unexpected(unreturned(client, stored.error()));
  return std::move(*stored);
}

// The first character tells the two stored forms apart. Text starting with a brace must be a JSON
// object, as in {"secret":"abc","write":true}, which gives the secret abc with mayWrite true.
// Other text is the bare secret: abc gives the secret abc with mayWrite unset. Empty text is
// refused.
std::expected<MCPCredential::Record, std::string> MCPCredential::decode(std::string_view text, YorvMCPClient client) {
  if (!text.empty() && text.front() == '{') {
    auto json = yorv::parseJson(text);
    if (!json || !json->is_object()) return std::unexpected(unreadableItem(client));
    Record record;
    // The secret is moved out of the parsed value; a refusal wipes it.
    auto unreadable = [&] {
      platform::wipeSecret(record.secret);
      return std::unexpected(unreadableItem(client));
    };
    for (auto it = json->begin(); it != json->end(); ++it) {
      if (it.key() == "secret") {
        if (!it->is_string()) return unreadable();
        record.secret = std::move(it->get_ref<std::string&>());
        if (record.secret.empty()) return unreadable();
      } else if (it.key() == "write") {
        if (!it->is_boolean()) return unreadable();
        record.mayWrite = it->get<bool>();
      } else {
        // An unknown key does not make the item unreadable; its name is kept so that recordWrites
        // can hold back writing.
        record.ignoredKeys.push_back(it.key());
      }
    }
    // Catches an object without a secret key; an empty value was already refused in the loop.
    if (record.secret.empty()) return unreadable();
    // Gives the sentence in recordWrites the same order of names however the item listed them.
    std::sort(record.ignoredKeys.begin(), record.ignoredKeys.end());
    return record;
  }
  // The switch stays unset rather than false, which recordWrites answers with a reason of its own.
  if (!text.empty()) return Record{std::string(text), std::nullopt, {}};
  return std::unexpected("the " + credentialClientName(client) + " credential is empty");
}

// Reads interactively, so the keyring may ask the person. No stored item is a success holding
// nothing.
std::expected<std::optional<MCPCredential::Record>, std::string> MCPCredential::readRecord(YorvMCPClient client) {
  auto blob = readBlob(client, true);
  if (!blob) return std::unexpected(blob.error());
  if (!*blob) return std::optional<Record>{};
  auto record = decode(**blob, client);
  platform::wipeSecret(**blob);
  if (!record) return std::unexpected(record.error());
  return std::optional<Record>{std::move(*record)};
}

std::expected<std::optional<std::string>, std::string> MCPCredential::read(YorvMCPClient client) {
  auto record = readRecord(client);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<std::string>{};
  // The secret itself goes to the caller, who has to wipe it after use.
  return std::optional<std::string>{std::move((*record)->secret)};
}

// ---------------------------------------------------------------- writing

std::string MCPCredential::encode(const Record& record) {
  // The plain form only for a secret that cannot be taken for the JSON form
  // when it is read back.
  if (!record.mayWrite && !record.secret.starts_with('{')) return record.secret;
  // Reached when there is a switch to keep or the secret starts with a brace. A secret {x without
  // a switch becomes {"secret":"{x"}: the switch is left out rather than written as false, so that
  // it reads back as unset.
  yorv::Json object = yorv::Json::object();
  object["secret"] = record.secret;
  if (record.mayWrite) object["write"] = *record.mayWrite;
  auto text = yorv::dumpSecretJson(object);
  // The object holds its own copy of the secret, no longer needed once the text is made. A failed
  // dump returns empty text, which writeRecord refuses to store.
  platform::wipeSecret(object["secret"].get_ref<std::string&>());
  return text ? std::move(*text) : std::string();
}

std::expected<void, std::string> MCPCredential::writeRecord(YorvMCPClient client, const Record& record) {
  std::string text = encode(record);
  // Declared after the text, so it is destroyed first and wipes it while it still exists, on every
  // return below.
  const platform::ScopedWipe wipeText(text);
  // An empty item would read back as "the credential is empty" and take the
  // place of a working one.
  if (text.empty()) return std::unexpected("the " + credentialClientName(client) + " credential could not be encoded, so nothing was written");
  const Query q = query(client);
  auto status = KeychainStore::shared().replace(q.service, q.account, label(client), text, SecretInteraction::allowed);
  if (status == SecretStatusCode::success) return {};
  return std::unexpected("the keyring refused the write: " + KeychainStore::statusText(status));
}

std::expected<void, std::string> MCPCredential::revoke(YorvMCPClient client) {
  const Query q = query(client);
  auto status = KeychainStore::shared().remove(q.service, q.account, SecretInteraction::allowed);
  // An item already gone counts as removed, so revoking twice succeeds.
  if (status == SecretStatusCode::success || status == SecretStatusCode::itemNotFound) return {};
  return std::unexpected("the keyring refused the removal: " + KeychainStore::statusText(status));
}

// ---------------------------------------------------------------- write grants

MCPCredential::Grant MCPCredential::recordWrites(const std::optional<Record>& record, YorvLibraryMode mode) {
  // Comes first because in this mode no client may write, whatever its item says.
  if (mode == YorvLibraryMode::existing) return {false, std::nullopt};
  // With no item there is no switch to obey, and writing is the default.
  if (!record) return {true, std::nullopt};
  if (!record->ignoredKeys.empty()) {
    // An unset or true switch beside unknown keys is held to reading, with the reason told. A
    // switch saved as false needs no reason, as reading is what it asks for.
    if (record->mayWrite.value_or(true)) {
      std::string keys;
      for (const auto& k : record->ignoredKeys) keys += (keys.empty() ? "" : ", ") + k;
      return {false, "This client's keyring item carries " + keys +
                         ", which a newer build wrote and this one does not know, so it may only read. Set its "
                         "switch to write to allow writing again."};
    }
    return {false, std::nullopt};
  }
  // A readable item that carries no switch may only read until one is set.
  if (!record->mayWrite) return {false, std::string(yorv::YorvCopy::mcpGrantBeforeSwitch)};
  return {*record->mayWrite, std::nullopt};
}

MCPCredential::Grant MCPCredential::writeGrant(YorvMCPClient client, YorvLibraryMode mode) {
  if (mode == YorvLibraryMode::existing) return {false, std::nullopt};
  // A pending switch answers without the keyring being asked at all.
  if (auto staged = stagedGrant(client)) return {*staged, std::nullopt};
  auto record = readRecord(client);
  if (!record)
    return {false, "The web process does not accept this client's credential until it can be read: " + record.error()};
  // recordWrites looks only at the switch and the ignored keys, so the secret can go before the
  // verdict.
  if (*record) platform::wipeSecret((*record)->secret);
  return recordWrites(*record, mode);
}

// Changes the switch by rewriting the whole item: the secret is read out, joined with the new
// switch and stored again. A failed read or decode returns before anything is written.
std::expected<void, std::string> MCPCredential::storeGrant(YorvMCPClient client, bool allowed) {
  auto blob = readBlob(client, true);
  if (!blob) return std::unexpected(blob.error());
  // The switch lives inside the credential's item, so without one there is nothing to save it in.
  if (!*blob) {
    if (client == YorvMCPClient::wiki) return std::unexpected(std::string(yorv::YorvCopy::wikiPushTurnOnFirst));
    return std::unexpected(yorv::YorvCopy::mcpGrantUnregistered(YorvMCPClients::display(client)));
  }
  auto record = decode(**blob, client);
  platform::wipeSecret(**blob);
  if (!record) return std::unexpected(record.error());
  // The ignored keys are left empty, and encode writes only the secret and the switch, so unknown
  // keys are gone after the save. That ends the hold recordWrites puts on such an item: from then
  // on, the saved switch alone decides in managed mode.
  Record granted{std::move(record->secret), allowed, {}};
  auto written = writeRecord(client, granted);
  platform::wipeSecret(granted.secret);
  return written;
}

// No value means the client is not known to be served; false means it is served for reading only.
std::optional<bool> MCPCredential::servedWrite(YorvMCPClient client) {
  auto scopes = served();
  if (!scopes) return std::nullopt;
  auto it = scopes->find(client);
  if (it == scopes->end()) return std::nullopt;
  return contains(it->second, writeScope(client));
}

// ---------------------------------------------------------------- statuses

std::vector<yorv::YorvMCPClientStatus> MCPCredential::statuses(YorvLibraryMode mode) {
  return statuses(mode, AppHome::root());
}

std::vector<yorv::YorvMCPClientStatus> MCPCredential::statuses(YorvLibraryMode mode, const std::string& appHomeRoot) {
  const auto connects = readConnects(appHomeRoot);
  const std::string linkPath = appHomeRoot + "/" + yorv::YorvNames::mcpLauncherLinkPath;
  // Copied once before the loop, so all rows are compared with the same served state.
  const auto servedScopes = served();

  std::vector<yorv::YorvMCPClientStatus> out;
  for (auto client : yorv::allCases<YorvMCPClient>()) {
    const Grant grant = writeGrant(client, mode);
    yorv::YorvMCPClientStatus status;
    status.client = credentialClientName(client);

    if (mode == YorvLibraryMode::existing) {
      status.grantReason = grant.reason;
    } else {
      // Stays unset for a client absent from the served map, so its saved switch is shown with no
      // mismatch.
      std::optional<bool> servedWrites;
      if (servedScopes) {
        if (auto it = servedScopes->find(client); it != servedScopes->end())
          servedWrites = contains(it->second, writeScope(client));
      }
      // On a mismatch the row shows what the running process allows, not what is saved. Served
      // with read alone while the switch says write gives mayWrite false and a sentence asking to
      // set the switch again.
      if (servedWrites && *servedWrites != grant.allowed) {
        status.mayWrite = *servedWrites;
        status.grantReason = "The running web process lets this client " +
                             std::string(*servedWrites ? "write" : "only read") + ", but its saved switch says " +
                             (grant.allowed ? "write" : "read") + (grant.reason ? " (" + *grant.reason + ")" : "") +
                             ". Set the switch again to apply it.";
      } else {
        status.mayWrite = grant.allowed;
        status.grantReason = grant.reason;
      }
    }

    // Read apart from the grant above, because a staged switch or existing mode answers there
    // without touching the keyring. It may ask the person, unlike the read in registrySnapshot.
    auto blob = readStored(client, true);
    std::optional<std::string> failure;
    bool registered = false;
    if (!blob) {
      failure = unreturned(client, blob.error());
      if (isLockedStatus(blob.error())) {
        // Said once, at the row, as a locked keyring; the grant's own
        // sentence about an unreadable credential would only repeat it.
        status.credential = yorv::YorvMCPCredentialState::locked;
        status.grantReason.reset();
      }
    } else if (*blob) {
      auto record = decode(**blob, client);
      platform::wipeSecret(**blob);
      if (record) {
        registered = true;
        platform::wipeSecret(record->secret);
      } else {
        failure = record.error();
      }
    }
    status.registered = registered;
    status.unknownReason = failure;
    // Needs both an answer from the keyring that there is no item and the client's name in the
    // note. Without the note the row is merely unregistered, and a failed read is never reported
    // as missing.
    if (blob && !*blob && missing(appHomeRoot, client)) status.credential = yorv::YorvMCPCredentialState::missing;
    // Follows the saved switch, even where mayWrite above took the served one.
    if (registered) status.scopes = scopes(client, grant.allowed);

    // Found by the client's raw name, the key recordConnect writes under.
    if (auto it = connects.find(status.client); it != connects.end()) status.lastConnect = it->second;
    status.launcherPath = linkPath;
    out.push_back(std::move(status));
  }
  return out;
}

// ---------------------------------------------------------------- token registry

std::string MCPCredential::sha256(std::string_view text) { return platform::sha256Hex(text); }

// Builds the list from scratch: the session token first, then every client that has a usable
// secret. A client whose item cannot be read is logged and left out unless a change is staged for
// it, so one bad item does not fail the whole registry.
std::expected<MCPCredential::RegistrySnapshot, std::string> MCPCredential::registrySnapshot(
    const std::optional<std::string>& sessionToken, const std::vector<std::string>& sessionScopes,
    YorvLibraryMode mode) {
  RegistrySnapshot snapshot;
  const yorv::Json everyProject = yorv::Json::array({"*"});

  // An empty token gets no entry, as otherwise the digest of empty text would be listed.
  if (sessionToken && !sessionToken->empty()) {
    yorv::Json entry = yorv::Json::object();
    entry["name"] = "session";
    entry["sha256"] = sha256(*sessionToken);
    entry["scopes"] = sessionScopes;
    entry["projects"] = everyProject;
    snapshot.tokens.push_back(std::move(entry));
  }

  for (auto client : yorv::allCases<YorvMCPClient>()) {
    auto change = staged(client);
    // Checked before the keyring is read, so the client is left out even while its item is still
    // stored.
    if (change && change->kind == Staging::Kind::absent) continue;  // a removal in progress
    // Only the digests go on: every copy of a secret read here is wiped.
    struct WipeRead {
      // References rather than copies, because the record is filled in only after this object is
      // made.
      std::optional<Staging>& change;
      std::optional<Record>& record;
      ~WipeRead() {
        if (change) platform::wipeSecret(change->secret);
        if (record) platform::wipeSecret(record->secret);
      }
    };

    std::optional<Record> record;
    // Declared after both values it refers to, so it is destroyed before them and wipes them on
    // each continue as well as at the end of a pass.
    const WipeRead wipeRead{change, record};
    bool unreadable = false;
    // Never asks the person: starting and publishing go on past a locked
    // keyring, without the clients it keeps locked.
    auto blob = readStored(client, false);
    // A read that succeeds, finds nothing or fails in another way takes the client off the locked
    // list again.
    setLocked(client, !blob && isLockedStatus(blob.error()));
    if (!blob) {
      if (!change) {
        Log::write("mcp registry: " + credentialClientName(client) + " left out: " + unreturned(client, blob.error()));
        continue;
      }
      // The staged secret can still be listed, but the saved switch is unknown, which the choice
      // below settles as read only.
      unreadable = true;
    } else if (!*blob) {
      // With a change staged and no item stored, the record stays empty and the client counts as
      // readable.
      if (!change) continue;
    } else {
      auto decoded = decode(**blob, client);
      platform::wipeSecret(**blob);
      if (decoded) {
        record = std::move(*decoded);
      } else if (!change) {
        Log::write("mcp registry: " + credentialClientName(client) + " left out, its credential cannot be read: " + decoded.error());
        continue;
      } else {
        unreadable = true;
      }
    }

    // The branches above skip a client that has neither a change nor a record, so the record is
    // set whenever it is used here.
    const std::string& secret = change ? change->secret : record->secret;
    // The order matters: the mode, then a pending switch, then an unreadable item, then the saved
    // switch. In managed mode, a new secret staged with no item stored and no pending switch may
    // write, as recordWrites gets no record; had an item been there but unreadable, the same
    // change would only read.
    bool mayWrite = false;
    if (mode == YorvLibraryMode::existing) mayWrite = false;
    else if (auto grant = stagedGrant(client)) mayWrite = *grant;
    else if (unreadable) mayWrite = false;
    else mayWrite = recordWrites(record, YorvLibraryMode::managed).allowed;

    const auto clientScopes = scopes(client, mayWrite);
    yorv::Json entry = yorv::Json::object();
    entry["name"] = YorvMCPClients::registryTokenName(client);
    // The secret is a reference into the change or the record, so its digest has to be taken
    // before the pass ends and wipes them.
    entry["sha256"] = sha256(secret);
    entry["scopes"] = clientScopes;
    entry["projects"] = everyProject;
    entry["harness"] = credentialClientName(client);
    snapshot.tokens.push_back(std::move(entry));
    // The same scopes as in the token entry, so the two parts of the snapshot agree for each
    // client; the session token has no entry here.
    snapshot.clients[client] = clientScopes;
  }
  return snapshot;
}

}  // namespace helper
