/*
 * Sends one request to a numeric loopback address over a non-blocking socket and reads the answer,
 * and decides which addresses are plain enough for that. `LoopbackTarget::of` turns an accepted
 * address into a socket address and the texts for the request; `sendToLoopback` gives it to an
 * `Exchange`, which connects, sends, reads header and body in that order and closes the socket at
 * its end. Received bytes gather in `in_` and are cut from its front as they are parsed, so each
 * step starts where the one before stopped. Body bytes leave through a `BodySink`, which the
 * libcurl path fills as well.
 */
#include "HttpLoopback.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <poll.h>
#include <unistd.h>

namespace platform {

// Takes a piece whole or refuses it whole. With a limit of 10 and 8 bytes received, a piece of 3
// would make 11: nothing of it is stored and `received` stays 8, while a piece of 2 just fits.
// False tells the caller to stop the transfer, and a flag keeps the reason for `failure`.
bool BodySink::take(const char* data, std::size_t n) {
  // A dropped body takes no room, so the limit does not apply to it; its bytes are only counted.
  if (fd < 0 && !keep) {
    received += n;
    return true;
  }
  if (received + n > limit) {
    overflow = true;
    return false;
  }
  if (fd >= 0) {
    if (!writeAll(fd, std::string_view(data, n))) {
      writeFailed = true;
      return false;
    }
  } else {
    body->append(data, n);
  }
  received += n;
  return true;
}

// Nothing when no piece was refused. `httpSend` asks this before it looks at libcurl's own code,
// which would only say that the write callback stopped the transfer.
std::optional<HttpFailure> BodySink::failure(std::size_t maxBodyBytes) const {
  if (overflow)
    return HttpFailure{HttpFailure::Kind::transport,
                       "the answer is larger than " + std::to_string(maxBodyBytes) + " bytes"};
  if (writeFailed) return HttpFailure{HttpFailure::Kind::transport, "the answer could not be written"};
  return std::nullopt;
}

// Stays between 1 ms and 86400000 ms (24 hours): 1.5 gives 1500, while zero, a negative number,
// NaN or infinity gives 1. The cap is applied before the cast so that a huge value cannot overflow
// it, and 0 is never returned because libcurl takes 0 as no time-out at all.
long wholeMilliseconds(double seconds) {
  const double timeout = std::isfinite(seconds) && seconds > 0 ? seconds : 0.001;
  return std::max(1L, static_cast<long>(std::min(timeout * 1000.0, 86400000.0)));
}

namespace {

// Printable ASCII without the space. Bytes from 0x80 up fail whether `char` is signed (they are
// negative) or not.
bool plainCharacter(char c) { return c > 0x20 && c < 0x7f; }
// Empty text is refused too, so `std::stol` or `std::stoull` on accepted text always finds a
// number; callers bound the length themselves to keep it in range.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
bool tokenCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The longest header block accepted, as libcurl's.
constexpr std::size_t headerLimit = 100 * 1024;

}  // namespace

namespace {

// A numeric IPv4 loopback host in the dotted form of four numbers; shorter
// forms are libcurl's.
std::optional<in_addr> dottedLoopback(std::string_view host) {
  in_addr v4{};
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) ||
      ::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127)
    return std::nullopt;
  return v4;
}

}  // namespace

std::optional<HttpAddress> plainLoopbackAddress(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  // Path and query are later copied unchanged into the request line, where a space or line break
  // would split it; this test keeps both out.
  if (!std::all_of(rest.begin(), rest.end(), plainCharacter) || rest.find('#') != std::string_view::npos)
    return std::nullopt;
  const auto slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view pathAndQuery = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority, port;
  const auto close = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  // The search starts at the closing bracket so that the colons inside an IPv6 address are not
  // taken for the port's: in "[::1]:8080" it finds the one at index 5.
  const auto colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  if (authority.starts_with('[') && close == std::string_view::npos) return std::nullopt;
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // At most five digits keeps `std::stol` in range; 70000 passes here and is refused by the
    // range test below. A colon with nothing after it is refused as well.
    if (!digits(port) || port.size() > 5) return std::nullopt;
  } else if (close != std::string_view::npos && close + 1 != authority.size()) {
    return std::nullopt;
  }
  // "localhost" is accepted here although `LoopbackTarget::of` turns it down: parsing it and
  // knowing it as loopback need no libcurl, only connecting to it does.
  if (host != "localhost" && host != "[::1]" && !dottedLoopback(host)) return std::nullopt;

  HttpAddress parts;
  parts.scheme = "http";
  parts.host = std::string(host);
  if (!port.empty()) {
    const long number = std::stol(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    parts.port = number;
  }
  const auto question = pathAndQuery.find('?');
  parts.path = question == 0 || pathAndQuery.empty() ? std::string("/") : std::string(pathAndQuery.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(pathAndQuery.substr(question + 1));
  return parts;
}

std::optional<LoopbackTarget> LoopbackTarget::of(std::string_view url) {
  // "localhost" is a name: resolving it is libcurl's.
  const auto parts = plainLoopbackAddress(url);
  if (!parts || parts->host == "localhost") return std::nullopt;
  const std::int64_t number = parts->port.value_or(80);

  LoopbackTarget t;
  if (parts->host == "[::1]") {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(number));
    t.addressLength = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.address);
    a->sin_family = AF_INET;
    // Never empty here: `plainLoopbackAddress` accepts only "localhost", "[::1]" and hosts this
    // function accepts, and the first two are already dealt with.
    a->sin_addr = *dottedLoopback(parts->host);
    a->sin_port = htons(static_cast<std::uint16_t>(number));
    t.addressLength = sizeof(sockaddr_in);
  }
  t.host = number == 80 ? parts->host : parts->host + ":" + std::to_string(number);
  t.target = parts->path + (parts->query ? "?" + *parts->query : std::string());
  t.shown = parts->host + " port " + std::to_string(number);
  return t;
}

