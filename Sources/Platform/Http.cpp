#include "Http.hpp"

#include "Files.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

namespace platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host;
  bool userInfo = false;
  std::optional<std::int64_t> port;
  std::string path;
  std::optional<std::string> query, fragment;
};

std::optional<std::string> urlPart(CURLU* u, CURLUPart which) {
  char* part = nullptr;
  if (curl_url_get(u, which, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  std::string text(part);
  curl_free(part);
  return text;
}

std::expected<UrlParts, std::string> parseUrl(std::string_view url) {
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected("out of memory");
  std::string text(url);
  // As written: dot segments stay, so a caller judging the path sees it.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = urlPart(u.get(), CURLUPART_SCHEME).value_or("");
  parts.host = urlPart(u.get(), CURLUPART_HOST).value_or("");
  // The host as written: the parser rewrites numeric IPv4 forms ("127.1" is
  // "127.0.0.1" to it), and a caller judging the host must see what the
  // address says.
  if (const auto slashes = text.find("://"); slashes != std::string::npos && !parts.host.empty()) {
    std::string_view authority = std::string_view(text).substr(slashes + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto end = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
    parts.host = std::string(authority.substr(0, end));
  }
  for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
    if (urlPart(u.get(), which)) parts.userInfo = true;
  if (auto port = urlPart(u.get(), CURLUPART_PORT)) {
    std::int64_t value = 0;
    for (char c : *port) value = value * 10 + (c - '0');
    parts.port = value;
  }
  parts.path = urlPart(u.get(), CURLUPART_PATH).value_or("/");
  parts.query = urlPart(u.get(), CURLUPART_QUERY);
  parts.fragment = urlPart(u.get(), CURLUPART_FRAGMENT);
  // The parser drops a bare "?" or "#"; they are still there as written.
  const std::size_t hash = text.find('#');
  if (!parts.fragment && hash != std::string::npos) parts.fragment = "";
  if (!parts.query && text.substr(0, hash).find('?') != std::string::npos) parts.query = "";
  if (parts.scheme != "http" && parts.scheme != "https") return std::unexpected("not an http or https address");
  if (parts.host.empty()) return std::unexpected("no host");
  return parts;
}

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

struct Sink {
  std::string* body;
  bool keep;
  std::size_t limit;
  int fd = -1;
  std::size_t received = 0;
  bool overflow = false;
  bool writeFailed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->fd < 0 && !sink->keep) {
    sink->received += n;
    return n;
  }
  if (sink->received + n > sink->limit) {
    sink->overflow = true;
    return 0;  // stops the transfer
  }
  if (sink->fd >= 0) {
    if (!writeAll(sink->fd, std::string_view(data, n))) {
      sink->writeFailed = true;
      return 0;
    }
  } else {
    sink->body->append(data, n);
  }
  sink->received += n;
  return n;
}

// libcurl calls it while the transfer runs, at least about once a second
// when nothing moves; a non-zero answer ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled->load() ? 1 : 0;
}

}  // namespace

std::optional<HttpAddress> parseHttpAddress(std::string_view url) {
  auto parts = parseUrl(url);
  if (!parts) return std::nullopt;
  return HttpAddress{parts->scheme, parts->host, parts->userInfo, parts->port,
                     parts->path, parts->query, parts->fragment};
}

bool isLoopbackURL(std::string_view url) {
  auto parts = parseUrl(url);
  return parts && isLoopbackHost(parts->host);
}

std::expected<HttpResponse, HttpFailure> httpSend(const HttpRequest& request) {
  using Kind = HttpFailure::Kind;
  auto parts = parseUrl(request.url);
  if (!parts) return std::unexpected(HttpFailure{Kind::invalidURL, parts.error()});

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{Kind::transport, "the HTTP client could not start"});
  CURL* h = curl.get();

  HttpResponse response;
  Sink sink{&response.body, request.keepBody, request.maxBodyBytes, request.bodyFd};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // A line break inside a header would start a header (or a request) of its
  // own on the wire.
  for (const auto& [name, value] : request.headers)
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(HttpFailure{Kind::invalidHeader, "a header holds a line break or a NUL character"});

  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    if (curl_slist* next = curl_slist_append(headerList, line.c_str())) headerList = next;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);

  double timeout = std::isfinite(request.timeoutSeconds) && request.timeoutSeconds > 0 ? request.timeoutSeconds : 0.001;
  long timeoutMs = static_cast<long>(std::min(timeout * 1000.0, 86400000.0));
  if (timeoutMs < 1) timeoutMs = 1;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
  if (isLoopbackHost(parts->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (request.cancelled) {
    if (request.cancelled->load())
      return std::unexpected(HttpFailure{Kind::transport, "the request was cancelled"});
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancelled.get()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (sink.overflow)
      return std::unexpected(HttpFailure{Kind::transport, "the answer is larger than " +
                                                              std::to_string(request.maxBodyBytes) + " bytes"});
    if (sink.writeFailed) return std::unexpected(HttpFailure{Kind::transport, "the answer could not be written"});
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpFailure{Kind::transport, "the request was cancelled"});
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HttpFailure{Kind::timedOut, message});
    if (rc == CURLE_URL_MALFORMAT)
      return std::unexpected(HttpFailure{Kind::invalidURL, message});
    return std::unexpected(HttpFailure{Kind::transport, message});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.bodyBytes = sink.received;
  return response;
}

}  // namespace platform
