// A user service manager for the tests, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS (a private one): the object
// /org/freedesktop/systemd1 answers GetUnitFileState with "enabled" once the
// name org.freedesktop.systemd1 is taken. It writes one line per event on
// standard output:
//   ready
//   owned / released                  the name was taken / given up
//   GetUnitFileState <unit>           a call came (answered unless silent)
// and takes commands on standard input:
//   own / release                     take or give up the name
//   silent true|false                 leave calls unanswered (the caller times out)
//   quit
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include "CommandLines.hpp"

#include <iostream>
#include <sstream>
#include <string>

namespace {

const QString kName = "org.freedesktop.systemd1";

void say(const std::string& line) { std::cout << line << std::endl; }

class Manager : public QDBusVirtualObject {
 public:
  bool silent = false;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() == "GetUnitFileState") {
      say("GetUnitFileState " + m.arguments().value(0).toString().toStdString());
      if (!silent) bus.send(m.createReply(QStringLiteral("enabled")));
      return true;
    }
    bus.send(m.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "not served"));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto session = QDBusConnection::sessionBus();
  Manager manager;
  if (!session.isConnected() || !session.registerVirtualObject("/org/freedesktop/systemd1", &manager)) {
    std::cerr << "service-manager: no session bus" << std::endl;
    return 1;
  }
  onCommandLines(app, [&](const std::string& verb, std::istringstream& words) {
    if (verb == "own") {
      say(session.registerService(kName) ? "owned" : "not owned");
    } else if (verb == "release") {
      say(session.unregisterService(kName) ? "released" : "not released");
    } else if (verb == "silent") {
      std::string flag;
      words >> flag;
      manager.silent = flag == "true";
    }
  });
  say("ready");
  return app.exec();
}