namespace {

using Clock = std::chrono::steady_clock;

// One connection's exchange, bounded by the request's deadline and ended
// early by its cancel flag.
class Exchange {
 public:
  // The clock starts here, so connecting counts against the time-out. `deadline_` is computed from
  // `budgetMs_` and must stay declared after it, since members are initialised in order of
  // declaration. Target and request are held by reference and must outlive the exchange.
  Exchange(const LoopbackTarget& target, const HttpRequest& request)
      : target_(target),
        request_(request),
        budgetMs_(wholeMilliseconds(request.timeoutSeconds)),
        deadline_(Clock::now() + std::chrono::milliseconds(budgetMs_)) {}
  // Closes the socket on every way out of `run`, failures included; copying is deleted because two
  // owners would close the same descriptor.
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::expected<HttpResponse, HttpFailure> run();

 private:
  static std::unexpected<HttpFailure> transport(std::string message) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::transport, std::move(message)});
  }

  // Until the socket is ready for `events`; the failure when the time ran
  // out or the request was cancelled first.
  std::optional<HttpFailure> wait(short events) {
    // Each round polls for one slice and then looks again at the flag and the clock: with a flag
    // and 450 ms left, the slices are 200, 200 and 50 ms. The flag is read first, so a cancelled
    // request is reported as such even when its time is also up.
    for (;;) {
      if (request_.cancelled && request_.cancelled->load())
        return HttpFailure{HttpFailure::Kind::transport, "the request was cancelled"};
      // Rounded up, so that the last fraction of a millisecond is still waited for: rounded down,
      // 0.4 ms would become 0 and count as timed out early.
      const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0)
        return HttpFailure{HttpFailure::Kind::timedOut, "no complete answer from " + target_.shown + " within " +
                                                            std::to_string(budgetMs_) + " ms"};
      // A cancel flag is looked at five times a second.
      const long long slice = request_.cancelled ? std::min(left, 200LL) : std::min(left, static_cast<long long>(INT_MAX));
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(slice));
      // An error or hang-up on the socket also ends the poll, so this promises no success; the
      // caller's next socket call finds out. A slice that ran out (0) or an interruption goes
      // round again.
      if (r > 0) return std::nullopt;
      if (r < 0 && errno != EINTR)
        return HttpFailure{HttpFailure::Kind::transport, "waiting for " + target_.shown + " failed: " + errnoText(errno)};
    }
  }

  std::expected<void, HttpFailure> connect();
  std::expected<void, HttpFailure> send(std::string_view bytes);
  // More of the answer appended to `in_`; false at its end (the peer closed).
  std::expected<bool, HttpFailure> readMore();
  std::string requestText() const;

  const LoopbackTarget& target_;
  const HttpRequest& request_;
  const long budgetMs_;
  const Clock::time_point deadline_;
  int fd_ = -1;
  std::string in_;
};

// A non-blocking connect normally answers EINPROGRESS and finishes in the background, as it also
// does after an interruption, so both wait for the socket to become writable instead of calling
// connect again.
std::expected<void, HttpFailure> Exchange::connect() {
  fd_ = ::socket(target_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return transport("no socket for " + target_.shown + ": " + errnoText(errno));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target_.address), target_.addressLength) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR)
    return transport("could not connect to " + target_.shown + ": " + errnoText(errno));
  if (auto stop = wait(POLLOUT)) return std::unexpected(*stop);
  // A failed connection makes the socket writable too; only SO_ERROR tells the two apart.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return transport("could not connect to " + target_.shown + ": " + errnoText(error));
  return {};
}

