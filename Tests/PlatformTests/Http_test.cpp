#include "Http.hpp"
#include "HttpLoopback.hpp"
#include "support/LoopbackHttpServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::HttpFailure;
using platform::HttpRequest;
using platform::httpSend;
using testsupport::LoopbackHttpServer;

namespace {

HttpRequest post(const std::string& url, double timeout = 5) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
  r.body = R"({"model":"m","input":"x"})";
  r.timeoutSeconds = timeout;
  return r;
}

// A loopback port with nothing listening on it.
int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(Http, PostSendsMethodTargetHeadersAndExactBody) {
  LoopbackHttpServer server;
  server.answer(200, R"({"data":[]})");
  auto r = httpSend(post(server.baseURL() + "/v1/embeddings"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":[]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/embeddings");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"model":"m","input":"x"})");
}

TEST(Http, EveryStatusComesBackAsItWasAnswered) {
  LoopbackHttpServer server;
  for (int status : {200, 204, 301, 401, 403, 404, 429, 500, 503}) {
    server.answer(status, status == 204 ? "" : "{}");
    auto r = httpSend(post(server.baseURL() + "/embeddings"));
    ASSERT_TRUE(r.has_value()) << status << ": " << r.error().message;
    EXPECT_EQ(r->status, status);
  }
}

TEST(Http, BodyCanBeDroppedOrBounded) {
  LoopbackHttpServer server;
  server.answer(200, std::string(1000, 'x'));
  auto req = post(server.baseURL() + "/e");
  req.keepBody = false;
  auto dropped = httpSend(req);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->status, 200);
  EXPECT_TRUE(dropped->body.empty());

  req.keepBody = true;
  req.maxBodyBytes = 100;
  auto bounded = httpSend(req);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().kind, HttpFailure::Kind::transport);
  EXPECT_EQ(bounded.error().message, "the answer is larger than 100 bytes");
}

TEST(Http, ServerThatNeverAnswersTimesOut) {
  LoopbackHttpServer server;
  server.setMode(LoopbackHttpServer::Mode::hang);
  auto r = httpSend(post(server.baseURL() + "/embeddings", 0.5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpFailure::Kind::timedOut) << r.error().message;
  EXPECT_EQ(server.requests().size(), 1u);  // the request itself did arrive
}

TEST(Http, TransportFailures) {
  {
    auto r = httpSend(post("http://127.0.0.1:" + std::to_string(closedPort()) + "/embeddings"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::transport);
    EXPECT_FALSE(r.error().message.empty());
  }
  LoopbackHttpServer server;
  for (auto mode : {LoopbackHttpServer::Mode::close, LoopbackHttpServer::Mode::garbage}) {
    server.setMode(mode);
    auto r = httpSend(post(server.baseURL() + "/embeddings"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::transport) << r.error().message;
  }
}

TEST(Http, AddressesThatAreNotHttpAreRefusedBeforeSending) {
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
    auto r = httpSend(post(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::invalidURL) << url;
  }
}

TEST(Http, HeadersCannotCarryExtraLines) {
  LoopbackHttpServer server;
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer sk-a\r\nX-Injected: 1"},
           {"Authorization", "Bearer sk-a\nX-Injected: 1"},
           {"Authorization", std::string("Bearer sk-a\0b", 13)},
           {"X-Name\r\nX-Injected", "1"},
           {"", "1"}}) {
    auto req = post(server.baseURL() + "/embeddings");
    req.headers = {header};
    auto r = httpSend(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::invalidHeader);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(Http, LoopbackCallsBypassTheProxy) {
  LoopbackHttpServer server;
  server.answer(204, "");
  // A proxy that refuses every connection: using it would fail the request.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  ScopedEnv a("http_proxy", proxy), b("HTTP_PROXY", proxy), c("ALL_PROXY", proxy), d("all_proxy", proxy);
  ScopedEnv e("no_proxy", ""), f("NO_PROXY", "");
  auto r = httpSend(post(server.baseURL() + "/embeddings"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 204);

  // A host name that is not loopback does go through the proxy (and fails on it).
  auto viaProxy = httpSend(post("http://provider.invalid/embeddings", 2));
  ASSERT_FALSE(viaProxy.has_value());
  EXPECT_NE(viaProxy.error().message.find("127.0.0.1"), std::string::npos) << viaProxy.error().message;
}

TEST(Http, LoopbackAddresses) {
  for (const char* url : {"http://127.0.0.1:80/x", "http://127.1.2.3/", "http://localhost:9/", "http://LOCALHOST/",
                          "http://[::1]:8080/x"})
    EXPECT_TRUE(platform::isLoopbackURL(url)) << url;
  for (const char* url : {"https://api.example.com/v1", "http://128.0.0.1/", "http://[::2]/", "http://localhost.example/",
                          "not a url"})
    EXPECT_FALSE(platform::isLoopbackURL(url)) << url;
}

TEST(Http, ABodyGoesToADescriptorWithinItsCap) {
  LoopbackHttpServer server;
  const std::string body(300000, 'z');
  server.route("/archive", 200, body);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  HttpRequest r;
  r.url = server.baseURL() + "/archive";
  r.timeoutSeconds = 10;
  r.bodyFd = ::fileno(f);
  r.maxBodyBytes = body.size();
  auto got = httpSend(r);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->bodyBytes, body.size());
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(::lseek(::fileno(f), 0, SEEK_END), static_cast<off_t>(body.size()));

  FILE* g = std::tmpfile();
  r.bodyFd = ::fileno(g);
  r.maxBodyBytes = body.size() - 1;
  auto over = httpSend(r);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "the answer is larger than " + std::to_string(body.size() - 1) + " bytes");
  EXPECT_LT(::lseek(::fileno(g), 0, SEEK_END), static_cast<off_t>(body.size()));
  std::fclose(f);
  std::fclose(g);
}

TEST(Http, AddressPartsShowTheHostAndAnyUserInformation) {
  auto a = platform::parseHttpAddress("http://127.0.0.1@evil.example/feed");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->host, "evil.example");
  EXPECT_TRUE(a->hasUserInfo);
  auto b = platform::parseHttpAddress("https://updates.example:8443/feed.json");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->scheme, "https");
  EXPECT_EQ(b->host, "updates.example");
  EXPECT_FALSE(b->hasUserInfo);
  EXPECT_EQ(platform::parseHttpAddress("ftp://example.net/x"), std::nullopt);
}

