/*
 * Shows notifications by calling the desktop's notification service over D-Bus and brings clicks
 * back to the app. Permission requests and new notifications go out asynchronously, while the
 * status, capability and name-owner questions block for at most the timeout. Two maps tie the
 * traffic together: one finds the server's id for a request identifier so that a later request can
 * replace it, the other finds the user info for an id when a click arrives. Both are filled when
 * the server answers a notification and emptied when it reports that id closed.
 */
#include "qt/notify/FreedesktopNotificationCenter.hpp"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "html/ShellHTML.hpp"
#include "product/ProductName.hpp"

namespace shell::qt {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The code is 0 because D-Bus errors are told apart by name. The last field starts false;
// requestAuthorization sets noService itself once it knows whether the service is absent.
NotifyError errorOf(const QDBusError& error) {
  return NotifyError{error.name().toStdString(), 0, error.message().toStdString(), false};
}

// The bus says no one serves the name (and none can be started for it).
bool nobodyServes(const QDBusError& error) {
  // The second error is compared by name because QDBusError has no type value for it.
  return error.type() == QDBusError::ServiceUnknown || error.name() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

}  // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus, std::string bundleIdentifier,
                                                             int timeoutMs)
    : bus_(std::move(bus)), bundleIdentifier_(std::move(bundleIdentifier)), timeoutMs_(timeoutMs) {
  // Without a bus nothing is subscribed. The object stays usable: each public request checks the
  // connection again and answers with an error or noService.
  if (!bus_.isConnected()) return;
  // Signals from any sender reach the slots, which keep only the name owner's.
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(QDBusMessage)));
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(QDBusMessage)));
}

std::string FreedesktopNotificationCenter::escapedMarkup(const std::string& text) { return ShellHTML::escape(text); }

QDBusMessage FreedesktopNotificationCenter::call(const QString& method) const {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// Without a bus the answer comes before this returns; otherwise it comes later from the event
// loop. The watcher is a child of this object and the lambda is bound to it, so destroying the
// center while the call is pending means the answer is not called.
void FreedesktopNotificationCenter::requestAuthorization(std::function<void(bool, std::optional<NotifyError>)> answer) {
  if (!bus_.isConnected()) {
    auto error = errorOf(bus_.lastError().isValid() ? bus_.lastError()
                                                    : QDBusError(QDBusError::Disconnected, "no session bus"));
    error.noService = true;
    answer(false, error);
    return;
  }
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call("GetServerInformation"), timeoutMs_), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [answer, watcher] {
    watcher->deleteLater();
    if (!watcher->isError()) return answer(true, std::nullopt);
    auto error = errorOf(watcher->error());
    // Only an absent service sets noService. A time-out or another failure is still a refusal, but
    // with noService false.
    error.noService = nobodyServes(watcher->error());
    answer(false, error);
  });
}

QDBusMessage FreedesktopNotificationCenter::askBus(const QString& method, const QVariantList& arguments) const {
  auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), method);
  message.setArguments(arguments);
  // A failure comes back as a message too, of the error type, so callers must check the type
  // before they read the arguments.
  return bus_.call(message, QDBus::Block, timeoutMs_);
}

// An error reply, which is also what the bus sends for a name without an owner, becomes an empty
// result. The owner is asked for afresh each time, so a restarted server is recognised under its
// new unique name.
std::optional<QString> FreedesktopNotificationCenter::owner() const {
  auto reply = askBus(QStringLiteral("GetNameOwner"), {kService});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first().toString();
}

// Answers before it returns. A running service settles it with one call; otherwise a second call
// looks for one the bus could start, which also counts as authorized. With the default time-out
// the two calls can block for up to 10 seconds.
void FreedesktopNotificationCenter::authorizationStatus(std::function<void(NotifyAuthorizationStatus)> answer) {
  if (!bus_.isConnected()) return answer(NotifyAuthorizationStatus::noService);
  if (owner()) return answer(NotifyAuthorizationStatus::authorized);
  auto activatable = askBus(QStringLiteral("ListActivatableNames"), {});
  if (activatable.type() == QDBusMessage::ReplyMessage && !activatable.arguments().isEmpty() &&
      activatable.arguments().first().toStringList().contains(kService))
    return answer(NotifyAuthorizationStatus::authorized);
  answer(NotifyAuthorizationStatus::noService);
}

