/*
 * Checks how WebLaunch turns resolved inputs into the web process's JSON record, decides whether a
 * browser port is opened, and waits for that process to answer over HTTP. The record tests start
 * from two input builders and change one field at a time. The port test passes in a fake bind
 * function, so no real socket is opened. The health test runs the real wait on the runtime's queue
 * against a canned loopback server; its result also depends on the pid stored for the web role and
 * on a stop request, both of which the test sets between waits.
 */
#include "service/WebLaunch.hpp"
#include "YorvJSON.hpp"

#include "service/RuntimeTesting.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using helper::WaitOutcome;
using helper::WebConfigInputs;
using helper::WebLaunch;
using yorv::Json;
using yorv::YorvLibraryMode;
using yorv::YorvRole;

namespace {

WebConfigInputs managedInputs() {
  WebConfigInputs in;
  in.sessionToken = "tok";
  in.appHome = "/h/app";
  in.resolution.mode = YorvLibraryMode::managed;
  in.postgresPort = 5544;
  in.passwordFile = "/h/app/run/role.pw";
  in.tokens = Json::array({Json{{"sha256", "x"}}});
  in.browserPort = 8765;
  in.consentMacKeyHex = "0aff";
  in.ledgerHead = Json{{"seq", 3}};
  return in;
}

// Starts from the managed inputs, so the consent key, ledger head and tokens stay set. The record
// test relies on this: keys missing there were dropped because of the mode, not for want of a
// value.
WebConfigInputs existingInputs() {
  WebConfigInputs in = managedInputs();
  in.resolution.mode = YorvLibraryMode::existing;
  in.resolution.connection = yorv::YorvPostgresConnection{"db.local", 6543, "lib", "reader"};
  in.resolution.corpusRoot = "/srv/corpus";
  in.passwordFile.reset();
  in.browserPort.reset();
  in.browserUnavailable = "attached";
  return in;
}

}  // namespace

TEST(WebConfig, ManagedRecord) {
  auto record = WebLaunch::configRecord(managedInputs());
  ASSERT_TRUE(record);
  const Json expected = {
      {"session_token", "tok"},       {"cookie_name", "vesk_yorv_session"},
      {"app_home", "/h/app"},         {"pg_host", "127.0.0.1"},
      {"pg_port", 5544},              {"pg_user", "vesk"},
      {"pg_database", "vesk_viraro"}, {"pg_password_file", "/h/app/run/role.pw"},
      {"corpus_root", "/h/app"},      {"consent_mac_key", "0aff"},
      {"ledger_head", {{"seq", 3}}},  {"tokens", Json::array({Json{{"sha256", "x"}}})},
      {"browser_port", 8765},         {"library_mode", "managed"},
      {"log_dir", "/h/app/logs"}};
  // Whole-object equality: an extra key in the record fails this as surely as a missing or changed
  // one.
  EXPECT_EQ(*record, expected);
  // One compact line.
  const auto text = yorv::dumpJson(*record);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
}

TEST(WebConfig, ExistingRecordAndItsRefusals) {
  auto in = existingInputs();
  auto record = WebLaunch::configRecord(in);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["pg_host"], "db.local");
  EXPECT_EQ((*record)["pg_port"], 6543);
  EXPECT_EQ((*record)["pg_user"], "reader");
  EXPECT_EQ((*record)["pg_database"], "lib");
  EXPECT_EQ((*record)["corpus_root"], "/srv/corpus");
  EXPECT_EQ((*record)["browser_unavailable"], "attached");
  EXPECT_EQ((*record)["library_mode"], "existing");
  // The inputs still carry a consent key and a ledger head, while the password file, browser port
  // and provider key are unset. Both kinds must leave no key at all, not a null.
  for (const char* key : {"pg_password_file", "consent_mac_key", "ledger_head", "browser_port", "openai_api_key"})
    EXPECT_FALSE(record->contains(key)) << key;
  in.passwordFile = "/h/app/run/existing-pg.pw";
  in.providerKey = "sk-1";
  in.providerRegion = "eu";
  record = WebLaunch::configRecord(in);
  EXPECT_EQ((*record)["pg_password_file"], "/h/app/run/existing-pg.pw");
  EXPECT_EQ((*record)["openai_api_key"], "sk-1");
  EXPECT_EQ((*record)["provider_region"], "eu");

  // The connection is still set here, so a missing corpus root alone is enough for a refusal.
  in.resolution.corpusRoot.reset();
  EXPECT_EQ(WebLaunch::configRecord(in).error().message,
            "existing-installation mode resolved without a connection or a corpus root \u2014 refusing to start the web "
            "process");
  auto managed = managedInputs();
  managed.passwordFile.reset();
  EXPECT_EQ(WebLaunch::configRecord(managed).error().message, WebLaunch::missingPassword("/h/app/run/role.pw"));
  EXPECT_EQ(WebLaunch::sessionScopes(YorvLibraryMode::managed), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(WebLaunch::sessionScopes(YorvLibraryMode::existing), (std::vector<std::string>{"read"}));
}

