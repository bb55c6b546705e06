#include "qt/registration/SystemdBackgroundItem.hpp"

#include "registration/HelperUnits.hpp"

#include "BackgroundItem.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace shell::qt {

namespace {

const QString service = QStringLiteral("org.freedesktop.systemd1");
const QString path = QStringLiteral("/org/freedesktop/systemd1");
const QString manager = QStringLiteral("org.freedesktop.systemd1.Manager");
const std::string noManager = "no user service manager answers";

constexpr int statusTimeoutMs = 2000;
constexpr int callTimeoutMs = 25000;
constexpr double stopWaitSeconds = 100;  // the unit's stop time-out, and a little more

QDBusConnection bus() {
  // One private connection per process, made on first use: the shell's
  // command-line modes run without an application object.
  static QDBusConnection connection =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("vesk-yorv-registration"));
  return connection;
}

// Where no user service manager runs (a container, a CI runner, WSL), every
// status read makes the bus try to start one, fail and log it. Once the bus
// said no manager is there, that is what asking again would answer until a
// process owns the manager's name (a successful start gives it an owner
// too), so the answer is kept until a watcher of the name sees an owner
// change: the read stays current without asking. Only a watcher on the
// application's main thread can tell; without an application object (the
// command-line modes) nothing is kept and every read asks.
struct ManagerAbsence {
  std::mutex lock;
  bool watching = false;       // a watcher of the name is live
  std::uint64_t changes = 0;   // owner changes the watcher has seen
  bool absent = false;         // the bus said no manager is there, since the last change
};

ManagerAbsence& absence() {
  static ManagerAbsence state;
  return state;
}

void ownerChanged(bool watching) {
  auto& a = absence();
  std::lock_guard g(a.lock);
  a.watching = watching;
  ++a.changes;
  a.absent = false;
}

void watchManager() {
  static std::once_flag once;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  std::call_once(once, [app] {
    // Made on the application's thread (at once when this is it), on the
    // connection the calls take, so that its news come in their order.
    QMetaObject::invokeMethod(app, [app] {
      auto* watcher =
          new QDBusServiceWatcher(service, bus(), QDBusServiceWatcher::WatchForOwnerChange, app);
      QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, [] { ownerChanged(true); });
      QObject::connect(watcher, &QObject::destroyed, [] { ownerChanged(false); });
      ownerChanged(true);
    });
  });
}

bool knownAbsent() {
  auto& a = absence();
  std::lock_guard g(a.lock);
  return a.absent;
}

QDBusMessage call(const QString& method, const QList<QVariant>& arguments, int timeoutMs = callTimeoutMs) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, manager, method);
  message.setArguments(arguments);
  return bus().call(message, QDBus::Block, timeoutMs);
}