// Empty means the server did not say. Only a real answer is kept, so a failed question is asked
// again at the next add.
std::optional<bool> FreedesktopNotificationCenter::bodyMarkup() {
  if (bodyMarkup_) return bodyMarkup_;
  QDBusMessage reply = bus_.call(call("GetCapabilities"), QDBus::Block, timeoutMs_);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  bodyMarkup_ = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
  return bodyMarkup_;
}

void FreedesktopNotificationCenter::add(const YorvNotificationRequest& request, bool quiet,
                                        std::function<void(std::optional<NotifyError>)> done) {
  if (!bus_.isConnected()) return done(errorOf(QDBusError(QDBusError::Disconnected, "no session bus")));
  // The subtitle becomes the first line of the body, and an empty one leaves no blank line.
  std::string body = request.subtitle.empty() ? request.body : request.subtitle + "\n" + request.body;
  // Outbox texts come from the payload: a server that reads markup must see them as text.
  auto markup = bodyMarkup();
  // An unknown capability counts as markup. Escaping comes after the join so that it covers the
  // subtitle as well.
  if (markup.value_or(true)) body = escapedMarkup(body);
  auto known = idByIdentifier_.find(request.identifier);
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(bundleIdentifier_));
  // The urgency hint must travel as a byte; a plain int would be sent as another D-Bus type.
  if (quiet) hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(0));
  QDBusMessage message = call("Notify");
  // The casts fix the argument types that Notify's signature demands. A replaced id of 0 asks for
  // a new notification, and -1 leaves the expiry to the server. The action key "default" is the
  // one servers send for a click on the notification itself.
  message << QString::fromStdString(ProductName::visible())
          << quint32(known == idByIdentifier_.end() ? 0 : known->second) << QString()
          << QString::fromStdString(request.title) << QString::fromStdString(body)
          << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, timeoutMs_), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, request, done] {
    watcher->deleteLater();
    QDBusPendingReply<quint32> reply = *watcher;
    if (reply.isError()) return done(errorOf(reply.error()));
    const quint32 id = reply.value();
    // Recorded only once the server has accepted the request. If "a" was shown as 7, adding "a"
    // again sends 7; when the server answers 7, the new user info replaces the old under that id.
    idByIdentifier_[request.identifier] = id;
    infoById_[id] = request.userInfo();
    done(std::nullopt);
  });
}

void FreedesktopNotificationCenter::setClickHandler(std::function<void(const NotificationUserInfo&)> handler) {
  click_ = std::move(handler);
}

// An empty owner equals no sender, so the signal is dropped when the name is unowned or the bus
// does not answer. The action key must be present but is not compared. Ids that this object did
// not show are ignored, since other programs' notifications raise the same signal.
void FreedesktopNotificationCenter::actionInvoked(const QDBusMessage& message) {
  if (owner() != message.service()) return;
  const auto args = message.arguments();
  if (args.size() < 2) return;
  auto it = infoById_.find(args.at(0).toUInt());
  if (it == infoById_.end()) return;
  if (click_) click_(it->second);
}

// Takes the same sender check as a click. Once the id is forgotten, the next request under its
// identifier starts a new notification.
void FreedesktopNotificationCenter::notificationClosed(const QDBusMessage& message) {
  if (owner() != message.service()) return;
  if (!message.arguments().isEmpty()) forget(message.arguments().at(0).toUInt());
}

// The identifier map is keyed the other way round, so it is searched by value. An unknown id
// changes nothing.
void FreedesktopNotificationCenter::forget(quint32 id) {
  infoById_.erase(id);
  std::erase_if(idByIdentifier_, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace shell::qt