TEST(WebConfig, BrowserPortOnOffAndInUse) {
  yorv::YorvPages pages;
  int bound = 0;
  // Stands in for the real bind: it counts calls, refuses 9000 and grants other ports with
  // descriptor 77, which is only compared and never used as a socket.
  auto bind = [&](int backlog, long port) -> helper::YorvResult<helper::Net::Listener> {
    ++bound;
    EXPECT_EQ(backlog, 64);
    if (port == 9000) return helper::yorvFail("Address already in use");
    return helper::Net::Listener{77, static_cast<int>(port)};
  };
  // Only a port another program holds counts as taken (the web lane says so).
  const auto attached = WebLaunch::bindBrowserPort(pages, YorvLibraryMode::existing, bind);
  EXPECT_EQ(attached.reason,
            "Open in browser is for the app's own library. An attached library opens in the window only.");
  EXPECT_FALSE(attached.taken);
  // Both values give the same result as a switched-off setting, even though the mode is managed.
  for (std::int64_t port : {80, 50000}) {
    pages.browserPort = port;
    const auto unset = WebLaunch::bindBrowserPort(pages, YorvLibraryMode::managed, bind);
    EXPECT_EQ(unset.reason, "Open in browser is off. Turn it on in Settings > General.");
    EXPECT_FALSE(unset.taken);
  }
  // Still zero after three calls: the mode and the port value are judged before any bind is tried.
  EXPECT_EQ(bound, 0);
  pages.browserPort = 9000;
  auto off = WebLaunch::bindBrowserPort(pages, YorvLibraryMode::managed, bind);
  EXPECT_EQ(off.fd, -1);
  EXPECT_TRUE(off.reason.starts_with("Port 9000 is in use by another program, so Open in browser is off."));
  EXPECT_TRUE(off.reason.ends_with("(Address already in use)"));
  EXPECT_TRUE(off.taken);
  pages.browserPort = 9001;
  auto on = WebLaunch::bindBrowserPort(pages, YorvLibraryMode::managed, bind);
  EXPECT_EQ(on.fd, 77);
  EXPECT_EQ(on.port, 9001);
  EXPECT_EQ(on.reason, "");
  EXPECT_FALSE(on.taken);
}

namespace {

// A loopback HTTP server answering every request with a fixed reply; a reply
// of "" accepts and never answers.
class CannedServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::size_t n = 0;
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buffer[4096];
        const ssize_t got = ::read(c, buffer, sizeof buffer);
        if (got > 0) {
          std::lock_guard g(lock_);
          requests_.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        // The last reply repeats once the list is used up: with three replies, requests get
        // indexes 0, 1, 2, 2 and so on. The list must not be empty, since size() - 1 would wrap
        // around.
        const std::string& reply = replies_[std::min(n++, replies_.size() - 1)];
        // The connection is kept open so that the client meets silence; closing it would show up
        // as an ended connection instead.
        if (reply.empty()) {
          held_.push_back(c);
          continue;
        }
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the blocked accept fail, which ends the loop. The join must come
    // before the loop below, because the thread appends to held_ without a lock.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  std::string firstRequest() {
    std::lock_guard g(lock_);
    return requests_.empty() ? "" : requests_.front();
  }

  // Content-Length is counted from the body, and Connection: close matches the server, which
  // answers one request per connection.
  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
  // Guards requests_ only, which the server thread fills while the test reads it.
  std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace

TEST(WebHealth, OutcomesAgainstALoopbackServer) {
  testsupport::RuntimeFixture f;
  auto runtime = f.make();
  auto& core = runtime->core();
  auto* web = runtime->family<WebLaunch>();
  web->healthPause = 0.02;
  web->healthRequest = 0.3;
  // The test's own pid is certain to be alive, so no row can end early as exited.
  core.setPID(YorvRole::web, static_cast<std::int32_t>(::getpid()));
  const std::string detail = R"({"detail": "the database is not reachable"})";
  struct Row {
    std::vector<std::string> replies;
    double timeout;
    WaitOutcome expected;
  };
  // A detail counts only with a 503 and only when it is not empty: the 401 row carries the same
  // detail and still times out.
  const std::vector<Row> rows = {
      {{CannedServer::reply(200, "{}")}, 5, WaitOutcome::ready()},
      {{CannedServer::reply(503, detail)}, 0.5, WaitOutcome::unusable("the database is not reachable")},
      // A 503 with a detail does not end the wait; a later 200 is ready.
      {{CannedServer::reply(503, detail), CannedServer::reply(503, detail), CannedServer::reply(200, "{}")}, 5,
       WaitOutcome::ready()},
      {{CannedServer::reply(503, "")}, 0.5, WaitOutcome::timedOut()},
      {{CannedServer::reply(503, R"({"detail": ""})")}, 0.5, WaitOutcome::timedOut()},
      {{CannedServer::reply(401, detail)}, 0.5, WaitOutcome::timedOut()},
      {{""}, 0.5, WaitOutcome::timedOut()},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A new server for each row starts again at that row's first reply.
    CannedServer server(rows[i].replies);
    auto got = core.queue().syncResult([&] { return web->waitForWeb(rows[i].timeout, "tok-1", server.port()); });
    EXPECT_EQ(got, rows[i].expected) << "row " << i;
    if (i == 0) {
      EXPECT_NE(server.firstRequest().find("X-Vesk-Yorv-Token: tok-1"), std::string::npos);
    }
  }

  // A child that is gone is exited at once.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test process. The parent
  // then reaps the child, so its pid no longer names even a zombie.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  core.setPID(YorvRole::web, child);
  // This server never answers, so neither wait below can end as ready.
  CannedServer silent({""});
  EXPECT_EQ(core.queue().syncResult([&] { return web->waitForWeb(5, "t", silent.port()); }), WaitOutcome::exited());
  // A stop request abandons it.
  core.setPID(YorvRole::web, static_cast<std::int32_t>(::getpid()));
  // The live pid is restored first, so the result comes from the stop request and not from the
  // dead child.
  core.beginStopRequest();
  EXPECT_EQ(core.queue().syncResult([&] { return web->waitForWeb(5, "t", silent.port()); }), WaitOutcome::abandoned());
  core.endStopRequest();
}
