#include "Http.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "HttpLoopback.hpp"
#include "SharedLibrary.hpp"

// The calls are made through pointers, so the compiler's checking wrapper
// around curl_easy_setopt (a macro) must stay out of the way.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// libcurl is loaded for the first request that needs it (https, a host name,
// a proxy): a request to a numeric loopback address never does.
#define YORV_CURL_CALLS(X)                                                                                            \
  X(curl_global_init) X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get) X(curl_free)                  \
  X(curl_url_strerror) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform)              \
  X(curl_easy_strerror) X(curl_easy_getinfo) X(curl_slist_append) X(curl_slist_free_all)

struct CurlCalls {
#define YORV_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  YORV_CURL_CALLS(YORV_CURL_MEMBER)
#undef YORV_CURL_MEMBER
};

// The loaded library, set up once; null when it is not installed.
const CurlCalls* curl() {
  static const CurlCalls* loaded = []() -> const CurlCalls* {
    void* library = openSharedLibrary("libcurl.so.4");
    if (!library) return nullptr;
    static CurlCalls calls;
#define YORV_CURL_BIND(name) \
  if (!bindSharedCall(library, #name, calls.name)) return nullptr;
    YORV_CURL_CALLS(YORV_CURL_BIND)
#undef YORV_CURL_BIND
    calls.curl_global_init(CURL_GLOBAL_DEFAULT);
    return &calls;
  }();
  return loaded;
}

constexpr const char* curlMissing = "the HTTP library (libcurl) is not installed";

struct UrlParts {
  std::string scheme, host;
  bool userInfo = false;
  std::optional<std::int64_t> port;
  std::string path;
  std::optional<std::string> query, fragment;
};

std::optional<std::string> urlPart(const CurlCalls& c, CURLU* u, CURLUPart which) {
  char* part = nullptr;
  if (c.curl_url_get(u, which, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  std::string text(part);
  c.curl_free(part);
  return text;
}

std::expected<UrlParts, std::string> parseUrl(std::string_view url) {
  const CurlCalls* c = curl();
  if (!c) return std::unexpected(curlMissing);
  std::unique_ptr<CURLU, decltype(c->curl_url_cleanup)> u(c->curl_url(), c->curl_url_cleanup);
  if (!u) return std::unexpected("out of memory");
  std::string text(url);
  // As written: dot segments stay, so a caller judging the path sees it.
  CURLUcode rc = c->curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return std::unexpected(c->curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = urlPart(*c, u.get(), CURLUPART_SCHEME).value_or("");
  parts.host = urlPart(*c, u.get(), CURLUPART_HOST).value_or("");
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
    if (urlPart(*c, u.get(), which)) parts.userInfo = true;
  if (auto port = urlPart(*c, u.get(), CURLUPART_PORT)) {
    std::int64_t value = 0;
    for (char digit : *port) value = value * 10 + (digit - '0');
    parts.port = value;
  }
  parts.path = urlPart(*c, u.get(), CURLUPART_PATH).value_or("/");
  parts.query = urlPart(*c, u.get(), CURLUPART_QUERY);
  parts.fragment = urlPart(*c, u.get(), CURLUPART_FRAGMENT);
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

size_t onBody(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  return static_cast<BodySink*>(user)->take(data, n) ? n : 0;  // 0 stops the transfer
}

// libcurl calls it while the transfer runs, at least about once a second
// when nothing moves; a non-zero answer ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled->load() ? 1 : 0;
}

}  // namespace

std::optional<HttpAddress> libcurlAddress(std::string_view url) {
  auto parts = parseUrl(url);
  if (!parts) return std::nullopt;
  return HttpAddress{parts->scheme, parts->host, parts->userInfo, parts->port,
                     parts->path, parts->query, parts->fragment};
}

std::optional<HttpAddress> parseHttpAddress(std::string_view url) {
  if (auto plain = plainLoopbackAddress(url)) return plain;
  return libcurlAddress(url);
}

bool isLoopbackURL(std::string_view url) {
  if (plainLoopbackAddress(url)) return true;
  auto parts = parseUrl(url);
  return parts && isLoopbackHost(parts->host);
}

std::expected<HttpResponse, HttpFailure> httpSend(const HttpRequest& request) {
  using Kind = HttpFailure::Kind;
  // A line break inside a header would start a header (or a request) of its
  // own on the wire.
  for (const auto& [name, value] : request.headers)
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(HttpFailure{Kind::invalidHeader, "a header holds a line break or a NUL character"});
  if (request.cancelled && request.cancelled->load())
    return std::unexpected(HttpFailure{Kind::transport, "the request was cancelled"});
  if (auto target = LoopbackTarget::of(request.url)) return sendToLoopback(*target, request);

  auto parts = parseUrl(request.url);
  if (!parts && parts.error() == curlMissing) return std::unexpected(HttpFailure{Kind::transport, curlMissing});
  if (!parts) return std::unexpected(HttpFailure{Kind::invalidURL, parts.error()});
  const CurlCalls& c = *curl();

  std::unique_ptr<CURL, decltype(c.curl_easy_cleanup)> handle(c.curl_easy_init(), c.curl_easy_cleanup);
  if (!handle) return std::unexpected(HttpFailure{Kind::transport, "the HTTP client could not start"});
  CURL* h = handle.get();

  HttpResponse response;
  BodySink sink{&response.body, request.keepBody, request.maxBodyBytes, request.bodyFd};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // A header may carry a secret (a bearer token): each line is made in one
  // buffer of its final size and wiped once the list holds its copy, and the
  // list's copies are wiped before they are freed.
  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    if (curl_slist* next = c.curl_slist_append(headerList, line.c_str())) headerList = next;
    wipeSecret(line);
  }
  auto freeHeaders = [&c](curl_slist* list) {
    for (curl_slist* at = list; at; at = at->next)
      if (at->data) wipeSecret(at->data, std::strlen(at->data));
    c.curl_slist_free_all(list);
  };
  std::unique_ptr<curl_slist, decltype(freeHeaders)> headers(headerList, freeHeaders);

  const auto set = c.curl_easy_setopt;
  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, wholeMilliseconds(request.timeoutSeconds));
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_WRITEFUNCTION, onBody);
  set(h, CURLOPT_WRITEDATA, &sink);
  if (headerList) set(h, CURLOPT_HTTPHEADER, headerList);
  if (isLoopbackHost(parts->host)) set(h, CURLOPT_NOPROXY, "*");
  if (request.cancelled) {
    set(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    set(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancelled.get()));
    set(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      set(h, CURLOPT_POST, 1L);
    } else {
      set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = c.curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(c.curl_easy_strerror(rc));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (auto stopped = sink.failure(request.maxBodyBytes)) return std::unexpected(*stopped);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpFailure{Kind::transport, "the request was cancelled"});
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HttpFailure{Kind::timedOut, message});
    if (rc == CURLE_URL_MALFORMAT)
      return std::unexpected(HttpFailure{Kind::invalidURL, message});
    return std::unexpected(HttpFailure{Kind::transport, message});
  }
  long status = 0;
  c.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.bodyBytes = sink.received;
  return response;
}

}  // namespace platform
