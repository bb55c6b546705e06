// The one way in for every request: decode, check the version and the
// caller's rights, route the operation to its family, and answer exactly once.
#pragma once
#include "PeerCaller.hpp"
#include "YorvOp.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

class Runtime;

// What an operation hands back to the frame: on success its result fields, on
// failure the sentence (and only the result fields its failure names).
struct Outcome {
  std::optional<std::string> failure;
  yorv::YorvResponse fields{true};

  static Outcome success(yorv::YorvResponse fields = yorv::YorvResponse{true}) {
    Outcome o;
    o.fields = std::move(fields);
    return o;
  }
  static Outcome failed(std::string sentence) {
    Outcome o;
    o.failure = std::move(sentence);
    return o;
  }
};

// The request and what the transport knows about it.
struct Call {
  const yorv::YorvRequest& request;
  std::string_view transport;
  PeerCaller caller;
  const std::optional<std::string>& connection;
};

// A family of operations whose work lives outside the frame.
class OperationFamily {
 public:
  virtual ~OperationFamily() = default;
  virtual Outcome perform(yorv::YorvOp op, const Call& call) = 0;
};

// The families, by the routing table's column "handled by".
enum class Family {
  lifecycle,  // status, session.token, start, stop, open.page, prepare.update, update.release, shutdown, ping
  keychain,   // secret.store, secret.clear, secret.digest
  provider,   // provider.*
  library,    // library.status … library.retry, library.facts, .export, .migrate, .end-query
  sources,    // sources.*, ingest.start, pr-sync.*, entities.*
  mcp,        // mcp.*
  embed,      // embed.*
  backup,     // library.backup.*, library.restore, library.switch
};

// The routing table: every one of the 59 operations has its family.
Family familyOf(yorv::YorvOp op);

// "<op> is not available in this build": the answer of an operation whose
// family this build does not carry.
std::string notAvailableInThisBuild(yorv::YorvOp op);

class Handler {
 public:
  struct Dependencies {
    Runtime* runtime = nullptr;
    // One helper log line.
    std::function<void(const std::string&)> log;
    // Deals with a move of the application bundle since the helper started.
    std::function<void()> followMove;
    // Ends the process with status 0, 0.2 seconds from now.
    std::function<void()> exitSoon;
    // A family left empty answers with notAvailableInThisBuild.
    OperationFamily* keychain = nullptr;
    OperationFamily* provider = nullptr;
    OperationFamily* library = nullptr;
    OperationFamily* sources = nullptr;
    OperationFamily* mcp = nullptr;
    OperationFamily* embed = nullptr;
    OperationFamily* backup = nullptr;
  };

  explicit Handler(Dependencies deps) : deps_(std::move(deps)) {}

  // The failure that replaces a reply larger than a message may be.
  static constexpr std::string_view kReplyTooLarge = "the reply is larger than a message may be";

  // The failure that answers a request whose operation failed with a fault.
  static constexpr std::string_view kNotHandled = "the helper could not handle this request";
  // The whole reply to a request that could not be served because memory
  // ran out: fixed, so answering it needs none.
  static constexpr std::string_view kOutOfMemoryReply =
      R"({"v":7,"ok":false,"error":"the helper ran out of memory"})";

  // Answers one request with the encoded reply; never answers more than a
  // message may carry. A request whose operation throws gets kNotHandled; one
  // that memory ran out for, kOutOfMemoryReply, or std::bad_alloc when not
  // even that could be copied (the caller then sends kOutOfMemoryReply as it
  // is).
  std::string respond(std::string_view bytes, std::string_view transport, bool verified, PeerCaller caller,
                      const std::optional<std::string>& connection);

  // start, stop and prepare.update; nothing or the runtime's sentence.
  std::expected<void, std::string> lifecycle(yorv::YorvOp op, const std::optional<yorv::YorvHoldRequest>& hold);
  // Stops the runtime, then has the process end 0.2 seconds later.
  void shutdown();

 private:
  std::string answer(std::string_view bytes, std::string_view transport, bool verified, PeerCaller caller,
                     const std::optional<std::string>& connection);
  Outcome route(yorv::YorvOp op, const Call& call);
  Outcome lifecycleOperation(yorv::YorvOp op, const Call& call);
  Outcome family(OperationFamily* f, yorv::YorvOp op, const Call& call);
  void log(const std::string& line) const;
  // The encoded status reply; the bytes of the last one again when nothing
  // in it changed (status is polled, and mostly answers the same).
  std::string encodeStatusReply(yorv::YorvResponse reply);

  Dependencies deps_;
  std::mutex lastStatusLock_;
  std::optional<yorv::YorvResponse> lastStatus_;
  std::string lastStatusBytes_;
};

}  // namespace helper
