// Asks the library's web process for its health report and hands on each
// answer: the reading to `onReading`, the agent-connection reading of the
// same body to AgentConnectionsStore. One request at most is in flight;
// answers that belong to an earlier endpoint are dropped.
//
// Main queue only, except the transport's completion, which parses on the
// worker and hops back to the main queue.
#pragma once
#include "health/HealthReport.hpp"

#include "Http.hpp"
#include "queues/MainTimer.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace shell {

struct AgentConnectionsReading;

class HealthPoller : public std::enable_shared_from_this<HealthPoller> {
 public:
  // The body of an answer (empty when it had none), or the HTTP client's
  // one-line message.
  using Answer = std::expected<std::string, std::string>;
  // Sends the request off the main thread and calls `done` there, on the
  // worker. Setting the request's cancellation flag ends it early.
  using Transport = std::function<void(platform::HttpRequest request, std::function<void(Answer)> done)>;

  static constexpr double ordinaryInterval = 60;  // seconds between ordinary polls of one endpoint
  static constexpr double freshInterval = 10;     // seconds between fresh polls asked by notification
  static constexpr double requestTimeout = 15;

  // The HTTP client on a serial queue of its own.
  static Transport standardTransport();
  // Observes AgentConnectionsStore::freshReadingRequested from now on.
  static std::shared_ptr<HealthPoller> make(Transport transport);
  ~HealthPoller();
  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

  // Gets `checking` when the endpoint changes and every accepted reading.
  std::function<void(const HealthReading&)> onReading;
  // An answer that never came (no connection, or none that gave a reply):
  // the web process's port may be another program's now. Main queue.
  std::function<void()> unanswered;
  // The page the helper hands out now: the web process's address and its
  // current token.
  struct Page {
    std::string url;
    std::string token;
  };
  // That page as the helper knows it, or nothing; called on the worker when
  // the library refuses a token, once per answer, before the refusal is
  // reported. Its token is sent only to the health address just asked and
  // only while the page is still there. Set before the first poll.
  std::function<std::optional<Page>()> renewToken;

  // Called on every tick of the window's poll timer with the page shown and
  // the token it was loaded with, and with `force` for a refresh asked by the
  // user; `now` is ShellClock::uptime.
  void pollIfDue(const std::optional<std::string>& base, const std::optional<std::string>& token, bool force,
                 double now);
  // When the next ordinary poll of the endpoint polled now falls due (in
  // ShellClock::uptime; in the past when it is due), or none while there is
  // no endpoint to poll.
  std::optional<double> nextDue() const;

 private:
  explicit HealthPoller(Transport transport);
  void moveTo(std::optional<std::string> endpoint);
  void payFresh(double now);
  // `agents` is null when the answer had no body.
  void finish(std::uint64_t generation, const HealthReading& reading,
              const std::shared_ptr<const AgentConnectionsReading>& agents,
              const std::optional<std::string>& renewed, bool answered, std::uint64_t ask);
  // The token to send for the one the page was loaded with: the renewed one
  // once the library took it.
  std::string effectiveToken(const std::string& token) const;

  static constexpr double never = -std::numeric_limits<double>::infinity();

  Transport transport_;
  double lastStarted_ = never;
  std::optional<std::string> lastBase_;
  std::optional<std::string> lastToken_;
  double lastFresh_ = never;
  bool freshOwed_ = false;
  bool freshScheduled_ = false;
  std::uint64_t freshObserver_ = 0;
  MainTimer freshTimer_;
  std::shared_ptr<std::atomic<bool>> task_;  // the running request's cancellation flag
  std::optional<std::string> endpoint_;      // "<health address>|<token>"
  // The page's token and the one the library took instead, after a refusal.
  std::optional<std::pair<std::string, std::string>> renewed_;
  std::uint64_t generation_ = 0;
};

}  // namespace shell
