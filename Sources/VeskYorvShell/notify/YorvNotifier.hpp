// The shell's single front end for user notifications: each event becomes one
// request, permission is asked on the shell's own at most once per process,
// requests wait (the newest 20) while the question is open, and clicks open a
// page of the main window or a settings tab. Every operation runs on the main
// queue; the notification center's answers are moved there first. Decisions go
// to the shell log; nothing is persisted.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "location/SettingsTab.hpp"
#include "notify/AppNotificationOutbox.hpp"
#include "notify/NotificationCenter.hpp"
#include "notify/YorvDeliveryOutcome.hpp"

namespace shell {

struct YorvNotificationEvent {
  struct RuntimeFailed {
    std::string title, body;
  };
  struct UpdateReady {
    std::string version;
  };
  struct OutboxEvent {
    AppNotificationOutbox::Event event;
  };
  struct ConnectionFault {
    std::string key, title, body;
  };
  std::variant<RuntimeFailed, UpdateReady, OutboxEvent, ConnectionFault> kind;
};

// The permission state of this process and the requests waiting for it.
struct YorvNotifyAuthorization {
  enum class Step { deliver, ask, wait, drop };

  std::optional<bool> authorized;
  bool asking = false;
  std::vector<YorvNotificationRequest> held;  // oldest first, at most 20

  Step offer(const YorvNotificationRequest& request);
  static constexpr std::size_t heldLimit = 20;
};

struct YorvNotifyAvailability {
  bool available = true;
  std::string reason;  // when unavailable
};

// What the connection-fault watcher needs of the notifier.
class ConnectionFaultPoster {
 public:
  virtual ~ConnectionFaultPoster() = default;
  virtual bool deliveryAllowed() const = 0;
  // Completion on the main queue.
  virtual void postIfAlreadyAuthorized(const YorvNotificationEvent& event,
                                       std::function<void(YorvDeliveryOutcome)> completion) = 0;
};

// Opens what a clicked notification names.
class YorvNotificationClicks {
 public:
  static std::optional<std::string> path(const NotificationUserInfo& userInfo);
  static std::optional<SettingsTab> settingsTab(const NotificationUserInfo& userInfo);
  // A tab wins over a path. Main queue.
  void didReceive(const NotificationUserInfo& userInfo) const;

  std::function<void(const std::string&)> open;
  std::function<void(SettingsTab)> openSettings;
};

class YorvNotifier : public ConnectionFaultPoster, public std::enable_shared_from_this<YorvNotifier> {
 public:
  struct Environment {
    std::string bundleIdentifier;  // the main bundle's; empty when it has none
    std::string bundlePath;
    std::shared_ptr<NotificationCenter> center;
    // Whether the main window is the active window; absent until it exists.
    std::function<bool()> windowActive;
  };

  static std::shared_ptr<YorvNotifier> make(Environment environment);
  // The one notifier of the process, installed at launch.
  static std::shared_ptr<YorvNotifier> shared();
  static void installShared(std::shared_ptr<YorvNotifier> notifier);

  void post(const YorvNotificationEvent& event);
  void postIfAlreadyAuthorized(const YorvNotificationEvent& event,
                               std::function<void(YorvDeliveryOutcome)> completion) override;
  // Answers true granted, false refused or failed, absent when this process
  // cannot use notifications at all.
  void askPermissionForPerson(std::function<void(std::optional<bool>)> completion);
  void installClickHandler(std::function<void(const std::string&)> open, std::function<void(SettingsTab)> openSettings);
  // Posts up to five outbox events, oldest first.
  void postOutbox(AppNotificationOutbox& outbox, double now);

  bool deliveryAllowed() const override { return deliveryAllowed(environment_.bundleIdentifier); }
  const YorvNotifyAuthorization& authorization() const { return authorization_; }
  const YorvNotificationClicks& clicks() const { return clicks_; }

  static bool deliveryAllowed(std::string_view bundleIdentifier);
  static YorvNotifyAvailability availability(std::string_view bundleIdentifier, std::string_view bundlePath);
  static YorvNotificationRequest request(const YorvNotificationEvent& event);
  static std::string failureTitle(std::string_view title);
  static std::string failureName(std::string_view domain, long code);

 private:
  explicit YorvNotifier(Environment environment);
  bool usable(bool logHarness);
  void add(const YorvNotificationRequest& request, std::function<void(std::optional<NotifyError>)> completion);

  Environment environment_;
  YorvNotifyAuthorization authorization_;
  YorvNotificationClicks clicks_;
  bool loggedHarness_ = false;
  bool loggedUnavailable_ = false;
  bool categoryRegistered_ = false;
};

}  // namespace shell
