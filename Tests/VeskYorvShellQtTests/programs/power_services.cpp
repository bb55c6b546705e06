// The power services for the tests, on the bus named by DBUS_SYSTEM_BUS_ADDRESS
// (a private one) and, for the screen saver, the session bus:
//   org.freedesktop.login1   Manager.Inhibit, answered with one end of a pipe
//   org.freedesktop.UPower   EnumerateDevices, OnBattery, one battery object
//   org.freedesktop.ScreenSaver  Inhibit and UnInhibit
// It writes one line per event on standard output:
//   ready
//   inhibit <what>|<who>|<why>|<mode>     a logind inhibitor was taken
//   released <n>                          its pipe was closed by every holder
//   screensaver inhibit <cookie> <app>    / screensaver uninhibit <cookie>
// and takes commands on standard input:
//   battery <energy> <energy-full>        set the battery; PropertiesChanged on it
//   on-battery true|false                 set OnBattery; PropertiesChanged on UPower
//   refuse-inhibit true|false             logind refuses Inhibit (says "inhibit refused")
//   refuse-screensaver true|false         the screen saver refuses Inhibit ("screensaver refused")
//   quit
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QVariantMap>

#include "CommandLines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const QString kUPowerPath = "/org/freedesktop/UPower";
const QString kBatteryPath = "/org/freedesktop/UPower/devices/battery_BAT0";
const QString kProps = "org.freedesktop.DBus.Properties";

void say(const std::string& line) { std::cout << line << std::endl; }

// The state shared by the three Services objects and the command handler in main: a command
// changes it, and the next call is answered from it.
struct World {
  double energy = 50, energyFull = 100;
  bool onBattery = false;
  // Raised before use, so the first cookie handed out is 101.
  quint32 nextCookie = 100;
  int inhibitors = 0;
  bool refuseInhibit = false;  // logind answers Inhibit with a refusal
  bool refuseScreenSaver = false;  // so does the screen saver
};

QVariantMap batteryProperties(const World& w) {
  // Stored as quint32 so that it travels as an unsigned D-Bus integer; a plain literal would go
  // out as a signed one.
  return {{"Type", QVariant::fromValue<quint32>(2)},
          {"PowerSupply", true},
          {"Energy", w.energy},
          {"EnergyFull", w.energyFull}};
}

// One class serves all three registered objects, so each branch checks the path as well as the
// member: both login1 and the screen saver have an Inhibit. The interface is checked for property
// calls alone.
class Services : public QDBusVirtualObject {
 public:
  Services(World& world, QDBusConnection system) : w_(world), system_(std::move(system)) {}
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const auto a = m.arguments();
    // Must stand before the granting branch, which matches the same path and member. A refused
    // call takes no inhibitor number.
    if (m.path() == "/org/freedesktop/login1" && m.member() == "Inhibit" && w_.refuseInhibit) {
      say("inhibit refused");
      bus.send(m.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "Permission denied"));
      return true;
    }
    if (m.path() == "/org/freedesktop/login1" && m.member() == "Inhibit") {
      int ends[2];
      // Close-on-exec keeps the ends out of any program started from here; an inherited writing
      // end would hold the inhibitor.
      if (::pipe2(ends, O_CLOEXEC) != 0) return false;
      say("inhibit " + a.value(0).toString().toStdString() + "|" + a.value(1).toString().toStdString() + "|" +
          a.value(2).toString().toStdString() + "|" + a.value(3).toString().toStdString());
      // Copied into the handler below, so the release line names this inhibitor even after later
      // ones: with two taken, letting go of the first says "released 1".
      const int n = ++w_.inhibitors;
      // The notifier has no parent and lives until the pipe ends, when its handler deletes it.
      auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read);
      QObject::connect(notifier, &QSocketNotifier::activated, [notifier, fd = ends[0], n] {
        char buf[16];
        // Zero means that the last writing end was closed, which is how a logind inhibitor is
        // released. Bytes written into the pipe are read and dropped.
        if (::read(fd, buf, sizeof buf) <= 0) {
          say("released " + std::to_string(n));
          // Switched off before the descriptor is closed, so the event loop does not go on
          // watching a closed number.
          notifier->setEnabled(false);
          ::close(fd);
          // Deferred, because this runs inside the notifier's own signal.
          notifier->deleteLater();
        }
      });
      // QDBusUnixFileDescriptor holds a duplicate, so the local end can be closed right after.
      // Left open, it would keep the pipe from ever ending, and "released" would never be said.
      bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
      ::close(ends[1]);
      return true;
    }
    if (m.path() == kUPowerPath && m.member() == "EnumerateDevices") {
      QList<QDBusObjectPath> paths;
      paths << QDBusObjectPath(kBatteryPath);
      bus.send(m.createReply(QVariant::fromValue(paths)));
      return true;
    }
    if (m.interface() == kProps && m.member() == "Get" && m.path() == kUPowerPath &&
        a.value(1).toString() == "OnBattery") {
      // Get returns a D-Bus variant, hence the QDBusVariant; the bare bool would give the reply
      // another signature.
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(w_.onBattery))));
      return true;
    }
    if (m.interface() == kProps && m.member() == "GetAll" && m.path() == kBatteryPath) {
      // Built anew for each call, so the last battery command shows at once.
      bus.send(m.createReply(QVariant(batteryProperties(w_))));
      return true;
    }
    if (m.path() == "/org/freedesktop/ScreenSaver" && m.member() == "Inhibit" && w_.refuseScreenSaver) {
      say("screensaver refused");
      bus.send(m.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "Permission denied"));
      return true;
    }
    if (m.path() == "/org/freedesktop/ScreenSaver" && m.member() == "Inhibit") {
      const quint32 cookie = ++w_.nextCookie;
      say("screensaver inhibit " + std::to_string(cookie) + " " + a.value(0).toString().toStdString());
      bus.send(m.createReply(QVariant::fromValue(cookie)));
      return true;
    }
    if (m.path() == "/org/freedesktop/ScreenSaver" && m.member() == "UnInhibit") {
      // The cookie is reported as it came, without a check that it was handed out.
      say("screensaver uninhibit " + std::to_string(a.value(0).toUInt()));
      bus.send(m.createReply());
      return true;
    }
    // Everything else gets an error at once, so a caller fails straight away and does not wait for
    // its time-out. This covers Get for properties other than OnBattery.
    bus.send(m.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "not served"));
    return true;
  }

 private:
  World& w_;
  QDBusConnection system_;
};