TEST(Http, AddressPartsAreKeptAsWritten) {
  struct Row {
    const char* url;
    const char* host;
    std::optional<std::int64_t> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8123/login?code=abc", "127.0.0.1", 8123, "/login", "code=abc", std::nullopt},
      {"http://127.0.0.1", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://LOCALHOST:80/", "LOCALHOST", 80, "/", std::nullopt, std::nullopt},
      {"http://[::1]:9/a/../b", "[::1]", 9, "/a/../b", std::nullopt, std::nullopt},
      {"http://h/p%41th?x=%41&y#frag", "h", std::nullopt, "/p%41th", "x=%41&y", "frag"},
      {"http://h/login?code=abc&", "h", std::nullopt, "/login", "code=abc&", std::nullopt},
      {"http://h/login?", "h", std::nullopt, "/login", "", std::nullopt},
      {"http://h/login#", "h", std::nullopt, "/login", std::nullopt, ""},
      {"http://h/login?#x", "h", std::nullopt, "/login", "", "x"},
      {"http://127.1:8123/", "127.1", 8123, "/", std::nullopt, std::nullopt},
      {"http://2130706433/", "2130706433", std::nullopt, "/", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto a = platform::parseHttpAddress(row.url);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->scheme, "http");
    EXPECT_EQ(a->host, row.host);
    EXPECT_EQ(a->port, row.port);
    EXPECT_EQ(a->path, row.path);
    EXPECT_EQ(a->query, row.query);
    EXPECT_EQ(a->fragment, row.fragment);
    EXPECT_FALSE(a->hasUserInfo);
  }
  auto user = platform::parseHttpAddress("http://me:secret@127.0.0.1:1/login");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->host, "127.0.0.1");
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(user->hasUserInfo);
  EXPECT_EQ(user->port, 1);
  for (const char* bad : {"127.0.0.1:8123/x", "http://h:99999/", "file:///etc/passwd"})
    EXPECT_EQ(platform::parseHttpAddress(bad), std::nullopt) << bad;
}

// The parts of a plain numeric loopback address are read without libcurl,
// exactly as libcurl reads them; every other form is still libcurl's.
TEST(Http, PlainLoopbackAddressesAreReadWithoutLibcurlAsLibcurlReadsThem) {
  for (const char* url : {
           "http://127.0.0.1:8123/",
           "http://127.0.0.1:8123",
           "http://127.0.0.1",
           "http://127.0.0.1/",
           "http://127.0.0.1:80/",
           "http://127.0.0.1:08123/today",
           "http://127.0.0.1:65535/x",
           "http://127.0.0.1:1/login?code=abc",
           "http://127.0.0.1:8123?x=1",
           "http://127.0.0.1:8123/?",
           "http://127.0.0.1:8123/a?b?c",
           "http://127.0.0.1:8123/a/../b/./c//d",
           "http://127.0.0.1:8123/%2e%2e/%41%zz",
           "http://127.255.0.9:8123/s?q=a|b&r=%7c",
           "http://127.0.0.1:8123/a\\b",
           "http://127.0.0.1:8123/\"<>{}^`[]",
           "http://127.0.0.1:8123/api/v1/health?fresh=1",
           "http://[::1]:8080/x?y",
           "http://[::1]/",
           "http://[::1]",
           "http://localhost:8123/",
           "http://localhost:8123/today?x=%20",
           "http://localhost",
       }) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(platform::plainLoopbackAddress(url)) << "not read without libcurl";
    const auto ours = platform::parseHttpAddress(url);
    const auto theirs = platform::libcurlAddress(url);
    ASSERT_TRUE(theirs.has_value());
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->scheme, theirs->scheme);
    EXPECT_EQ(ours->host, theirs->host);
    EXPECT_EQ(ours->hasUserInfo, theirs->hasUserInfo);
    EXPECT_EQ(ours->port, theirs->port);
    EXPECT_EQ(ours->path, theirs->path);
    EXPECT_EQ(ours->query, theirs->query);
    EXPECT_EQ(ours->fragment, theirs->fragment);
  }
  for (const char* url : {"HTTP://127.0.0.1/", "hTtP://127.0.0.1/", "https://127.0.0.1/", "http://LOCALHOST:8123/",
                          "http://localhost.:8123/", "http://localhost.example/", "http://127.1:8123/", "http://2130706433/", "http://0x7f.0.0.1/", "http://127.0.0.01/",
                          "http://127.0.0.1:0/", "http://127.0.0.1:/x", "http://127.0.0.1:99999/",
                          "http://127.0.0.1:8123/#", "http://u@127.0.0.1/", "http://127.0.0.1:8123/a b",
                          "http://[::ffff:127.0.0.1]/", "http://[::1]x/", "http://128.0.0.1/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(platform::plainLoopbackAddress(url));
    EXPECT_EQ(platform::parseHttpAddress(url), platform::libcurlAddress(url));
  }
  // A name is read without libcurl but still sent through it.
  EXPECT_TRUE(platform::LoopbackTarget::of("http://127.0.0.1:8123/"));
  EXPECT_FALSE(platform::LoopbackTarget::of("http://localhost:8123/"));
}

