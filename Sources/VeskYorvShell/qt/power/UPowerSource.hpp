// The power source from UPower on the system bus: the first battery it lists
// that powers the system, and its OnBattery flag; with no battery listed, sysfs
// tells a battery UPower does not report (unknown) from none at all. Changes
// arrive through UPower's and the batteries' PropertiesChanged and through
// DeviceAdded/DeviceRemoved, on the main thread.
#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QSet>

#include "power/KeepAwake.hpp"

namespace shell::qt {

class UPowerSource : public QObject, public PowerSource {
  Q_OBJECT
 public:
  UPowerSource(QDBusConnection systemBus, std::string sysfsRoot = "/sys/class/power_supply", int timeoutMs = 3000);

  PowerReading read() override;
  bool watch(std::function<void()> changed) override;

 private slots:
  void propertiesChanged(const QDBusMessage& message);
  void deviceAdded(const QDBusMessage& message);
  void deviceRemoved(const QDBusMessage& message);

 private:
  std::optional<QList<QDBusObjectPath>> devices();
  void watchDevice(const QString& path);

  QDBusConnection bus_;
  std::string sysfsRoot_;
  int timeoutMs_;
  std::function<void()> changed_;
  QSet<QString> watched_;
};

}  // namespace shell::qt
