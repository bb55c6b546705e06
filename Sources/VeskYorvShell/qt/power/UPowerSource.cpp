/*
 * Reads the power state from UPower with blocking calls and reports changes through one callback.
 * A reading is built from scratch each time: the device list, each device's properties, then the
 * battery flag, all handed to KeepAwakePolicy for the verdict. Watching subscribes to the service
 * and to each device, and the set of watched paths keeps those subscriptions in step as devices
 * come and go. The signals carry no reading to the callback; they only say that it is time to read
 * again.
 */
#include "qt/power/UPowerSource.hpp"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>

namespace shell::qt {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UPower");
const QString kPath = QStringLiteral("/org/freedesktop/UPower");
const QString kInterface = QStringLiteral("org.freedesktop.UPower");
const QString kDevice = QStringLiteral("org.freedesktop.UPower.Device");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

UPowerSource::UPowerSource(QDBusConnection systemBus, std::string sysfsRoot, int timeoutMs)
    : bus_(std::move(systemBus)), sysfsRoot_(std::move(sysfsRoot)), timeoutMs_(timeoutMs) {}

// Empty when the call failed, which differs from an empty list, where UPower answered that it has
// no devices.
std::optional<QList<QDBusObjectPath>> UPowerSource::devices() {
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("EnumerateDevices"));
  QDBusReply<QList<QDBusObjectPath>> reply = bus_.call(message, QDBus::Block, timeoutMs_);
  if (!reply.isValid()) return std::nullopt;
  return reply.value();
}

// All or nothing: any failed call gives a default reading instead of one built from part of the
// devices. Two devices take four calls, one for the list, two for the properties and one for the
// flag, so the default time-out bounds the whole at about 12 seconds.
PowerReading UPowerSource::read() {
  if (!bus_.isConnected()) return {};
  auto paths = devices();
  if (!paths) return {};
  std::vector<PowerDevice> list;
  for (const auto& path : *paths) {
    auto get = QDBusMessage::createMethodCall(kService, path.path(), kProperties, QStringLiteral("GetAll"));
    get << kDevice;
    QDBusReply<QVariantMap> props = bus_.call(get, QDBus::Block, timeoutMs_);
    if (!props.isValid()) return {};
    const auto& p = props.value();
    // A property missing from the reply reads as 0 or false.
    list.push_back(PowerDevice{p.value(QStringLiteral("Type")).toUInt(), p.value(QStringLiteral("PowerSupply")).toBool(),
                               p.value(QStringLiteral("Energy")).toDouble(),
                               p.value(QStringLiteral("EnergyFull")).toDouble()});
  }
  auto onBattery = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
  onBattery << kInterface << QStringLiteral("OnBattery");
  QDBusReply<QDBusVariant> flag = bus_.call(onBattery, QDBus::Block, timeoutMs_);
  if (!flag.isValid()) return {};
  // Sysfs is consulted only when no listed device has type 2 and powers the system; otherwise the
  // short circuit skips that lookup.
  const bool listed = std::any_of(list.begin(), list.end(), [](const PowerDevice& d) { return d.type == 2 && d.powerSupply; });
  return KeepAwakePolicy::reading(list, flag.value().variant().toBool(),
                                  !listed && KeepAwakePolicy::sysfsSystemBattery(sysfsRoot_));
}

// The callback is stored before the first subscription, so no signal finds it unset. The result is
// false if any of the three service subscriptions fails; a failed device listing or device
// subscription does not change it.
bool UPowerSource::watch(std::function<void()> changed) {
  if (!bus_.isConnected()) return false;
  changed_ = std::move(changed);
  bool ok = bus_.connect(kService, kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                         SLOT(propertiesChanged(QDBusMessage)));
  // The connect stands before "&& ok" so that it is attempted even after an earlier one failed.
  ok = bus_.connect(kService, kPath, kInterface, QStringLiteral("DeviceAdded"), this, SLOT(deviceAdded(QDBusMessage))) && ok;
  ok = bus_.connect(kService, kPath, kInterface, QStringLiteral("DeviceRemoved"), this,
                    SLOT(deviceRemoved(QDBusMessage))) && ok;
  if (!ok) return false;
  // Listed only after DeviceAdded is subscribed, so a device that appears in between is not
  // missed. One that turns up both ways is caught by the set in watchDevice.
  if (auto paths = devices())
    for (const auto& path : *paths) watchDevice(path.path());
  return true;
}

// Keeps one subscription per path. A path enters the set only when its subscription succeeded, so
// a failed one can be tried again.
void UPowerSource::watchDevice(const QString& path) {
  if (watched_.contains(path)) return;
  if (bus_.connect(kService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                   SLOT(propertiesChanged(QDBusMessage))))
    watched_.insert(path);
}

void UPowerSource::propertiesChanged(const QDBusMessage&) {
  if (changed_) changed_();
}

// The device is subscribed before the callback runs, and the callback runs even if the message
// names no device.
void UPowerSource::deviceAdded(const QDBusMessage& message) {
  if (!message.arguments().isEmpty()) watchDevice(qvariant_cast<QDBusObjectPath>(message.arguments().at(0)).path());
  if (changed_) changed_();
}

void UPowerSource::deviceRemoved(const QDBusMessage& message) {
  if (!message.arguments().isEmpty()) {
    const QString path = qvariant_cast<QDBusObjectPath>(message.arguments().at(0)).path();
    // Removing from the set tells whether the path was subscribed, so only an existing
    // subscription is undone, and a device that returns under the same path can be watched anew.
    if (watched_.remove(path))
      bus_.disconnect(kService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(propertiesChanged(QDBusMessage)));
  }
  if (changed_) changed_();
}

}  // namespace shell::qt