TEST(Http, ACancelledRequestEndsWithinASecond) {
  LoopbackHttpServer server;
  server.setMode(LoopbackHttpServer::Mode::hang);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  HttpRequest r;
  r.url = server.baseURL() + "/api/v1/health";
  r.timeoutSeconds = 15;
  r.cancelled = flag;
  std::optional<std::expected<platform::HttpResponse, HttpFailure>> answer;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    answer = httpSend(r);
    done = true;
  });
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), 1u);
  *flag = true;
  sender.join();
  // It ended on the cancel, not at its own time-out: the failure says which.
  ASSERT_TRUE(done);
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, HttpFailure::Kind::transport);
  EXPECT_EQ(answer->error().message, "the request was cancelled");

  // A flag already set sends nothing at all.
  server.answer(200, "{}");
  server.setMode(LoopbackHttpServer::Mode::answer);
  auto again = httpSend(r);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the request was cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
  // An unset flag changes nothing.
  *flag = false;
  auto plain = httpSend(r);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->status, 200);
}

namespace {

// Whether this process has a library whose file name starts with `name` mapped.
bool httpTestMaps(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/" + name) != std::string::npos) return true;
  return false;
}

}  // namespace

// The programs' own services answer on numeric loopback addresses, and a
// request there, like reading such an address, is made without libcurl (or
// its TLS libraries) ever being mapped; an address that needs it loads it. Checked in a fresh copy of this
// program, since another test here may have loaded libcurl already.
TEST(Http, ALoopbackRequestLeavesLibcurlUnloadedUntilAnotherAddressNeedsIt) {
  if (std::getenv("YORV_HTTP_TEST_FRESH")) {
    ASSERT_FALSE(httpTestMaps("libcurl")) << "libcurl was mapped at the start";
    LoopbackHttpServer server;
    server.answer(200, R"({"ok":true})");
    for (const char* path : {"/healthz", "/api/v1/health?fresh=1", ""}) {
      HttpRequest r;
      r.url = server.baseURL() + path;
      r.headers = {{"X-Vesk-Yorv-Token", "t"}};
      r.timeoutSeconds = 10;
      auto answer = httpSend(r);
      ASSERT_TRUE(answer.has_value()) << path << ": " << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, R"({"ok":true})");
    }
    auto sent = httpSend(post(server.baseURL() + "/v1/embeddings"));
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/healthz");
    EXPECT_EQ(requests[1].target, "/api/v1/health?fresh=1");
    EXPECT_EQ(requests[2].target, "/");
    EXPECT_EQ(requests[0].headers.at("x-vesk-yorv-token"), "t");
    EXPECT_EQ(requests[3].body, R"({"model":"m","input":"x"})");
    // Reading such an address's parts needs no libcurl either.
    const auto parts = platform::parseHttpAddress(server.baseURL() + "/login?code=abc");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->path, "/login");
    EXPECT_TRUE(platform::parseHttpAddress("http://localhost:8123/today"));
    EXPECT_TRUE(platform::isLoopbackURL("http://[::1]:8080/x"));
    EXPECT_FALSE(httpTestMaps("libcurl")) << "a loopback request loaded libcurl";
    // A host name is libcurl's to resolve and to connect to.
    auto named = httpSend(post("http://localhost:" + std::to_string(closedPort()) + "/x", 5));
    EXPECT_FALSE(named.has_value());
    EXPECT_TRUE(httpTestMaps("libcurl"));
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("YORV_HTTP_TEST_FRESH", "1", 1);
    const std::string filter =
        "--gtest_filter=Http.ALoopbackRequestLeavesLibcurlUnloadedUntilAnotherAddressNeedsIt";
    ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh copy's checks failed (its output is above)";
}
