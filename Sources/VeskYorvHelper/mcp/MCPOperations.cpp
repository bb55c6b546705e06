/*
 * Carries out the agent clients' requests: handing out a connection, and making, replacing or
 * removing a credential or its write switch. perform resolves the client name, then sends a
 * connect to mcpConnect and everything else to mcpAction; both hold the operation lock for their
 * whole run. A change is staged, tried on the web process by republishing its registry, and only
 * then written to the secret store. When either step fails, the staged change is dropped and the
 * registry is republished without it.
 */
#include "mcp/MCPOperations.hpp"

#include "Crypto.hpp"
#include "YorvCopy.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "core/Secrets.hpp"
#include "mcp/MCPCredential.hpp"

#include <sys/stat.h>

namespace helper {

using yorv::YorvLibraryMode;
using yorv::YorvMCPClient;
using yorv::YorvMCPClients;
using yorv::YorvMCPRevocation;
using yorv::YorvOp;

namespace {

std::string mcpOpName(YorvOp op) { return std::string(yorv::rawValue(op)); }
std::string operationClientName(YorvMCPClient client) { return std::string(yorv::rawValue(client)); }

// claude-code and codex between double quotation marks, for the sentences
// that ask for a client.
const char* const kHarnessNames = "\"claude-code\" or \"codex\"";

}  // namespace

MCPOperations::MCPOperations(MCPRuntime& runtime, std::string appHomeRoot, std::function<void(const std::string&)> log)
    : runtime_(runtime), root_(std::move(appHomeRoot)), log_(std::move(log)) {}

void MCPOperations::log(const std::string& line) const {
  // Sentences may carry text from the request; it must not break the line.
  const std::string safe = logValue(line, 1000);
  if (log_) log_(safe);
  else Log::write(safe);
}

// The statuses are taken at the moment of the call, so callers finish their store and staging work
// before they ask for an answer.
MCPOperations::Answer MCPOperations::answer(std::optional<YorvMCPRevocation> revocation) {
  return MCPOutcome{MCPCredential::statuses(runtime_.modeForStatus(), root_), revocation};
}

MCPOperations::Answer MCPOperations::refuse(std::string sentence, std::optional<YorvMCPRevocation> revocation) {
  return std::unexpected(MCPRefusal{std::move(sentence), revocation});
}

// ---------------------------------------------------------------- the frame's entry

Outcome MCPOperations::perform(YorvOp op, const Call& call) {
  const auto& name = call.request.client;
  std::optional<YorvMCPClient> client;
  // A name that is given but unknown fails for every operation, status included. An absent name
  // passes, because a status request needs none; the operations that do need a client refuse
  // further on.
  if (name) {
    client = yorv::fromRaw<YorvMCPClient>(*name);
    if (!client) return Outcome::failed("client unknown: " + echoedValue(*name));
  }

  if (op == YorvOp::mcpConnect) {
    if (!client) return Outcome::failed("client unknown: (none)");
    auto connection = mcpConnect(*client);
    if (!connection) {
      log("mcp.connect " + operationClientName(*client) + " refused: " + logValue(connection.error()));
      return Outcome::failed(connection.error());
    }
    // Only the port is logged: the connection also carries the credential.
    log("mcp.connect " + operationClientName(*client) + " \u2192 port " + std::to_string(connection->port));
    yorv::YorvResponse fields;
    fields.mcp = std::move(*connection);
    return Outcome::success(std::move(fields));
  }

  auto result = mcpAction(op, client, call.request.value);
  if (!result) {
    // A refused revoke reports the credential's state twice, in the log line and as a field of the
    // failed outcome, so the caller need not read it out of the sentence.
    std::string line = mcpOpName(op) + " failed: " + result.error().sentence;
    if (result.error().revocation) line += " (credential " + std::string(yorv::rawValue(*result.error().revocation)) + ")";
    log(line);
    Outcome refused = Outcome::failed(result.error().sentence);
    if (result.error().revocation) refused.fields.mcpRevocation = std::string(yorv::rawValue(*result.error().revocation));
    return refused;
  }
  // A status request that succeeds leaves no log line. For the others the line lists each returned
  // client with its registered state, such as "codex=true".
  if (op != YorvOp::mcpStatus) {
    std::string line = mcpOpName(op) + " " + (client ? operationClientName(*client) : std::string("-")) + ":";
    for (const auto& status : result->clients) line += " " + status.client + "=" + (status.registered ? "true" : "false");
    log(line);
  }
  yorv::YorvResponse fields;
  fields.mcpClients = std::move(result->clients);
  if (result->revocation) fields.mcpRevocation = std::string(yorv::rawValue(*result->revocation));
  return Outcome::success(std::move(fields));
}

// ---------------------------------------------------------------- mcp.connect

std::expected<yorv::YorvMCPConnection, std::string> MCPOperations::mcpConnect(YorvMCPClient client) {
  // Held until the return, so that no register, rotate or revoke can change the item between the
  // read and the answer.
  std::lock_guard operation(MCPCredential::operationLock());
  // Two layers: the outer one fails when the store would not return the item, the inner one is
  // absent when there is no item. Each gets its own sentence below.
  auto secret = MCPCredential::read(client);
  // A credential the launcher cannot have is told to the web process and the
  // app at once, not at the next change: the status file is rebuilt, which
  // notes a registered client whose item is gone as missing.
  if (!secret || !*secret) (void)MCPCredential::publishStatus("mcp.connect", runtime_.helperBuild(), root_, Clock::now());
  if (!secret) {
    // The agent's launcher prints this to the person as it stands.
    if (MCPCredential::refusedAsLocked(client, secret.error()))
      return std::unexpected(std::string(yorv::YorvCopy::mcpKeyringLocked));
    return std::unexpected(secret.error());
  }
  if (!*secret) {
    if (client == YorvMCPClient::wiki) return std::unexpected(std::string(yorv::YorvCopy::wikiNotOn));
    return std::unexpected(yorv::YorvCopy::mcpNotConnected(YorvMCPClients::display(client)));
  }
  if (client == YorvMCPClient::wiki) {
    if (auto refusal = runtime_.wikiConnectRefusal()) return std::unexpected(*refusal);
  }
  auto endpoints = runtime_.mcpEndpoints(client);
  if (!endpoints) return std::unexpected(yorv::YorvCopy::mcpNotReadyAnswer(runtime_.phase()));
  // The server's path goes out with the connection, so a payload without that file is refused
  // here, before anything is recorded.
  if (client == YorvMCPClient::wiki) {
    struct stat st {};
    if (::stat(endpoints->server.c_str(), &st) != 0) {
      log("mcp.connect wiki: no " + endpoints->server + " in this payload");
      return std::unexpected(std::string(yorv::YorvCopy::wikiQuitAndReopen));
    }
  }
  // Comes after the last refusal, so an attempt that was turned away does not count as the
  // client's last connection.
  MCPCredential::recordConnect(root_, client, Clock::now());

  yorv::YorvMCPConnection connection;
  connection.port = endpoints->port;
  connection.credential = std::move(**secret);
  connection.python = endpoints->python;
  connection.server = endpoints->server;
  connection.client = operationClientName(client);
  if (client == YorvMCPClient::wiki) connection.wikiHome = endpoints->wikiHome;
  return connection;
}

// ---------------------------------------------------------------- register, rotate, revoke, status, grant

std::expected<MCPOutcome, MCPRefusal> MCPOperations::mcpAction(YorvOp op, std::optional<YorvMCPClient> client,
                                                               const std::optional<std::string>& value) {
  std::lock_guard operation(MCPCredential::operationLock());
  if (op == YorvOp::mcpStatus) {
    // Rebuilt before the answer, so a credential found gone in this very
    // rebuild is already reported missing.
    (void)MCPCredential::publishStatus(mcpOpName(op), runtime_.helperBuild(), root_, Clock::now());
    return answer();
  }
  // The status file is rebuilt after the action, so that it sees the new state of the store, and
  // also when the action was refused. A failed rebuild does not change the answer.
  auto result = actionLocked(op, client, value);
  // A client the person removes is not one whose credential went missing.
  const auto removed = op == YorvOp::mcpRevoke ? client : std::nullopt;
  (void)MCPCredential::publishStatus(mcpOpName(op), runtime_.helperBuild(), root_, Clock::now(), removed);
  return result;
}

// Runs with the operation lock held by mcpAction. Grant branches off first because it checks its
// client and reads the record by itself; the other three share the checks below.
MCPOperations::Answer MCPOperations::actionLocked(YorvOp op, std::optional<YorvMCPClient> client,
                                                  const std::optional<std::string>& value) {
  if (op == YorvOp::mcpGrant) return mcpGrant(client, value);
  if (op != YorvOp::mcpRegister && op != YorvOp::mcpRotate && op != YorvOp::mcpRevoke)
    return refuse(mcpOpName(op) + " is not an mcp operation");
  if (!client) return refuse(mcpOpName(op) + " needs a client \u2014 " + kHarnessNames);

  // Done before the store is touched, so a library that gets no identity leaves the wiki
  // unregistered.
  if (op == YorvOp::mcpRegister && *client == YorvMCPClient::wiki &&
      runtime_.modeForStatus() == YorvLibraryMode::managed) {
    if (auto sentence = ensureLibraryIdentity()) return refuse(*sentence);
  }

  // When the read fails nobody can say whether an item exists, so a revoke reports "unknown"
  // instead of claiming that the credential is present or absent.
  auto current = MCPCredential::read(*client);
  if (!current)
    return refuse(current.error(),
                  op == YorvOp::mcpRevoke ? std::optional(YorvMCPRevocation::unknown) : std::nullopt);
  // Only whether there is one counts here.
  if (*current) platform::wipeSecret(**current);

  // Registering a client that already has a credential succeeds and keeps the one it has; only
  // rotate replaces it.
  if (op == YorvOp::mcpRegister && *current) return answer();
  if (op == YorvOp::mcpRotate && !*current)
    return refuse(operationClientName(*client) + " has no credential to rotate \u2014 press Connect first");
  // An empty store does not end a revoke: the running web process may still hold the credential it
  // was given earlier.
  if (op == YorvOp::mcpRevoke && !*current) return revokeWhatTheStoreNoLongerHolds(*client);
  return change(op, *client);
}

MCPOperations::Answer MCPOperations::change(YorvOp op, YorvMCPClient client) {
  const bool removal = op == YorvOp::mcpRevoke;
  // Every refusal of a removal in this method reports the credential as still present, whichever
  // step failed. Register and rotate report no revocation state.
  const std::optional<YorvMCPRevocation> onRefusal =
      removal ? std::optional(YorvMCPRevocation::stillPresent) : std::nullopt;
  const std::string name = mcpOpName(op);

  std::string secret;
  if (!removal) secret = Secrets::randomToken(32);
  // Declared after `secret`, so it is destroyed first, while the string still exists, on every
  // return path below.
  const platform::ScopedWipe wipeNew(secret);
  MCPCredential::stage(client, removal ? MCPCredential::Staging::removal() : MCPCredential::Staging::withSecret(secret));

  // The web process first: it restarts on a registry that already carries the change.
  auto published = runtime_.republishRegistry(name);
  if (!published) {
    // Unstaged before the republish, or the rollback registry would carry the refused change
    // again.
    MCPCredential::unstage(client);
    (void)runtime_.republishRegistry(name + " rollback");
    log(name + " " + operationClientName(client) + ": publish failed, the keyring was not touched");
    return refuse("the credential was not changed \u2014 " + published.error(), onRefusal);
  }

  std::expected<void, std::string> committed;
  if (removal) {
    committed = MCPCredential::revoke(client);
  } else {
    // The new item keeps the client's write switch.
    std::optional<bool> mayWrite;
    // Decides the switch of the new item. An unreadable record, or one with members this build
    // does not know, gives false; no record, as on a first register, allows writing only in
    // managed mode; otherwise the old value is carried over, absent included. So rotating a client
    // with `mayWrite` true keeps it true, while registering one in existing mode stores false.
    auto record = MCPCredential::readRecord(client);
    if (!record) mayWrite = false;
    else if (!*record) mayWrite = runtime_.modeForStatus() == YorvLibraryMode::managed;
    else if (!(*record)->ignoredKeys.empty()) mayWrite = false;
    else mayWrite = (*record)->mayWrite;
    if (record && *record) platform::wipeSecret((*record)->secret);
    // Holds a second copy of the secret, which `wipeNew` does not cover; hence the separate wipe
    // after the write.
    MCPCredential::Record fresh{secret, mayWrite, {}};
    committed = MCPCredential::writeRecord(client, fresh);
    platform::wipeSecret(fresh.secret);
  }

  if (committed) {
    MCPCredential::unstage(client);
    if (!removal) return answer();
    // The store no longer has the item, but the removal counts as complete only when the scopes
    // handed to the running web process do not list the client either.
    auto served = MCPCredential::served();
    if (served && served->count(client))
      return refuse(
          "the credential was removed from the keyring, but the running web process still accepts it \u2014 stop "
          "and start Ombrel Viraro",
          YorvMCPRevocation::stillPresent);
    return answer(YorvMCPRevocation::absent);
  }

  // The staged change goes before the republish, so the registry is built from the store again. A
  // failed writeRecord left the previous item there, which is what puts the old credential back in
  // force.
  MCPCredential::unstage(client);
  auto rollback = runtime_.republishRegistry(name + " rollback");
  log(name + " " + operationClientName(client) + ": keyring commit failed (" + committed.error() + ")");
  // The worse of the two outcomes: the web process may be running on a change that the store does
  // not have, so the sentence asks for a restart.
  if (!rollback)
    return refuse("the credential was not saved (" + committed.error() +
                      ") and the running web process could not be put back on the old registry (" + rollback.error() +
                      ") \u2014 stop and start Ombrel Viraro",
                  onRefusal);
  // A first Connect had no credential before this one.
  if (op == YorvOp::mcpRegister)
    return refuse("the credential was not saved (" + committed.error() + "), so the client is not connected", onRefusal);
  return refuse("the credential was not saved (" + committed.error() + "); the previous one is still in force",
                onRefusal);
}

// Settles a revoke for a client without a store item. With no web process running on a registry,
// or one that was not given this client, nothing accepts the credential and the answer is "absent"
// at once.
MCPOperations::Answer MCPOperations::revokeWhatTheStoreNoLongerHolds(YorvMCPClient client) {
  auto served = MCPCredential::served();
  if (!served || !served->count(client)) return answer(YorvMCPRevocation::absent);

  // Nothing is staged here: the store has no item for the client, so a registry built from it
  // leaves the client out.
  auto published = runtime_.republishRegistry("mcp.revoke reconcile");
  if (!published) {
    log("mcp.revoke " + operationClientName(client) + ": no keyring item, but the running web process still admits it and did not restart");
    return refuse(
        "the keyring holds no credential for this client, but the running web process still accepts the one it was "
        "given and could not be restarted without it (" +
            published.error() + ") \u2014 stop and start Ombrel Viraro",
        YorvMCPRevocation::stillPresent);
  }
  // Read again because the copy above dates from before the republish; success of the republish
  // alone is not taken as proof.
  served = MCPCredential::served();
  if (served && served->count(client))
    return refuse(
        "the running web process still accepts this client's credential after a restart \u2014 stop and start Ombrel "
        "Viraro",
        YorvMCPRevocation::stillPresent);
  return answer(YorvMCPRevocation::absent);
}

// Nothing returned means the registration may go on; a sentence means it must be refused with that
// text.
std::optional<std::string> MCPOperations::ensureLibraryIdentity() {
  auto identity = runtime_.ensureLibraryIdentity();
  switch (identity.kind) {
    case MCPRuntime::Identity::Kind::ok:
      return std::nullopt;
    case MCPRuntime::Identity::Kind::busy:
      log("mcp.register wiki: the init lock is held; nothing registered");
      return std::string(yorv::YorvCopy::wikiLibraryBusy);
    case MCPRuntime::Identity::Kind::failed:
      log("mcp.register wiki: the library identity could not be made: " + identity.sentence);
      return "The library could not be given its identity, so nothing was turned on: " + identity.sentence;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- mcp.grant

MCPOperations::Answer MCPOperations::mcpGrant(std::optional<YorvMCPClient> client,
                                              const std::optional<std::string>& value) {
  if (!client) return refuse(std::string("mcp.grant needs a client \u2014 ") + kHarnessNames);
  bool allowed = false;
  // An absent value equals neither word, so it ends in the refusal and is named there as
  // "nothing".
  if (value == "write") allowed = true;
  else if (value == "read") allowed = false;
  else return refuse("mcp.grant needs \"write\" or \"read\", not " + value.value_or("nothing"));

  if (runtime_.modeForStatus() == YorvLibraryMode::existing)
    return refuse(std::string(yorv::YorvCopy::mcpGrantExisting));

  // Read only to learn whether the client is registered; the secret is wiped before anything else
  // happens.
  auto record = MCPCredential::readRecord(*client);
  if (!record) return refuse(record.error());
  if (*record) platform::wipeSecret((*record)->secret);
  if (!*record) {
    if (*client == YorvMCPClient::wiki) return refuse(std::string(yorv::YorvCopy::wikiPushTurnOnFirst));
    return refuse(yorv::YorvCopy::mcpGrantUnregistered(YorvMCPClients::display(*client)));
  }

  // Managed can be passed as a constant because existing mode was refused above.
  const auto inForce = MCPCredential::writeGrant(*client, YorvLibraryMode::managed);
  const auto served = MCPCredential::servedWrite(*client);
  // Skips the republish only when the grant in force matches, carries no reason, and the running
  // web process does not differ. Asked for "write" with the store at true but the web process at
  // false, it goes on, so that the registry is handed over again.
  if (allowed == inForce.allowed && !inForce.reason && (!served || *served == allowed)) return answer();

  MCPCredential::stageGrant(*client, allowed);
  auto published = runtime_.republishRegistry("mcp.grant");
  if (!published) {
    // As with a credential, the staged value must be gone before the rollback registry is built.
    MCPCredential::unstageGrant(*client);
    (void)runtime_.republishRegistry("mcp.grant rollback");
    log("mcp.grant " + operationClientName(*client) + ": publish failed, the setting was not saved");
    return refuse("the setting was not changed \u2014 " + published.error());
  }

  auto stored = MCPCredential::storeGrant(*client, allowed);
  // Dropped whether or not the save worked: after a success the store holds the value itself, and
  // after a failure the rollback below must find the old one.
  MCPCredential::unstageGrant(*client);
  if (stored) {
    // Joined by commas: a harness that was allowed to write logs "read,agent-write".
    std::string scopes;
    for (const auto& s : MCPCredential::scopes(*client, allowed)) scopes += (scopes.empty() ? "" : ",") + s;
    log("mcp.grant " + operationClientName(*client) + " \u2192 " + scopes);
    return answer();
  }
  auto rollback = runtime_.republishRegistry("mcp.grant rollback");
  log("mcp.grant " + operationClientName(*client) + ": save failed (" + stored.error() + ")");
  // The republish already gave the web process the new scope, so without a rollback it differs
  // from the store until it is restarted.
  if (!rollback)
    return refuse("the setting was not saved (" + stored.error() +
                  ") and the running web process could not be put back on the old scope (" + rollback.error() +
                  ") \u2014 stop and start Ombrel Viraro");
  return refuse("the setting was not saved (" + stored.error() + "); the previous one is still in force");
}

}  // namespace helper
