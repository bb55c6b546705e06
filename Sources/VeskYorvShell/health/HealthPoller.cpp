#include "health/HealthPoller.hpp"

#include "clock/ShellClock.hpp"
#include "queues/LocalNotifications.hpp"
#include "queues/MainQueue.hpp"
#include "queues/SerialQueue.hpp"
#include "health/AgentConnectionsReading.hpp"

#include <algorithm>

namespace shell {

HealthPoller::Transport HealthPoller::standardTransport() {
  auto queue = std::make_shared<SerialQueue>("health");
  return [queue](platform::HttpRequest request, std::function<void(Answer)> done) {
    queue->post([request = std::move(request), done = std::move(done)] {
      auto answer = platform::httpSend(request);
      if (answer)
        done(std::move(answer->body));
      else
        done(std::unexpected(answer.error().message));
    });
  };
}

std::shared_ptr<HealthPoller> HealthPoller::make(Transport transport) {
  std::shared_ptr<HealthPoller> poller(new HealthPoller(std::move(transport)));
  std::weak_ptr<HealthPoller> weak = poller;
  poller->freshObserver_ =
      LocalNotifications::center().addObserver(std::string(AgentConnectionsStore::freshReadingRequested), [weak] {
        if (auto self = weak.lock()) {
          self->freshOwed_ = true;
          self->payFresh(ShellClock::uptime());
        }
      });
  return poller;
}

HealthPoller::HealthPoller(Transport transport) : transport_(std::move(transport)) {}

// A running request's answer would find no poller; it is cancelled so that
// the transport's queue, which goes with the poller and finishes what it
// holds, is not kept waiting for it.
HealthPoller::~HealthPoller() {
  LocalNotifications::center().removeObserver(freshObserver_);
  if (task_) *task_ = true;
  if (endpoint_) {
    AgentConnectionsStore::setAnswered(false);
    AgentConnectionsStore::setAwaited(false);  // no answer comes any more
  }
}

void HealthPoller::pollIfDue(const std::optional<std::string>& base, const std::optional<std::string>& token,
                             bool force, double now) {
  const std::optional<std::string> health = base ? HealthReport::url(*base) : std::nullopt;
  if (!token || !health) {
    lastBase_.reset();
    lastToken_.reset();
    moveTo(std::nullopt);
    return;
  }
  lastBase_ = base;
  lastToken_ = token;
  const std::string sent = effectiveToken(*token);
  moveTo(*health + "|" + *token);
  // A forced call now is not remembered: the running answer serves it.
  if (task_) return;

  std::string address = *health;
  if (force) {
    address += "?fresh=1";
    lastFresh_ = now;
  } else if (now - lastStarted_ < ordinaryInterval) {
    return;
  }
  lastStarted_ = now;
  const std::uint64_t generation = generation_;
  const std::uint64_t ask = AgentConnectionsStore::ask();

  platform::HttpRequest request;
  request.method = "GET";
  request.url = std::move(address);
  request.headers = {{"Authorization", "Bearer " + sent}, {"Accept", "application/json"}};
  request.timeoutSeconds = requestTimeout;
  task_ = std::make_shared<std::atomic<bool>>(false);
  request.cancelled = task_;

  // The web process gets a new token whenever it restarts (after Connect or
  // Remove, for one): a refusal is first met by asking the helper for the
  // token it holds now and asking once more with it.
  struct Attempt {
    std::weak_ptr<HealthPoller> poller;
    std::uint64_t generation;
    platform::HttpRequest request;
    std::string health;
    std::string token;
    Transport transport;
    std::function<std::optional<Page>()> renew;
    std::optional<std::string> renewed;
    std::uint64_t ask;
  };
  auto attempt = std::make_shared<Attempt>(
      Attempt{weak_from_this(), generation, request, *health, sent, transport_, renewToken, std::nullopt, ask});
  auto handle = std::make_shared<std::function<void(Answer)>>();
  // The handler reaches itself weakly; the transport's callbacks own it.
  *handle = [attempt, self = std::weak_ptr(handle)](Answer answer) {
    // Both parses run here, on the worker.
    HealthReading reading;
    std::shared_ptr<const AgentConnectionsReading> agents;
    const bool answered = answer.has_value();
    if (!answer) {
      reading = HealthReading::unavailable("The library did not answer (" + answer.error() + ").");
    } else if (answer->empty()) {
      reading = HealthReading::unavailable("The library sent no answer.");
    } else {
      reading = HealthReport::parse(*answer);
      if (auto parsed = AgentConnectionsReading::parse(std::string_view(*answer)))
        agents = std::make_shared<const AgentConnectionsReading>(std::move(*parsed));
      else
        agents = nullptr;
    }
    if (HealthReport::isRefusal(reading) && attempt->renew && !attempt->renewed &&
        !(attempt->request.cancelled && *attempt->request.cancelled)) {
      // A web process now on another port has its token sent nowhere: the
      // port asked may be another program's by now.
      auto fresh = attempt->renew();
      if (fresh && !fresh->token.empty() && fresh->token != attempt->token &&
          HealthReport::url(fresh->url) == attempt->health) {
        attempt->renewed = fresh->token;
        attempt->request.headers = {{"Authorization", "Bearer " + fresh->token}, {"Accept", "application/json"}};
        if (auto handle = self.lock()) {
          attempt->transport(attempt->request, [handle](Answer again) { (*handle)(std::move(again)); });
          return;
        }
      }
    }
    MainQueue::post([attempt, reading = std::move(reading), agents = std::move(agents), answered] {
      if (auto poller = attempt->poller.lock())
        poller->finish(attempt->generation, reading, agents, attempt->renewed, answered, attempt->ask);
    });
  };
  transport_(std::move(request), [handle](Answer answer) { (*handle)(std::move(answer)); });
}

std::string HealthPoller::effectiveToken(const std::string& token) const {
  return renewed_ && renewed_->first == token ? renewed_->second : token;
}

void HealthPoller::finish(std::uint64_t generation, const HealthReading& reading,
                          const std::shared_ptr<const AgentConnectionsReading>& agents,
                          const std::optional<std::string>& renewed, bool answered, std::uint64_t ask) {
  if (generation != generation_) return;  // an earlier endpoint's answer
  if (!answered && unanswered) unanswered();
  task_.reset();
  if (renewed && lastToken_ && !HealthReport::isRefusal(reading)) renewed_ = std::pair(*lastToken_, *renewed);
  AgentConnectionsStore::update(agents ? std::optional<AgentConnectionsReading>(*agents) : std::nullopt);
  AgentConnectionsStore::setAnswered(true);
  AgentConnectionsStore::setAwaited(false);
  // Only an answer with the library's check of the connections is its word
  // on them (not one that refused the token or did not come).
  if (answered && agents) AgentConnectionsStore::answer(ask);
  if (onReading) onReading(reading);
  payFresh(ShellClock::uptime());
}

std::optional<double> HealthPoller::nextDue() const {
  if (!endpoint_) return std::nullopt;
  return lastStarted_ + ordinaryInterval;
}

void HealthPoller::moveTo(std::optional<std::string> endpoint) {
  if (endpoint == endpoint_) return;
  endpoint_ = std::move(endpoint);
  ++generation_;
  if (task_) *task_ = true;
  task_.reset();
  lastStarted_ = never;
  freshOwed_ = false;
  AgentConnectionsStore::update(std::nullopt);
  AgentConnectionsStore::setAnswered(false);
  AgentConnectionsStore::setAwaited(endpoint_.has_value());
  if (onReading) onReading(HealthReading::checking());
}

void HealthPoller::payFresh(double now) {
  if (!freshOwed_ || task_) return;
  const double wait = std::max(0.0, lastFresh_ + freshInterval - now);
  if (wait > 0) {
    if (freshScheduled_) return;
    freshScheduled_ = true;
    std::weak_ptr<HealthPoller> weak = weak_from_this();
    freshTimer_ = MainTimer::once(wait, [weak] {
      if (auto self = weak.lock()) {
        self->freshScheduled_ = false;
        self->payFresh(ShellClock::uptime());
      }
    });
    return;
  }
  freshOwed_ = false;
  if (lastBase_ && lastToken_) pollIfDue(lastBase_, lastToken_, true, now);
}

}  // namespace shell