std::expected<void, HttpFailure> Exchange::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process; with it the call fails with EPIPE. A partial send is normal, and the loop goes on
    // with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto stop = wait(POLLOUT)) return std::unexpected(*stop);
      continue;
    }
    return transport("the request could not be sent to " + target_.shown + ": " + errnoText(errno));
  }
  return {};
}

// Tries to read first and waits only when nothing is there, returning after one successful read of
// up to 16384 bytes. Whether a close is an error depends on the caller: it is inside a header or a
// counted body, but ends a body without a length.
std::expected<bool, HttpFailure> Exchange::readMore() {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto stop = wait(POLLIN)) return std::unexpected(*stop);
      continue;
    }
    return transport("the answer from " + target_.shown + " could not be read: " + errnoText(errno));
  }
}

std::string Exchange::requestText() const {
  const std::string& method = request_.method;
  // The same rule as on the libcurl path: a POST announces its length even when empty, another
  // method only with a body to send, and a body given with GET or HEAD is ignored.
  const bool withBody = method != "GET" && method != "HEAD" && (method == "POST" || !request_.body.empty());
  // The caller's header of the same name replaces a default one; one with
  // no value only removes it.
  std::vector<std::pair<std::string_view, std::string_view>> lines{{"Host", target_.host}, {"Accept", "*/*"}};
  if (withBody) lines.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::erase_if(lines, [&](const auto& line) {
    for (const auto& given : request_.headers)
      if (lowercase(given.first) == lowercase(line.first)) return true;
    return false;
  });
  for (const auto& [name, value] : request_.headers)
    if (value.find_first_not_of(" \t") != std::string::npos) lines.emplace_back(name, value);
  // `lines` holds views, so the number's text needs a variable that lives until the request is put
  // together; a temporary would leave the view dangling.
  const std::string length = withBody ? std::to_string(request_.body.size()) : std::string();
  if (withBody) lines.emplace_back("Content-Length", length);
  // One connection carries one exchange, so the server's close can mark the end of a body that has
  // no length.
  lines.emplace_back("Connection", "close");

  // A header may carry a secret (a bearer token): the text is made in one
  // buffer of its final size, so no outgrown copy of it is left behind.
  std::size_t size = method.size() + 1 + target_.target.size() + 11 + 2 + (withBody ? request_.body.size() : 0);
  for (const auto& [name, value] : lines) size += name.size() + 2 + value.size() + 2;
  std::string text;
  text.reserve(size);
  text.append(method).append(" ").append(target_.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : lines) text.append(name).append(": ").append(value).append("\r\n");
  text.append("\r\n");
  if (withBody) text.append(request_.body);
  return text;
}

