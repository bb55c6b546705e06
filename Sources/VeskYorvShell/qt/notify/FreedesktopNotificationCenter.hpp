// The notification center on org.freedesktop.Notifications (session bus).
// Asking permission is a bounded GetServerInformation: any answer grants; the
// permission "now" is whether the name is owned or activatable. A request
// replaces the notification last shown under its identifier, its body is
// escaped when the server reads markup, and clicks are taken only from the
// connection that owns the name.
#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <map>
#include <optional>

#include "notify/NotificationCenter.hpp"

namespace shell::qt {

class FreedesktopNotificationCenter : public QObject, public NotificationCenter {
  Q_OBJECT
 public:
  // `bundleIdentifier` names the desktop entry; `timeoutMs` bounds every call.
  FreedesktopNotificationCenter(QDBusConnection bus, std::string bundleIdentifier, int timeoutMs = 5000);

  void requestAuthorization(std::function<void(bool, std::optional<NotifyError>)> answer) override;
  void authorizationStatus(std::function<void(NotifyAuthorizationStatus)> answer) override;
  void registerCategory() override {}
  void add(const YorvNotificationRequest& request, bool quiet,
           std::function<void(std::optional<NotifyError>)> done) override;
  void setClickHandler(std::function<void(const NotificationUserInfo&)> handler) override;

  // "&", "<" and ">" as entities, in that order.
  static std::string escapedMarkup(const std::string& text);

 private slots:
  void actionInvoked(const QDBusMessage& message);
  void notificationClosed(const QDBusMessage& message);

 private:
  QDBusMessage call(const QString& method) const;
  // A bounded call of the bus itself.
  QDBusMessage askBus(const QString& method, const QVariantList& arguments) const;
  // The unique name that owns org.freedesktop.Notifications now.
  std::optional<QString> owner() const;
  std::optional<bool> bodyMarkup();
  void forget(quint32 id);

  QDBusConnection bus_;
  std::string bundleIdentifier_;
  int timeoutMs_;
  std::optional<bool> bodyMarkup_;
  std::map<std::string, quint32> idByIdentifier_;
  std::map<quint32, NotificationUserInfo> infoById_;
  std::function<void(const NotificationUserInfo&)> click_;
};

}  // namespace shell::qt