std::optional<std::string> failure(const QDBusMessage& reply, const std::string& step) {
  if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
  return step + ": " + reply.errorMessage().toStdString() + " (" + reply.errorName().toStdString() + ")";
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The unit's ActiveState; nothing when the manager no longer knows it.
std::optional<std::string> activeState(const std::string& unit) {
  auto reply = call(QStringLiteral("GetUnit"), {q(unit)}, statusTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) return std::nullopt;
  const auto object = reply.arguments().first().value<QDBusObjectPath>();
  QDBusMessage get = QDBusMessage::createMethodCall(service, object.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get.setArguments({QStringLiteral("org.freedesktop.systemd1.Unit"), QStringLiteral("ActiveState")});
  auto value = bus().call(get, QDBus::Block, statusTimeoutMs);
  if (value.type() == QDBusMessage::ErrorMessage || value.arguments().isEmpty()) return std::nullopt;
  return value.arguments().first().value<QDBusVariant>().variant().toString().toStdString();
}

}  // namespace

SystemdBackgroundItem::SystemdBackgroundItem(HelperClient::Target target, std::string resources)
    : target_(std::move(target)), resources_(std::move(resources)) {}

AgentStatus SystemdBackgroundItem::status() {
  // A helper systemd cannot start is never registered: this copy goes on as
  // where no user service manager runs, and starts its helper itself.
  if (HelperUnits::unrunnableCharacter(target_.helperExecutable)) return {3, false};
  watchManager();
  auto& a = absence();
  bool keep = false;
  std::uint64_t changes = 0;
  {
    std::lock_guard g(a.lock);
    if (a.absent) return {3, false};
    keep = a.watching;
    changes = a.changes;
  }
  platform::UnitFileStateReply reply;
  reply.busConnected = bus().isConnected();
  if (reply.busConnected) {
    auto answer = call(QStringLiteral("GetUnitFileState"), {q(HelperUnits::serviceUnit(label()))}, statusTimeoutMs);
    if (answer.type() == QDBusMessage::ErrorMessage)
      reply.errorName = answer.errorName().toStdString();
    else if (!answer.arguments().isEmpty())
      reply.state = answer.arguments().first().toString().toStdString();
    else
      reply.errorName = "no answer";
    reply.bundleCanRegister = HelperUnits::bundleCanRegister(resources_, label(), target_.helperExecutable);
  }
  // An owner change seen while this read was under way may have brought a
  // manager after its answer: that answer is not kept.
  if (keep && reply.busConnected && !reply.state && platform::noManagerOnBus(reply.errorName)) {
    std::lock_guard g(a.lock);
    if (a.watching && a.changes == changes) a.absent = true;
  }
  const auto reading = platform::backgroundItemStatus(reply);
  return {reading.raw, reading.managerAnswered};
}

std::optional<AgentStatus> SystemdBackgroundItem::settled() {
  if (HelperUnits::unrunnableCharacter(target_.helperExecutable)) return AgentStatus{3, false};
  if (knownAbsent()) return AgentStatus{3, false};
  return std::nullopt;
}

std::optional<std::string> SystemdBackgroundItem::registerItem() {
  if (auto note = HelperUnits::unrunnableNote(target_.helperExecutable)) return note;
  if (!status().managerAnswered) return noManager;
  const auto directory = HelperUnits::directory();
  if (!directory) return "cannot find the user's unit folder: HOME is not set";
  if (auto published = HelperUnits::publish(resources_, label(), target_.helperExecutable, *directory); !published)
    return published.error();
  if (auto e = failure(call(QStringLiteral("Reload"), {}), "Reload")) return e;
  const QStringList units{q(HelperUnits::socketUnit(label())), q(HelperUnits::serviceUnit(label()))};
  if (auto e = failure(call(QStringLiteral("EnableUnitFiles"), {units, false, true}), "EnableUnitFiles")) return e;
  for (const auto& unit : units)
    if (auto e = failure(call(QStringLiteral("StartUnit"), {unit, QStringLiteral("replace")}),
                         "StartUnit " + unit.toStdString()))
      return e;
  return std::nullopt;
}

std::optional<std::string> SystemdBackgroundItem::unregister() {
  if (!status().managerAnswered) return noManager;
  const std::string socket = HelperUnits::socketUnit(label()), serviceUnit = HelperUnits::serviceUnit(label());
  for (const auto& unit : {socket, serviceUnit}) {
    auto reply = call(QStringLiteral("StopUnit"), {q(unit), QStringLiteral("replace")});
    if (reply.errorName() == QStringLiteral("org.freedesktop.systemd1.NoSuchUnit")) continue;
    if (auto e = failure(reply, "StopUnit " + unit)) return e;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(stopWaitSeconds);
  for (const auto& unit : {serviceUnit, socket}) {
    for (;;) {
      auto state = activeState(unit);
      if (!state || *state == "inactive" || *state == "failed") break;
      if (std::chrono::steady_clock::now() > until) return unit + " did not stop (it is " + *state + ")";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const QStringList units{q(socket), q(serviceUnit)};
  if (auto e = failure(call(QStringLiteral("DisableUnitFiles"), {units, false}), "DisableUnitFiles")) return e;
  if (const auto directory = HelperUnits::directory())
    if (auto removed = HelperUnits::remove(label(), *directory); !removed) return removed.error();
  return failure(call(QStringLiteral("Reload"), {}), "Reload");
}

std::optional<std::string> SystemdBackgroundItem::retarget(const std::string& fromHelper) {
  const auto directory = HelperUnits::directory();
  if (!directory || HelperUnits::publishedHelper(label(), *directory) != fromHelper) return std::nullopt;
  if (auto published = HelperUnits::publish(resources_, label(), target_.helperExecutable, *directory); !published)
    return published.error();
  return failure(call(QStringLiteral("Reload"), {}), "Reload");
}

}  // namespace shell::qt
