// The one HTTP client of the programs, on libcurl: one request, one answer,
// synchronous, bounded in time. Redirects are not followed. Requests to a
// loopback host never go through a proxy; others honour the usual proxy
// variables of the environment.
#pragma once
#include <cstddef>
#include <expected>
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
};

struct HttpResponse {
  long status = 0;  // 0 when the answer carried no HTTP status
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    invalidURL,  // the address does not parse, or is not http or https
    invalidHeader,  // a header name or value holds a line break or NUL; nothing was sent
    timedOut,    // no complete answer within the time-out
    transport,   // anything else: refused, closed without an answer, TLS, too large…
  };
  Kind kind = Kind::transport;
  std::string message;  // libcurl's description, one line
};

std::expected<HttpResponse, HttpFailure> httpSend(const HttpRequest& request);

// Whether the address names this machine: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackURL(std::string_view url);

}  // namespace platform
