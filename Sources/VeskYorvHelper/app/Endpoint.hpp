// The glue between the helper's socket and the request frame: every admitted
// connection gets its own endpoint, which knows the caller its peer proved and
// carries a fresh connection identifier.
#pragma once
#include "IpcTransport.hpp"
#include "requests/Handler.hpp"
#include "requests/PeerCaller.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace helper {

class SocketEndpoint : public platform::IpcSession {
 public:
  // The transport name the frame logs and the status carries.
  static constexpr const char* transport = "socket";

  SocketEndpoint(PeerCaller caller, Handler& handler);

  // One reply per request: whatever the frame answers.
  std::string handle(std::string request) override;
  // Handler::kOutOfMemoryReply.
  std::string_view unserved() const override;

  PeerCaller caller() const { return caller_; }
  // 22 characters: 16 random bytes, unpadded base64url.
  const std::string& connectionID() const;

 private:
  PeerCaller caller_;
  std::optional<std::string> connectionID_;
  Handler& handler_;
};

class SocketDelegate {
 public:
  // `authorize` proves a new peer's caller (PeerAuth::authorize in the helper).
  using Authorize = std::function<std::optional<PeerCaller>(const platform::AuditToken&)>;

  SocketDelegate(Authorize authorize, Handler& handler) : authorize_(std::move(authorize)), handler_(handler) {}

  // The endpoint of an admitted connection; nothing refuses it.
  std::unique_ptr<platform::IpcSession> shouldAcceptNewConnection(const platform::AuditToken& peer);

  // For IpcListener::start.
  platform::IpcAdmission admission() {
    return [this](const platform::AuditToken& peer) { return shouldAcceptNewConnection(peer); };
  }

 private:
  Authorize authorize_;
  Handler& handler_;
};

}  // namespace helper
