// Power assertions on a Linux desktop: keeping the system from idle sleep is a
// logind inhibitor ("sleep:idle", "block") on the system bus, held as long as
// its descriptor is open; keeping the display on is an inhibition of
// org.freedesktop.ScreenSaver on the session bus, held by its cookie.
#pragma once
#include <QDBusConnection>

#include <map>

#include "YorvSafeWrite.hpp"
#include "power/KeepAwake.hpp"

namespace shell::qt {

class SessionPowerAssertions : public PowerAssertions {
 public:
  SessionPowerAssertions(QDBusConnection systemBus, QDBusConnection sessionBus, int timeoutMs = 3000);

  // A D-Bus failure is -1.
  std::expected<std::uint32_t, std::int32_t> create(const std::string& type, const std::string& name) override;
  // Closing the descriptor gives errno on failure; UnInhibit -1.
  std::int32_t release(std::uint32_t identifier) override;

 private:
  struct Held {
    yorv::YorvDescriptor inhibitor;  // the system-sleep assertion
    std::optional<quint32> cookie;   // the display assertion
  };
  QDBusConnection system_;
  QDBusConnection session_;
  int timeoutMs_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Held> held_;
};

}  // namespace shell::qt
