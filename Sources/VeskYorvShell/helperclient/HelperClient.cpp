/*
 * Carries one request to the helper and brings back its reply or a sentence saying why there is
 * none. transport reads the registration status and, when that allows it, calls send, which
 * obtains the helper's pin, opens or reuses the cached connection, makes the call and decodes the
 * reply. An empty result from send means no usable answer, and transport turns it into the
 * unreachable sentence. connectionLock_ guards the connection and its watch, decodedLock_ the
 * remembered replies; neither is held while a call waits for its reply.
 */
#include "helperclient/HelperClient.hpp"

#include "log/AppLog.hpp"

#include "Bundle.hpp"
#include "IpcTransport.hpp"
#include "PeerCredentials.hpp"
#include "ChildWatch.hpp"
#include "SecretStore.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvMCPClient.hpp"
#include "YorvOp.hpp"
#include "YorvPeer.hpp"

#include <cmath>
#include <map>

namespace shell {

namespace {

// The pin of each helper executable, made once per process.
std::expected<yorv::YorvPeer::Pin, std::string> pinOf(const std::string& helper) {
  // The lock stays held while a pin is made, so two threads asking at once make it only once. A
  // failure is kept like a success: a helper whose pin could not be made stays refused until this
  // process restarts.
  static std::mutex lock;
  static std::map<std::string, std::expected<yorv::YorvPeer::Pin, std::string>> pins;
  std::lock_guard g(lock);
  auto it = pins.find(helper);
  if (it == pins.end()) it = pins.emplace(helper, yorv::YorvPeer::make(helper)).first;
  return it->second;
}

// The window's poll asks for these two every two seconds, each bare (its
// operation and nothing else): their bytes are made once per process.
struct Polled {
  yorv::YorvRequest request;
  std::string bytes;
};
// Compares the whole request, not just its operation, so a status request with any other field set
// gets nullptr and is encoded afresh. The pointer refers to a static and stays valid.
const Polled* polled(const yorv::YorvRequest& request) {
  static const Polled status{yorv::YorvRequest(yorv::YorvOp::status),
                             yorv::YorvCoder::encode(yorv::YorvRequest(yorv::YorvOp::status))};
  static const Polled page{yorv::YorvRequest(yorv::YorvOp::openPage),
                           yorv::YorvCoder::encode(yorv::YorvRequest(yorv::YorvOp::openPage))};
  return request == status.request ? &status : request == page.request ? &page : nullptr;
}

}  // namespace

HelperClient::Target HelperClient::mainBundleTarget() {
  static const Target target = [] {
    Target t;
    t.bundleId = yorv::YorvNames::bundleID();
    t.service = yorv::YorvNames::helperLabel(t.bundleId);
    // Outside a bundle the path stays empty, which send takes as a reason to refuse before it
    // looks for a socket.
    if (auto bundle = platform::mainBundle()) t.helperExecutable = bundle->macOS() + "/vesk-yorv-helper";
    return t;
  }();
  return target;
}

HelperClient::HelperClient(AgentStatusSource status, Target target)
    : status_(std::move(status)), target_(std::move(target)) {}

// Defined here because the header only declares ChildWatch, and destroying watch_ needs the
// complete type.
HelperClient::~HelperClient() = default;

// Called by send with connectionLock_ held, right after a new connection is made. The watch copies
// helperEnded when it is first created, so a handler assigned later does not reach it.
void HelperClient::watchHelper(pid_t pid, std::uint64_t startTime) {
  if (!helperEnded || pid <= 0) return;
  // One watch for the client's life, on the helper of its latest connection
  // (a new one lets go of the last); it goes with the client. The helper is
  // watched as the process proved at connecting: one that has ended since
  // (its pid free or another's) is told of by the watch's thread, as any
  // later end is, once for that process and never under this client's lock.
  if (!watch_)
    watch_ = std::make_unique<platform::ChildWatch>([ended = helperEnded](platform::ProcessKey) { ended(); });
  (void)watch_->watch({platform::ProcessKey{pid, startTime}});
}

std::string HelperClient::statusWord(std::int64_t raw) {
  switch (raw) {
    case 0: return "notRegistered";
    case 1: return "enabled";
    case 2: return "requiresApproval";
    case 3: return "notFound";
    default: return "unknown(" + std::to_string(raw) + ")";
  }
}

std::string HelperClient::registrationStatusText() const { return statusWord(status_().raw); }

void HelperClient::dropConnection() {
  // A call under way holds its own reference to the connection, so resetting the cached one does
  // not destroy it under that call.
  std::lock_guard g(connectionLock_);
  connection_.reset();
}

std::expected<std::optional<yorv::YorvResponse>, std::string> HelperClient::send(const yorv::YorvRequest& request,
                                                                                  double timeoutSeconds) {
  auto pin = target_.helperExecutable.empty()
                 ? std::expected<yorv::YorvPeer::Pin, std::string>(
                       std::unexpected("this program does not run from an application bundle"))
                 : pinOf(target_.helperExecutable);
  if (!pin) {
    AppLog::write("refusing to connect to the helper's socket: " + pin.error());
    return std::unexpected("cannot verify the helper's signature \u2014 refusing to connect");
  }
  // Started before the lock is taken, so waiting for another thread's connecting counts against
  // the time-out too. With a time-out of 30 and 4 seconds spent here, the call below gets 26; once
  // the time is used up it gets 0, never a negative number.
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<platform::IpcClient> connection;
  {
    std::lock_guard g(connectionLock_);
    if (connection_ && !connection_->isOpen()) connection_.reset();
    if (!connection_) {
      auto path = platform::ipcSocketPath(target_.service, target_.bundleId);
      if (!path) return std::optional<yorv::YorvResponse>();
      auto made = platform::IpcClient::connect(*path, pin->requirement, timeoutSeconds);
      if (!made) return std::optional<yorv::YorvResponse>();
      connection_ = std::shared_ptr<platform::IpcClient>(std::move(*made));
      watchHelper(connection_->server().pid, connection_->server().startTime);
    }
    // The copy lets the call run without the lock, and keeps the connection alive if another
    // thread drops it meanwhile.
    connection = connection_;
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Polled* poll = polled(request);
  const std::string encoded = poll ? std::string() : yorv::YorvCoder::encode(request);
  auto reply = connection->call(poll ? std::string_view(poll->bytes) : std::string_view(encoded),
                                std::max(0.0, timeoutSeconds - spent));
  if (!reply) {
    // A time-out is returned as an error and leaves the connection cached; other failures drop it
    // and return the empty result.
    if (reply.error().kind == platform::IpcFailure::Kind::timedOut)
      return std::unexpected(noReplySentence(timeoutSeconds));
    std::lock_guard g(connectionLock_);
    // Another thread may have put a new connection in place by now; only the one that failed is
    // dropped.
    if (connection_ == connection) connection_.reset();
    return std::optional<yorv::YorvResponse>();
  }
  // Only the two polled requests have a slot for their last reply; for other requests memo is null
  // and the reply is decoded every time.
  std::optional<Decoded>* memo = !poll                                ? nullptr
                                 : request.op == yorv::YorvOp::status ? &lastStatus_
                                                                      : &lastPage_;
  std::lock_guard g(decodedLock_);
  // Equal bytes decode to an equal response, so the stored one is returned without decoding.
  if (memo && *memo && (*memo)->bytes == *reply) return (*memo)->response;
  auto response = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
  if (!response) return std::optional<yorv::YorvResponse>();
  // Stored only after decoding succeeded, so a slot's bytes and response belong together and an
  // unreadable reply leaves the earlier pair in place.
  if (memo) *memo = Decoded{std::move(*reply), *response};
  return response;
}

// Operations not listed get false, and through waitFor only the ordinary time; a new operation
// that can raise a keyring prompt must be added here.
bool HelperClient::mayAskTheKeyring(yorv::YorvOp op) {
  using yorv::YorvOp;
  switch (op) {
    case YorvOp::mcpRegister:
    case YorvOp::mcpRotate:
    case YorvOp::mcpRevoke:
    case YorvOp::mcpGrant:
    case YorvOp::secretStore:
    case YorvOp::secretDigest:
    case YorvOp::secretClear:
    case YorvOp::providerStore:
    case YorvOp::providerClear:
    case YorvOp::providerRegion:
    case YorvOp::libraryBackupChoose:
    case YorvOp::libraryBackupRun:
    case YorvOp::libraryBackupRecoveryKey:
    case YorvOp::libraryRestore: return true;
    default: return false;
  }
}

double HelperClient::waitFor(const yorv::YorvRequest& request, double ordinary) {
  // A status the person asked for at a locked client's row may wait on the
  // keyring's prompt as well.
  const bool unlocking = request.op == yorv::YorvOp::mcpStatus &&
                         request.value == std::optional<std::string>(yorv::YorvMCPStatusValue::unlock);
  return mayAskTheKeyring(request.op) || unlocking ? ordinary + 2 * platform::secretPromptLimitSeconds : ordinary;
}

std::string HelperClient::noReplySentence(double timeoutSeconds) {
  // Cuts the fraction off and floors at zero: 2.9 reads "2s", -1 reads "0s".
  return "no reply on its socket within " +
         std::to_string(static_cast<long long>(std::trunc(std::max(0.0, timeoutSeconds)))) + "s";
}

std::string HelperClient::unreachableSentence(AgentStatus status) {
  const std::string cannot = "cannot reach the helper on its socket";
  // Tested before the raw value, which means nothing without a manager: the default status carries
  // 3 and would otherwise read as units not installed.
  if (!status.managerAnswered) return cannot + "; no user service manager runs, and this app starts the helper itself";
  switch (status.raw) {
    case 0: return cannot + "; its systemd user units are not enabled";
    case 1: return cannot + "; its systemd user units are enabled";
    case 3: return cannot + "; its systemd user units are not installed";
    default: return cannot + "; its systemd user units are in a state this app does not know (" + statusWord(status.raw) + ")";
  }
}

// One status reading serves both the gate and the sentence at the end, so the two cannot
// contradict each other. An error from send passes through as it is.
HelperResult HelperClient::transport(const yorv::YorvRequest& request, double timeoutSeconds) {
  const AgentStatus status = status_();
  if (status.raw == 1 || !status.managerAnswered) {
    auto answer = send(request, timeoutSeconds);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) return **answer;
  }
  return std::unexpected(unreachableSentence(status));
}

// Shares the status source, target and items, but has its own connection, locks and remembered
// replies. helperEnded is not copied, so a sibling starts no watch unless it is given a handler.
std::shared_ptr<HelperClient> HelperClient::sibling() const {
  auto made = std::make_shared<HelperClient>(status_, target_);
  made->items_ = items_;
  return made;
}

HelperResult HelperClient::transportAlone(const yorv::YorvRequest& request, double timeoutSeconds) const {
  // The temporary client lives until the end of this statement, long enough for the reply, and its
  // connection goes with it.
  return sibling()->transport(request, timeoutSeconds);
}

// Meant to be wrapped around transport: a failure passes through, so callers test a single result
// for both a missing reply and a wrong version.
HelperResult HelperClient::checkVersion(HelperResult result) {
  if (!result || result->v == yorv::YorvWire::version) return result;
  AppLog::write("helper replied with protocol v" + std::to_string(result->v) + "; this shell speaks " +
                std::to_string(yorv::YorvWire::minimumSupported) + "\u2026" + std::to_string(yorv::YorvWire::version));
  return std::unexpected(yorv::YorvWire::incompatible(result->v));
}

}  // namespace shell
