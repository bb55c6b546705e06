#include "connections/AgentCredentials.hpp"

#include "YorvJSON.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "connections/MCPSafePath.hpp"
#include "log/AppLog.hpp"
#include "queues/LocalNotifications.hpp"

#include <algorithm>
#include <variant>

namespace shell {

namespace {

std::optional<std::vector<yorv::YorvMCPClientStatus>>& latestClients() {
  static std::optional<std::vector<yorv::YorvMCPClientStatus>> clients;
  return clients;
}

// The helper publishes at most this much; a larger file is not its own.
constexpr std::int64_t statusFileCap = 262144;
// The helper's record of each client's last launcher connection, as the
// Integrations pane reads it.
constexpr std::int64_t connectsFileCap = 65536;

// The file's "clients" member as compact JSON; nothing when there is no
// readable file.
std::optional<std::string> publishedClients(const std::string& appHome) {
  auto read = MCPSafePath::openRegularFile(appHome + "/run/mcp-status.json", appHome, statusFileCap,
                                           MCPSafePath::defaultHome());
  auto* opened = std::get_if<MCPSafePath::Opened>(&read);
  if (!opened) return std::nullopt;
  auto document = yorv::parseJson(opened->data);
  if (!document || !document->is_object() || !document->contains("clients")) return std::nullopt;
  return (*document)["clients"].dump();
}

// The record of the launcher's connections as it is; nothing when there is
// no readable file.
std::optional<std::string> launcherConnections(const std::string& appHome) {
  auto read = MCPSafePath::openRegularFile(appHome + "/run/mcp-connects.json", appHome, connectsFileCap,
                                           MCPSafePath::defaultHome());
  auto* opened = std::get_if<MCPSafePath::Opened>(&read);
  if (!opened) return std::nullopt;
  return std::move(opened->data);
}

}  // namespace

// ---------------------------------------------------------------- the store

const std::optional<std::vector<yorv::YorvMCPClientStatus>>& AgentCredentialStore::latest() { return latestClients(); }

void AgentCredentialStore::update(std::vector<yorv::YorvMCPClientStatus> clients) {
  auto& latest = latestClients();
  if (latest == clients) return;
  const auto before = latest ? flagged(*latest) : std::vector<std::pair<std::string, std::string>>{};
  latest = std::move(clients);
  const auto after = flagged(*latest);
  if (before != after) {
    std::string line = "agent credentials:";
    for (const auto& [client, credential] : after) line += " " + client + "=" + credential;
    AppLog::write(after.empty() ? line + " every one readable" : line);
  }
  LocalNotifications::center().post(didChange);
}

std::vector<std::pair<std::string, std::string>> AgentCredentialStore::flagged(
    const std::vector<yorv::YorvMCPClientStatus>& clients) {
  std::vector<std::pair<std::string, std::string>> out;
  // A locked keyring is one row of its own, whichever clients it keeps
  // locked; only a credential that is gone stands for its client here.
  for (const auto& status : clients)
    if (status.credential == std::optional<std::string>(yorv::YorvMCPCredentialState::missing))
      out.emplace_back(status.client, *status.credential);
  return out;
}

std::vector<HealthLane> AgentCredentialStore::lanes(const std::vector<yorv::YorvMCPClientStatus>& clients) {
  std::vector<HealthLane> out;
  std::vector<yorv::YorvMCPClient> locked;
  // Each lane counts the clients it stands for, as the report's check
  // counts its faults.
  auto lane = [](std::string label, std::string reason, std::string code,
                 const std::vector<yorv::YorvMCPClient>& clients) {
    HealthLane l;
    // The key of the agent-connection check, so the row offers Integrations.
    l.key = std::string(HealthReport::agentConnectionsKey);
    l.status = HealthStatus::red;
    l.label = std::move(label);
    l.reason = std::move(reason);
    l.code = std::move(code);
    l.faultCount = static_cast<std::int64_t>(clients.size());
    for (auto client : clients) l.clients.emplace_back(yorv::rawValue(client));
    return l;
  };
  for (const auto& state : AgentClientState::refused(clients)) {
    if (state.kind == AgentClientState::Kind::locked) {
      locked.push_back(state.client);
      continue;
    }
    out.push_back(lane(state.title(), state.sentence(), std::string("credential_") + yorv::YorvMCPCredentialState::missing, {state.client}));
  }
  if (!locked.empty())
    out.push_back(lane(lockedLaneTitle, AgentClientState::lockedSentence(locked),
                       std::string("credential_") + yorv::YorvMCPCredentialState::locked, locked));
  return out;
}

// ---------------------------------------------------------------- the watch

namespace {

constexpr const char* statusFileName = "mcp-status.json";
constexpr const char* connectsFileName = "mcp-connects.json";

}  // namespace

std::shared_ptr<AgentCredentialWatch> AgentCredentialWatch::make(std::string appHome, Ask ask,
                                                                 std::shared_ptr<Executor> background) {
  auto watch = std::shared_ptr<AgentCredentialWatch>(
      new AgentCredentialWatch(std::move(appHome), std::move(ask), std::move(background)));
  watch->listen();
  return watch;
}

AgentCredentialWatch::AgentCredentialWatch(std::string appHome, Ask ask, std::shared_ptr<Executor> background)
    : appHome_(std::move(appHome)),
      ask_(std::move(ask)),
      background_(std::move(background)),
      watch_(std::make_unique<platform::FolderWatch>(std::vector<std::string>{appHome_ + "/run"},
                                                     std::vector<std::string>{statusFileName, connectsFileName})) {}

AgentCredentialWatch::~AgentCredentialWatch() {
  watch_->interrupt();
  if (listener_.joinable()) listener_.join();
}

void AgentCredentialWatch::listen() {
  // The files' news wakes this thread alone; the main queue hears only of
  // the two files, and reads them there, with the rest of its state.
  listener_ = std::thread([watch = watch_.get(), weak = weak_from_this()] {
    platform::nameThisThread("credentials");
    while (watch->wait())
      MainQueue::post([weak] {
        if (auto self = weak.lock()) self->look();
      });
  });
}

void AgentCredentialWatch::tick() {
  if (watch_->watchingAll()) return;
  look();
}

void AgentCredentialWatch::look() {
  if (!watch_->changed()) return;
  Seen now{publishedClients(appHome_), launcherConnections(appHome_)};
  // No status file yet: no client was ever registered, so nothing to ask.
  // A launcher connection changes no published client, but the helper's
  // answer carries its time.
  if (!now.clients || now == seen_) return;
  seen_ = std::move(now);
  if (asking_) {
    again_ = true;
    return;
  }
  askNow();
}

void AgentCredentialWatch::askNow() {
  retry_.cancel();
  asking_ = true;
  again_ = false;
  std::weak_ptr<AgentCredentialWatch> weak = weak_from_this();
  background_->post([weak, ask = ask_] {
    auto reply = ask(yorv::YorvRequest(yorv::YorvOp::mcpStatus));
    MainQueue::post([weak, reply = std::move(reply)] {
      if (auto self = weak.lock()) self->answered(reply);
    });
  });
}

void AgentCredentialWatch::answered(const std::expected<yorv::YorvResponse, std::string>& reply) {
  asking_ = false;
  if (reply && reply->ok && reply->mcpClients) {
    if (failures_ > 0) AppLog::write("agent credentials: the helper answered again");
    failures_ = 0;
    AgentCredentialStore::update(*reply->mcpClients);
  } else {
    // What the file said is not known until an ask succeeds, so the same
    // file is asked about again, ever more slowly while the helper cannot say.
    ++failures_;
    const double wait = std::min(longestRetry, firstRetry * static_cast<double>(1LL << std::min(failures_ - 1, 16)));
    std::string why = reply ? reply->error.value_or("the helper listed no clients") : reply.error();
    if (failures_ == 1 || why != lastFailure_)
      AppLog::write("agent credentials: not answered \u2014 " + why + "; asking again while it is not");
    lastFailure_ = std::move(why);
    if (!again_) {
      std::weak_ptr<AgentCredentialWatch> weak = weak_from_this();
      retry_ = MainTimer::once(wait, [weak] {
        if (auto self = weak.lock(); self && !self->asking_) self->askNow();
      });
    }
  }
  if (again_) askNow();
}

}  // namespace shell
