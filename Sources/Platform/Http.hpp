// The one HTTP client of the programs: one request, one answer, synchronous,
// bounded in time. Redirects are not followed. Requests to a loopback host
// never go through a proxy; others honour the usual proxy variables of the
// environment. A plain request to a numeric loopback address (the programs'
// own services) is made on a socket here; everything else goes through
// libcurl, loaded the first time a request or an address needs it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeoutSeconds = 60;  // the whole exchange, connecting included
  bool keepBody = true;        // false: the answer's body is read and dropped
  std::size_t maxBodyBytes = 16u << 20;
  // At or above 0: the answer's body is written to this descriptor instead
  // (still at most maxBodyBytes); HttpResponse::body stays empty.
  int bodyFd = -1;
  // When given, setting it ends the request early: a transport failure
  // "the request was cancelled". Any thread may set it.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

struct HttpResponse {
  long status = 0;  // 0 when the answer carried no HTTP status
  std::string body;
  std::size_t bodyBytes = 0;  // bytes of the body received (kept, written or dropped)
};

struct HttpFailure {
  enum class Kind {
    invalidURL,  // the address does not parse, or is not http or https
    invalidHeader,  // a header name or value holds a line break or NUL; nothing was sent
    timedOut,    // no complete answer within the time-out
    transport,   // anything else: refused, closed without an answer, TLS, too large…
  };
  Kind kind = Kind::transport;
  std::string message;  // what went wrong, one line
};

std::expected<HttpResponse, HttpFailure> httpSend(const HttpRequest& request);

// The parts of an http or https address as the client reads them; nothing
// when it does not parse or has another scheme. Nothing is normalised away:
// the path keeps its dot segments and escapes as written.
struct HttpAddress {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, brackets of an IPv6 address kept
  bool hasUserInfo = false;
  std::optional<std::int64_t> port;     // only when written
  std::string path;                     // percent-encoded; "/" when none is written
  std::optional<std::string> query;     // raw, without the "?"; nothing without a "?"
  std::optional<std::string> fragment;  // without the "#"; nothing without a "#"

  bool operator==(const HttpAddress&) const = default;
};
std::optional<HttpAddress> parseHttpAddress(std::string_view url);

// Whether the address names this machine: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackURL(std::string_view url);

}  // namespace platform
