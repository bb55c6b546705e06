// A notification server for the tests: owns org.freedesktop.Notifications on
// the session bus, lists "body-markup" among its capabilities only when started
// with --markup, and writes one line per event on standard output:
//   ready
//   notify <JSON of the Notify arguments>
// Lines on standard input make it emit signals:
//   invoke <id> <action>     ActionInvoked
//   close <id> <reason>      NotificationClosed
//   quit
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include "CommandLines.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The flush at each line matters: standard output is a pipe here, and a test waiting for the line
// would not see it while it sat in a buffer.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Takes every message sent to the registered path and picks the answer by member name. A false
// return leaves the message to QtDBus to answer; a true one means the reply was sent here.
class Server : public QDBusVirtualObject {
 public:
  explicit Server(bool markup) : markup_(markup) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kInterface) return false;
    const QString member = message.member();
    if (member == "GetServerInformation") {
      connection.send(message.createReply(QVariantList{"yorv-test-server", "yorv", "1", "1.2"}));
    } else if (member == "GetCapabilities") {
      QStringList caps{"actions"};
      if (markup_) caps << "body-markup";
      // Wrapped in one QVariant so the reply carries a single string-list argument; a
      // QVariantList, as above, sends each element as an argument of its own.
      connection.send(message.createReply(QVariant(caps)));
    } else if (member == "Notify") {
      const auto a = message.arguments();
      // value(i) gives an invalid QVariant past the end, so a short call is logged with empty
      // strings and zeros.
      QJsonObject o;
      o["app_name"] = a.value(0).toString();
      o["replaces_id"] = static_cast<qint64>(a.value(1).toUInt());
      o["app_icon"] = a.value(2).toString();
      o["summary"] = a.value(3).toString();
      o["body"] = a.value(4).toString();
      o["actions"] = QJsonArray::fromStringList(a.value(5).toStringList());
      QJsonObject hints;
      // The hints arrive still marshalled, so they need qdbus_cast before they can be walked as a
      // map.
      const QVariantMap map = qdbus_cast<QVariantMap>(a.value(6));
      for (auto it = map.begin(); it != map.end(); ++it) {
        // Byte hints stay numbers in the JSON; other types become text, empty where QVariant has
        // no string form for them.
        if (it.value().typeId() == QMetaType::UChar) hints[it.key()] = static_cast<int>(it.value().value<uchar>());
        else hints[it.key()] = it.value().toString();
      }
      o["hints"] = hints;
      o["expire_timeout"] = a.value(7).toInt();
      quint32 id = a.value(1).toUInt();
      // A replacing call keeps its id and leaves the counter alone: calls replacing 0, 1 and 0 get
      // ids 1, 1 and 2.
      if (id == 0) id = ++next_;
      o["id"] = static_cast<qint64>(id);
      // Compact JSON holds no raw newline, so one event stays one line.
      say("notify " + QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
      connection.send(message.createReply(QVariant::fromValue(id)));
    } else if (member == "CloseNotification") {
      connection.send(message.createReply());
    } else {
      return false;
    }
    return true;
  }

 private:
  bool markup_;
  quint32 next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool markup = app.arguments().contains("--markup");
  auto bus = QDBusConnection::sessionBus();
  Server server(markup);
  // The object goes first, so whoever sees the name owned also finds the object.
  if (!bus.registerVirtualObject(kPath, &server) || !bus.registerService("org.freedesktop.Notifications")) {
    std::cerr << "notification-server: could not own org.freedesktop.Notifications" << std::endl;
    return 1;
  }
  onCommandLines(app, [&](const std::string& verb, std::istringstream& words) {
    quint32 id = 0;
    words >> id;
    if (verb == "invoke") {
      std::string action;
      words >> action;
      auto signal = QDBusMessage::createSignal(kPath, kInterface, "ActionInvoked");
      signal << id << QString::fromStdString(action);
      bus.send(signal);
    } else if (verb == "close") {
      // Kept when the command gives no reason: "close 7" sends id 7 with reason 2.
      quint32 reason = 2;
      words >> reason;
      auto signal = QDBusMessage::createSignal(kPath, kInterface, "NotificationClosed");
      signal << id << reason;
      bus.send(signal);
    }
  });
  say("ready");
  return app.exec();
}
