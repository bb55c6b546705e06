/*
 * Turns the bytes of one request into the bytes of its reply. Handler::respond wraps answer, which
 * parses, checks the wire version and the caller's rights, and only then routes the operation to
 * its family or, for lifecycle operations, to the Runtime. Families are optional, and one that is
 * not there gives a refusal. Faults end in respond, which turns them into a failed reply. The last
 * status reply is kept between requests under its own lock.
 */
#include "Handler.hpp"

#include "Rights.hpp"
#include "Crypto.hpp"
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "FailureLine.hpp"
#include "core/KeyringAsk.hpp"
#include "core/Log.hpp"
#include "runtime/Runtime.hpp"

#include <new>

namespace helper {

// That reply is a fixed text that does not pass through the encoder, so a change of version has to
// stop the build until the text is changed too.
static_assert(yorv::YorvWire::version == 7, "the fixed out-of-memory reply names the wire's version");

using yorv::YorvOp;
using yorv::YorvResponse;

static std::string handledOpName(YorvOp op) { return std::string(yorv::rawValue(op)); }

std::string notAvailableInThisBuild(YorvOp op) { return handledOpName(op) + " is not available in this build"; }

// Names do not settle the family: the prSync and entities operations belong to sources, and
// library operations are split between library and backup. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new operation.
Family familyOf(YorvOp op) {
  switch (op) {
    case YorvOp::status:
    case YorvOp::sessionToken:
    case YorvOp::start:
    case YorvOp::stop:
    case YorvOp::openPage:
      return Family::lifecycle;
    case YorvOp::secretStore:
    case YorvOp::secretClear:
    case YorvOp::secretDigest:
      return Family::keychain;
    case YorvOp::providerStatus:
    case YorvOp::providerStore:
    case YorvOp::providerValidate:
    case YorvOp::providerClear:
    case YorvOp::providerRegion:
      return Family::provider;
    case YorvOp::libraryStatus:
    case YorvOp::libraryProbe:
    case YorvOp::libraryAttach:
    case YorvOp::librarySetup:
    case YorvOp::libraryProgress:
    case YorvOp::libraryRetry:
      return Family::library;
    case YorvOp::sourcesDiscover:
    case YorvOp::sourcesRead:
    case YorvOp::sourcesWrite:
    case YorvOp::ingestStart:
      return Family::sources;
    case YorvOp::prepareUpdate:
      return Family::lifecycle;
    case YorvOp::mcpConnect:
    case YorvOp::mcpRegister:
    case YorvOp::mcpRotate:
    case YorvOp::mcpRevoke:
    case YorvOp::mcpStatus:
    case YorvOp::mcpGrant:
      return Family::mcp;
    case YorvOp::embedStatus:
    case YorvOp::embedEstimate:
    case YorvOp::embedConfirm:
    case YorvOp::embedRevoke:
    case YorvOp::embedRunNow:
    case YorvOp::embedPause:
    case YorvOp::embedResume:
    case YorvOp::embedRequeue:
    case YorvOp::embedCheckAgain:
      return Family::embed;
    case YorvOp::libraryFacts:
    case YorvOp::libraryExport:
    case YorvOp::libraryMigrate:
      return Family::library;
    case YorvOp::libraryBackupStatus:
    case YorvOp::libraryBackupChoose:
    case YorvOp::libraryBackupRun:
    case YorvOp::libraryBackupRecoveryKey:
    case YorvOp::libraryRestore:
    case YorvOp::librarySwitch:
    case YorvOp::libraryBackupFinish:
    case YorvOp::libraryBackupClearLock:
      return Family::backup;
    case YorvOp::libraryEndQuery:
      return Family::library;
    case YorvOp::updateRelease:
      return Family::lifecycle;
    case YorvOp::prSyncStatus:
    case YorvOp::prSyncSet:
    case YorvOp::entitiesStatus:
    case YorvOp::entitiesSet:
    case YorvOp::entitiesDeleteModel:
      return Family::sources;
    case YorvOp::shutdown:
    case YorvOp::ping:
      return Family::lifecycle;
  }
  return Family::lifecycle;  // not reached: every operation is listed above
}

void Handler::log(const std::string& line) const {
  if (deps_.log) deps_.log(line);
}

namespace {

// The operations a person starts with a button of their own, the only ones
// for which the keyring may ask to be unlocked. A status asks only when the
// person pressed Refresh or Unlock at a locked client's row.
bool personsOwnAction(const yorv::YorvRequest& request) {
  // An operation that is not listed falls to the default and raises no unlock prompt, as with
  // embedRunNow. A new one has to be added here before it may ask.
  switch (request.op) {
    case YorvOp::secretStore:
    case YorvOp::secretClear:
    case YorvOp::secretDigest:
    case YorvOp::providerStore:
    case YorvOp::providerValidate:
    case YorvOp::providerClear:
    case YorvOp::providerRegion:
    case YorvOp::mcpRegister:
    case YorvOp::mcpRotate:
    case YorvOp::mcpRevoke:
    case YorvOp::mcpGrant:
    case YorvOp::embedConfirm:
    case YorvOp::embedRevoke:
    case YorvOp::libraryBackupChoose:
    case YorvOp::libraryBackupRun:
    case YorvOp::libraryBackupRecoveryKey:
    case YorvOp::libraryRestore:
      return true;
    case YorvOp::mcpStatus:
      // A request without a value compares unequal, so a plain status does not prompt.
      return request.value == std::optional<std::string>(yorv::YorvMCPStatusValue::unlock);
    default:
      return false;
  }
}

// The encoded reply; memory that runs out on the way is thrown, never
// answered with the coder's "encode failed".
std::string encodeAnswer(const YorvResponse& reply) {
  auto json = yorv::toJson(reply);
  yorv::Json none;
  // The guard needs a Json to refer to even when encoding failed. The empty one serves then, and
  // is declared first so that it outlives the guard.
  yorv::JsonRelease<yorv::Json> release{json ? *json : none};
  auto text = json ? yorv::dumpJsonTellingMemory(*json) : std::nullopt;
  return text ? std::move(*text) : std::string(yorv::YorvCoder::fallback);
}

// Encoding a refusal takes memory as well and may throw, so respond calls this only inside a try.
std::string refusal(std::string sentence) {
  YorvResponse r{false};
  r.error = std::move(sentence);
  return encodeAnswer(r);
}

}  // namespace

namespace {

// Said when memory ran out while a request was served; made beforehand.
const std::string outOfMemoryLine = "a request could not be served: the helper ran out of memory";

}  // namespace

// Keeps faults of an operation from reaching the transport. Running out of memory and other
// exceptions are told apart, because the first must be answered without much new memory.
std::string Handler::respond(std::string_view bytes, std::string_view transport, bool verified, PeerCaller caller,
                             const std::optional<std::string>& connection) {
  try {
    std::string reply = answer(bytes, transport, verified, caller, connection);
    // The operation has already run by now, so this failure tells the client only that the reply
    // was too large, not that nothing was done.
    if (reply.size() > platform::kIpcMaxFrame) {
      log("a reply of " + std::to_string(reply.size()) + " bytes is larger than a message may be; answered with a failure");
      return refusal(std::string(kReplyTooLarge));
    }
    return reply;
  } catch (const std::bad_alloc&) {
  } catch (...) {
    // A fault of an operation: one failed reply, the helper stays.
    try {
      // Logging and encoding can throw too. If they do, control falls through to the out-of-memory
      // answer below.
      log("a request over " + std::string(transport) + " could not be handled");
      return refusal(std::string(kNotHandled));
    } catch (...) {
    }
  }
  // Memory ran out: the answer says so. When not even its copy can be made,
  // this throws and the transport sends the same bytes, made beforehand.
  platform::sayAsAble([this](const std::string& line) { log(line); }, outOfMemoryLine);
  return std::string(kOutOfMemoryReply);
}

// The order of the checks matters: version before rights, and rights before the keyring or any
// family is touched, so a refused request has started no operation.
std::string Handler::answer(std::string_view bytes, std::string_view transport, bool verified, PeerCaller caller,
                            const std::optional<std::string>& connection) {

  // A request that did not fit in the memory left is not an unparseable one.
  auto parsed = yorv::parseJsonWithin(bytes, {});
  // Thrown rather than refused, so that respond gives its out-of-memory reply instead of
  // "unparseable request".
  if (!parsed && parsed.error().kind == yorv::JsonShapeRefusal::Kind::noMemory) throw std::bad_alloc();
  // Released however this ends, memory that runs out below included.
  yorv::Json none;
  yorv::JsonRelease<yorv::Json> release{parsed ? *parsed : none};
  auto request = parsed ? yorv::fromJson<yorv::YorvRequest>(*parsed) : std::nullopt;
  if (!request) return refusal("unparseable request");

  // The version must match exactly: with the wire at 7, both a 6 and an 8 are refused, and the
  // refusal is worked out from the client's number.
  if (request->v != yorv::YorvWire::version) {
    log("refused a v" + std::to_string(request->v) + " request over " + std::string(transport));
    return refusal(yorv::YorvWire::incompatible(request->v));
  }

  auto rights = checkRights(request->op, caller, verified, request->client, transport);
  if (!rights.allowed()) {
    log(rights.logLine);
    return refusal(rights.error);
  }

  Call call{*request, transport, caller, connection};
  std::optional<KeyringAsk::PersonAction> action;
  // The keyring may prompt only while this object exists. It is made after the rights check and
  // reset as soon as the operation returns; if route throws, unwinding destroys it.
  if (personsOwnAction(*request)) action.emplace();
  Outcome outcome = route(request->op, call);
  action.reset();

  YorvResponse reply = std::move(outcome.fields);
  reply.v = yorv::YorvWire::version;
  // Whether a reply is a success depends only on the outcome having no failure. Whatever a family
  // put into v, ok or error is overwritten here.
  reply.ok = !outcome.failure;
  reply.error = outcome.failure;
  if (request->op == YorvOp::status) return encodeStatusReply(std::move(reply));
  // Encoding has to come before the wiping below, or the reply would carry the wiped values
  // instead of the credential or recovery key.
  std::string encoded = encodeAnswer(reply);
  // A request's value may be a key (provider.store), a reply may carry a
  // client's credential or the recovery key: once encoded, only the reply's
  // bytes hold them, and the transport wipes those once sent.
  if (request->value) platform::wipeSecret(*request->value);
  if (reply.mcp) platform::wipeSecret(reply.mcp->credential);
  if (reply.recoveryKey) platform::wipeSecret(*reply.recoveryKey);
  return encoded;
}

// Encodes a status only when it differs from the last one; repeated polls with an equal reply get
// the stored bytes. The lock covers comparing, encoding and storing, so concurrent requests cannot
// pair one reply with another's bytes.
std::string Handler::encodeStatusReply(YorvResponse reply) {
  std::lock_guard guard(lastStatusLock_);
  if (lastStatus_ && *lastStatus_ == reply) return lastStatusBytes_;
  // The bytes are stored before the reply they belong to. If encoding throws, both members still
  // hold the previous matching pair.
  lastStatusBytes_ = encodeAnswer(reply);
  lastStatus_ = std::move(reply);
  return lastStatusBytes_;
}

Outcome Handler::route(YorvOp op, const Call& call) {
  switch (familyOf(op)) {
    case Family::lifecycle: return lifecycleOperation(op, call);
    case Family::keychain: return family(deps_.keychain, op, call);
    case Family::provider: return family(deps_.provider, op, call);
    case Family::library: return family(deps_.library, op, call);
    case Family::sources: return family(deps_.sources, op, call);
    case Family::mcp: return family(deps_.mcp, op, call);
    case Family::embed: return family(deps_.embed, op, call);
    case Family::backup: return family(deps_.backup, op, call);
  }
  return Outcome::failed(notAvailableInThisBuild(op));
}

// A null family means that this build does not offer it; the request is then logged and refused by
// name instead of dereferencing the pointer.
Outcome Handler::family(OperationFamily* f, YorvOp op, const Call& call) {
  if (f) return f->perform(op, call);
  auto sentence = notAvailableInThisBuild(op);
  log(handledOpName(op) + " refused: " + sentence);
  return Outcome::failed(sentence);
}

// Covers just the three operations that change the running state and can be refused with a reason.
// Stop has no failure to report here.
std::expected<void, std::string> Handler::lifecycle(YorvOp op, const std::optional<yorv::YorvHoldRequest>& hold) {
  Runtime& rt = *deps_.runtime;
  switch (op) {
    case YorvOp::prepareUpdate:
      return rt.prepareUpdate(hold);
    case YorvOp::stop:
      rt.stop();
      return {};
    case YorvOp::start:
      // The operation hold is released before start is called, and it stays released even when
      // start then fails.
      rt.releaseOperationHold();
      return rt.start();
    default:
      return std::unexpected(handledOpName(op) + " is not a lifecycle operation");
  }
}

// The runtime is stopped before the exit is asked for. The success reply is returned only after
// this, so exitSoon must not end the process on the spot.
void Handler::shutdown() {
  deps_.runtime->stop();
  if (deps_.exitSoon) deps_.exitSoon();
}

Outcome Handler::lifecycleOperation(YorvOp op, const Call& call) {
  Runtime& rt = *deps_.runtime;
  const std::string transport(call.transport);
  // Reads the status when called, not when defined, so the reply shows the state after the
  // operation.
  auto withStatus = [&]() {
    YorvResponse r{true};
    r.status = rt.status(call.transport);
    return Outcome::success(std::move(r));
  };

  switch (op) {
    case YorvOp::status:
      // Runs before the status is read, so what it changes already shows in this reply.
      if (deps_.followMove) deps_.followMove();
      return withStatus();

    case YorvOp::sessionToken: {
      auto token = rt.currentSessionToken();
      if (!token) return Outcome::failed("the web is not ready");
      YorvResponse r{true};
      r.sessionToken = std::move(*token);
      return Outcome::success(std::move(r));
    }

    case YorvOp::openPage: {
      // Address and token come from one call, so the reply does not combine the page of one moment
      // with the token of another.
      auto page = rt.currentPage();
      if (!page) return Outcome::failed("there is no page to open yet");
      YorvResponse r{true};
      r.url = std::move(page->url);
      r.sessionToken = std::move(page->token);
      return Outcome::success(std::move(r));
    }

    case YorvOp::start:
    case YorvOp::stop:
    case YorvOp::prepareUpdate: {
      log(handledOpName(op) + " requested over " + transport);
      auto done = lifecycle(op, call.request.hold);
      // A failure carries only its sentence; the status is added on success alone.
      if (!done) return Outcome::failed(done.error());
      return withStatus();
    }

    case YorvOp::updateRelease: {
      // The "?" is for the log line only; the runtime is given the value as it came, absent or
      // not.
      log("update.release requested over " + transport + " by build " + logValue(call.request.value.value_or("?")));
      auto released = rt.releaseUpdateHold(call.request.value);
      if (!released) return Outcome::failed(released.error());
      return withStatus();
    }

    case YorvOp::shutdown:
      log("shutdown requested over " + transport);
      shutdown();
      return Outcome::success();

    case YorvOp::ping:
      return Outcome::success();

    // Reached only by an operation that familyOf counts as lifecycle but that has no case here.
    default:
      return Outcome::failed(notAvailableInThisBuild(op));
  }
}

}  // namespace helper
