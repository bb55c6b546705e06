// What the HTTP client shares between its two roads: the body's destination,
// and the plain request to a numeric loopback address that it makes on a
// socket of its own (the programs' own services answer there; libcurl, with
// its TLS libraries, is loaded only for anything else).
#pragma once
#include "Http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

// Where an answer's body goes: kept, written to a descriptor, or counted and
// dropped, never beyond the request's cap.
struct BodySink {
  std::string* body;
  bool keep;
  std::size_t limit;
  int fd = -1;
  std::size_t received = 0;
  bool overflow = false;
  bool writeFailed = false;

  // False when the transfer must stop (over the cap, or the write failed).
  bool take(const char* data, std::size_t n);
  // The failure that stopped it, if the sink did.
  std::optional<HttpFailure> failure(std::size_t maxBodyBytes) const;
};

// The request's time-out in whole milliseconds, at least 1.
long wholeMilliseconds(double seconds);

// The parts of a plain loopback address, read without libcurl and the same
// as libcurl reads them: "http://", the host "localhost" or a numeric
// loopback host (127.x.x.x in dotted form, or [::1]), an optional port and a
// path of plain characters, no user information or fragment. Anything else
// (other hosts, https, unusual forms) is libcurl's to read. The shell reads
// its web process's address on every poll and so never loads libcurl for it.
std::optional<HttpAddress> plainLoopbackAddress(std::string_view url);

// libcurl's reading of any address: parseHttpAddress's road for every
// address that is not plain.
std::optional<HttpAddress> libcurlAddress(std::string_view url);

// An address this client serves without libcurl: a plain loopback address
// whose host is numeric ("localhost" is a name, resolved by libcurl).
struct LoopbackTarget {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string host;    // the Host header: the host as written, and the port when one is written
  std::string target;  // the request target: the path and query, "/" when none
  std::string shown;   // "127.0.0.1 port 8080", for messages

  static std::optional<LoopbackTarget> of(std::string_view url);
};

// One HTTP/1.1 exchange with `target` on a new connection, closed after the
// answer: the same bounds, body handling and failures as the libcurl road.
std::expected<HttpResponse, HttpFailure> sendToLoopback(const LoopbackTarget& target, const HttpRequest& request);

}  // namespace platform
