/*
 * Ties each admitted connection to the caller its peer proved: the delegate authorizes the peer
 * once, and the endpoint then passes that caller and its own connection identifier to the shared
 * handler with every request.
 */
#include "Endpoint.hpp"

#include "core/Secrets.hpp"

#include "Crypto.hpp"

namespace helper {

SocketEndpoint::SocketEndpoint(PeerCaller caller, Handler& handler)
    : caller_(caller), connectionID_(Secrets::randomToken(16)), handler_(handler) {}

// The constructor fills the optional and nothing here resets it, so the dereference holds.
const std::string& SocketEndpoint::connectionID() const { return *connectionID_; }

std::string SocketEndpoint::handle(std::string request) {
  // A request may carry a key (provider.store): wiped however it ends.
  struct Wipe {
    std::string& bytes;
    ~Wipe() { platform::wipeSecret(bytes); }
  } wipe{request};
  return handler_.respond(request, transport, /*verified=*/true, caller_, connectionID_);
}

std::string_view SocketEndpoint::unserved() const { return Handler::kOutOfMemoryReply; }

std::unique_ptr<platform::IpcSession> SocketDelegate::shouldAcceptNewConnection(const platform::AuditToken& peer) {
  auto caller = authorize_(peer);
  if (!caller) return nullptr;
  return std::make_unique<SocketEndpoint>(*caller, handler_);
}

}  // namespace helper