std::expected<HttpResponse, HttpFailure> Exchange::run() {
  // Checked before connecting, so a method holding a space or line break never reaches the request
  // line.
  if (request_.method.empty() || !std::all_of(request_.method.begin(), request_.method.end(), tokenCharacter))
    return transport("\"" + request_.method + "\" is not a request method");
  if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  std::string text = requestText();
  // Declared after `text` so that it is destroyed first, while the string still exists, on the
  // early returns as well.
  const ScopedWipe wipeText(text);
  if (auto sent = send(text); !sent) return std::unexpected(sent.error());

  // The status line and headers; interim answers (1xx) are passed over.
  long status = 0;
  std::optional<std::size_t> length;
  bool chunked = false;
  for (;;) {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so a header may pass the limit by up to one read when its end
      // arrives in that read: 102400 bytes without an end still allow 16384 more.
      if (in_.size() > headerLimit) return transport("the answer's header from " + target_.shown + " is too long");
      auto more = readMore();
      if (!more) return std::unexpected(more.error());
      if (!*more) return transport(in_.empty() ? "the connection to " + target_.shown + " closed without an answer"
                                               : "the answer from " + target_.shown + " ended in its header");
    }
    // `head` stops before the blank line, whose four bytes go with it; what stays in `in_` is the
    // start of the body or, after an interim answer, of the next header.
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    // "HTTP/1.x NNN …"
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(head[7])) ||
        head[8] != ' ' || !digits(std::string_view(head).substr(9, 3)) || (head.size() > 12 && head[12] != ' ' && head[12] != '\r'))
      return transport("the answer from " + target_.shown + " is not HTTP");
    // In "HTTP/1.1 200 OK" the status is at indexes 9 to 11, which the test above has found to be
    // digits.
    status = std::stol(head.substr(9, 3));
    // Reset for each header block so that nothing an interim answer said about a body carries over
    // to the final one.
    length.reset();
    chunked = false;
    // `at` stands on the line break before a header line. The first one ends the status line,
    // which is thereby skipped; the last line has no break after it and runs to the end of `head`.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lowercase(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value = std::string(trimmed(value, spacesAndTabs));
      if (name == "content-length") {
        // Eighteen digits stay below 2^63, so the conversion cannot overflow; a sign is not a
        // digit and is refused.
        if (!digits(value) || value.size() > 18) return transport("the answer from " + target_.shown + " has a bad length");
        length = std::stoull(value);
      } else if (name == "transfer-encoding") {
        // Chunked framing is the last coding applied, so "gzip, chunked" counts. Only the chunks
        // are undone; other codings reach the caller as they came.
        chunked = lowercase(value).ends_with("chunked");
      }
    }
    // 101 is final although it is a 1xx: the connection then changes protocol and no further HTTP
    // header follows.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  HttpResponse response;
  response.status = status;
  BodySink sink{&response.body, request_.keepBody, request_.maxBodyBytes, request_.bodyFd};
  // `n` must not exceed what `in_` holds. A refused piece always has a flag set in the sink, so
  // the failure returned is never empty.
  auto deliver = [&](std::size_t n) -> std::optional<HttpFailure> {
    const bool kept = sink.take(in_.data(), n);
    in_.erase(0, n);
    if (!kept) return sink.failure(request_.maxBodyBytes);
    return std::nullopt;
  };
  // More of the body read in; the failure when none can come.
  auto fill = [&]() -> std::optional<HttpFailure> {
    auto more = readMore();
    if (!more) return more.error();
    if (!*more)
      return HttpFailure{HttpFailure::Kind::transport, "the answer from " + target_.shown + " ended before its body did"};
    return std::nullopt;
  };
  // The next `count` bytes of the body passed on as they come.
  auto passOn = [&](std::size_t count) -> std::optional<HttpFailure> {
    // Takes at most `count` bytes and leaves the rest in `in_`: with 10 wanted and 4 there, it
    // passes on 4, reads more and takes up to 6. The line break after a chunk thus stays for the
    // chunk loop.
    while (count > 0) {
      if (in_.empty())
        if (auto stop = fill()) return stop;
      const std::size_t n = std::min(count, in_.size());
      if (auto stop = deliver(n)) return stop;
      count -= n;
    }
    return std::nullopt;
  };
  auto badChunk = [&] { return transport("the answer from " + target_.shown + " has a bad chunk"); };

  // These answers have no body even when their header gives a length, as one to HEAD may; waiting
  // for it would end in a failure. Chunked is tried before the length because it decides the
  // framing when both are given.
  const bool noBody = request_.method == "HEAD" || status == 204 || status == 304 || status < 200;
  if (noBody) {
    // Nothing to read.
  } else if (chunked) {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (in_.size() > headerLimit) return badChunk();
        if (auto stop = fill()) return std::unexpected(*stop);
      }
      // Anything from ";" on is a chunk extension and is ignored: "1a;x=y" gives "1a", 26 bytes.
      std::string size = in_.substr(0, in_.find_first_of(";\r"));
      // When only blanks are left, the search gives `npos`, and adding 1 wraps to 0, so the text
      // becomes empty and is refused next.
      size.erase(size.find_last_not_of(" \t") + 1);
      if (size.empty() || size.size() > 15 ||
          !std::all_of(size.begin(), size.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return badChunk();
      // Fifteen hexadecimal digits are at most 60 bits, so the value fits.
      const std::size_t count = std::stoull(size, nullptr, 16);
      in_.erase(0, eol + 2);
      if (count == 0) break;  // trailers, if any, are not read
      if (auto stop = passOn(count)) return std::unexpected(*stop);
      // The line break after the data may arrive split over two reads, so both bytes are awaited
      // before they are compared.
      while (in_.size() < 2)
        if (auto stop = fill()) return std::unexpected(*stop);
      if (!in_.starts_with("\r\n")) return badChunk();
      in_.erase(0, 2);
    }
  } else if (length) {
    if (auto stop = passOn(*length)) return std::unexpected(*stop);
  } else {
    // No length given: the body lasts until the connection closes.
    for (;;) {
      // Delivered before reading, since the read that completed the header may have brought body
      // bytes with it.
      if (!in_.empty())
        if (auto stop = deliver(in_.size())) return std::unexpected(*stop);
      auto more = readMore();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
  }
  // Counted by the sink, so it is right even when the body was dropped or written to a descriptor
  // and `response.body` is empty.
  response.bodyBytes = sink.received;
  return response;
}

}  // namespace

// The exchange lives only for this call, which keeps its references valid and closes the socket
// before the caller has the result.
std::expected<HttpResponse, HttpFailure> sendToLoopback(const LoopbackTarget& target, const HttpRequest& request) {
  Exchange exchange(target, request);
  return exchange.run();
}

}  // namespace platform