// The signal belongs to the Properties interface, while its first argument names the interface
// whose values changed. The empty last list says that no property was invalidated without its new
// value.
void changed(QDBusConnection& bus, const QString& path, const QString& interface, const QVariantMap& props) {
  auto signal = QDBusMessage::createSignal(path, kProps, "PropertiesChanged");
  signal << interface << props << QStringList();
  bus.send(signal);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  World world;
  auto system = QDBusConnection::systemBus();
  auto session = QDBusConnection::sessionBus();
  // The services keep a reference to world, which is declared before them and so outlives them.
  Services onLogin(world, system), onUPower(world, system), onSession(world, session);
  bool ok = system.isConnected() && session.isConnected();
  ok = ok && system.registerVirtualObject("/org/freedesktop/login1", &onLogin);
  // SubPath brings calls for the battery object below this path to onUPower too; without it
  // kBatteryPath would not be served.
  ok = ok && system.registerVirtualObject(kUPowerPath, &onUPower, QDBusConnection::SubPath);
  ok = ok && system.registerService("org.freedesktop.login1") && system.registerService("org.freedesktop.UPower");
  ok = ok && session.registerVirtualObject("/org/freedesktop/ScreenSaver", &onSession) &&
       session.registerService("org.freedesktop.ScreenSaver");
  if (!ok) {
    std::cerr << "power-services: could not take the service names" << std::endl;
    return 1;
  }
  onCommandLines(app, [&](const std::string& verb, std::istringstream& words) {
    if (verb == "battery") {
      // A missing second number leaves the full charge as it was: after "battery 40 80", "battery
      // 30" gives 30 of 80.
      words >> world.energy >> world.energyFull;
      changed(system, kBatteryPath, "org.freedesktop.UPower.Device",
              {{"Energy", world.energy}, {"EnergyFull", world.energyFull}});
    } else if (verb == "refuse-inhibit") {
      std::string flag;
      words >> flag;
      // Any word but "true", or none, means false.
      world.refuseInhibit = flag == "true";
      say("refuse-inhibit " + flag);
    } else if (verb == "refuse-screensaver") {
      std::string flag;
      words >> flag;
      world.refuseScreenSaver = flag == "true";
      say("refuse-screensaver " + flag);
    } else if (verb == "on-battery") {
      std::string flag;
      words >> flag;
      // Set before the signal goes out, so a client that answers the signal with Get reads the new
      // value.
      world.onBattery = flag == "true";
      changed(system, kUPowerPath, "org.freedesktop.UPower", {{"OnBattery", world.onBattery}});
    }
  });
  say("ready");
  return app.exec();
}
