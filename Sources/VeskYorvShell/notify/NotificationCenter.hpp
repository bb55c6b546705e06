// The port between the notifier and the desktop's notification service. The
// Qt layer serves it over org.freedesktop.Notifications; tests use a fake.
// Answers may arrive on any thread; the notifier moves them to the main queue.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace shell {

using NotificationUserInfo = std::map<std::string, std::string>;

// One notification ready for delivery.
struct YorvNotificationRequest {
  std::string identifier;  // a later request with it replaces the earlier one
  std::string title;
  std::string body;
  std::string threadIdentifier;
  std::string subtitle;  // empty when none
  std::optional<std::string> path;         // user info "vesk-path"
  std::optional<std::string> settingsTab;  // user info "vesk-settings-tab"
  bool operator==(const YorvNotificationRequest&) const = default;

  NotificationUserInfo userInfo() const;
};

struct NotifyError {
  std::string domain;  // a D-Bus error name
  long code = 0;
  std::string description;
  // No notification service answered (no bus, or no one serves the name):
  // nothing refused, there is only no one to ask.
  bool noService = false;
};

// `noService`: no notification service answered on the bus, so nothing was
// refused; there is only no one to show a notification.
enum class NotifyAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral, noService };

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Asks for permission: granted or refused, or an error.
  virtual void requestAuthorization(std::function<void(bool granted, std::optional<NotifyError>)> answer) = 0;
  // The permission this application has now, without asking.
  virtual void authorizationStatus(std::function<void(NotifyAuthorizationStatus)> answer) = 0;
  // Registers the shell's one notification category.
  virtual void registerCategory() = 0;
  // Shows a request; `quiet` lowers its urgency. `done` gets the error, if any.
  virtual void add(const YorvNotificationRequest& request, bool quiet,
                   std::function<void(std::optional<NotifyError>)> done) = 0;
  // Called with the user info of each clicked notification.
  virtual void setClickHandler(std::function<void(const NotificationUserInfo&)> handler) = 0;
};

}  // namespace shell
