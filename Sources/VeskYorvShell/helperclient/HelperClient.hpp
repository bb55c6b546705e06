// The shell's only way to the helper: one request, one reply, over the
// helper's socket, with the helper proved (this user, the pinned executable of
// this bundle) before anything is sent. A call never blocks longer than its
// time-out plus the status query; a reply that comes later is dropped.
#pragma once
#include "YorvRequest.hpp"
#include "YorvBackgroundItem.hpp"
#include "YorvResponse.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {
class ChildWatch;
class IpcClient;
}

namespace shell {

class BackgroundItemService;

// A reply of the helper, or the one sentence saying why there is none.
using HelperResult = std::expected<yorv::YorvResponse, std::string>;

// The helper's background-item status as the service manager reports it:
// 0 not registered, 1 enabled, 2 requires approval, 3 not found; and whether
// a user service manager answered at all.
struct AgentStatus {
  std::int64_t raw = 3;
  bool managerAnswered = false;
};
using AgentStatusSource = std::function<AgentStatus()>;

class HelperClient {
 public:
  struct Target {
    std::string helperExecutable;  // the program pinned: <bundle>/Contents/MacOS/vesk-yorv-helper
    std::string service;           // "<bundle id>.helper"
    std::string bundleId;          // names the private folder the socket may live in
  };

  // The helper of the running program's own bundle.
  static Target mainBundleTarget();
  // Until the shell registers the helper with a service manager, no manager
  // answers and the shell starts the helper itself.
  static AgentStatus noManager() { return {}; }

  explicit HelperClient(AgentStatusSource status = noManager, Target target = mainBundleTarget());
  // A client whose status, and whose registration choices, go to `items`.
  explicit HelperClient(std::shared_ptr<BackgroundItemService> items, Target target = mainBundleTarget());
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Sends the request when the helper may be reached (its item is enabled, or
  // no service manager answers and the shell runs the helper itself). Fails
  // with exactly one of three sentences: the pin refusal, noReplySentence or
  // unreachableSentence. The status is read once per call.
  HelperResult transport(const yorv::YorvRequest& request, double timeoutSeconds);

  // Whether the helper may ask the keyring for a password while it answers:
  // the requests that write or remove a keyring item.
  static bool mayAskTheKeyring(yorv::YorvOp op);
  // How long to wait for the reply: `ordinary`, and for a request that may
  // ask the keyring, the helper's limits for the two prompts a write may
  // raise (a new keyring's password, then its unlocking) on top.
  static double waitFor(const yorv::YorvRequest& request, double ordinary);

  // "no reply on its socket within <N>s", N the whole seconds: the reason
  // only, as every caller says itself that the helper did not answer.
  static std::string noReplySentence(double timeoutSeconds);
  // Why the helper could not be reached, in words of the units' state.
  static std::string unreachableSentence(AgentStatus status);

  // A reply of another wire version becomes a failure (and one log line);
  // anything else passes unchanged.
  static HelperResult checkVersion(HelperResult result);

  // One request and its reply without the status gate. Nothing (no failure,
  // no reply) means there was no usable answer: the helper could not be
  // reached or proved, the connection broke, or the reply did not decode.
  std::expected<std::optional<yorv::YorvResponse>, std::string> send(const yorv::YorvRequest& request,
                                                                     double timeoutSeconds);

  // The status as a word: notRegistered, enabled, requiresApproval, notFound,
  // or unknown(<value>).
  std::string registrationStatusText() const;
  static std::string statusWord(std::int64_t raw);

  // Forgets the cached connection; the next call makes a new one.
  void dropConnection();

  // Called once per helper process connected to, on a thread of its own, the
  // moment it has ended (its process is gone, not merely silent), or at once
  // when it had ended by the time it was connected to: what it ran, its web
  // process included, may be gone with it. A new helper given the pid of an
  // ended one is another helper. Never called with the client's lock held,
  // so it may use the client. Set before the first request. The watch sleeps
  // until the process ends or the client goes.
  std::function<void()> helperEnded;

  // A client of its own for the same helper and registration: its requests
  // never wait behind this client's, nor this client's behind them (the
  // helper answers one request at a time per connection).
  std::shared_ptr<HelperClient> sibling() const;
  // One request on a connection made for it and closed after the reply.
  HelperResult transportAlone(const yorv::YorvRequest& request, double timeoutSeconds) const;

  // The registration (registration/HelperClientRegistration.cpp). A client
  // made without a background-item service reports "missing" and refuses
  // every change.
  yorv::YorvBackgroundItem backgroundItem() const;
  struct ItemChange {
    yorv::YorvBackgroundItem state;
    std::optional<std::string> error;
  };
  // The user's or the launch's choice: one more registration generation,
  // then the system call.
  ItemChange setBackgroundItem(bool enabled);
  // A choice to remove the registration; nothing, or the system's error.
  std::optional<std::string> unregister();
  // Registration for a repair, which is no new choice: the status word read
  // afterwards and the error, if any.
  std::pair<std::string, std::optional<std::string>> registerWithoutGeneration();
  const std::shared_ptr<BackgroundItemService>& items() const { return items_; }
  // Whether a user service manager answers at all, asked now.
  bool serviceManagerAnswers() const { return status_().managerAnswered; }
  const Target& target() const { return target_; }

 private:
  AgentStatusSource status_;
  Target target_;
  std::shared_ptr<BackgroundItemService> items_;
  std::mutex connectionLock_;
  std::shared_ptr<platform::IpcClient> connection_;
  // The watch on the process of the helper connected to (connectionLock_).
  std::unique_ptr<platform::ChildWatch> watch_;
  void watchHelper(pid_t pid, std::uint64_t startTime);
  // The last reply to each of the window's two polled requests, as bytes
  // and decoded: at rest the helper sends the same bytes every two seconds,
  // and they are decoded once.
  struct Decoded {
    std::string bytes;
    yorv::YorvResponse response;
  };
  std::mutex decodedLock_;
  std::optional<Decoded> lastStatus_, lastPage_;
};

}  // namespace shell
