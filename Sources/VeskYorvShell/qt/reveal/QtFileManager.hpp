// The desktop's file manager over D-Bus: org.freedesktop.FileManager1's
// ShowItems on the session bus, asked without blocking and given a few
// seconds to answer.
#pragma once
#include "integrations/pane/ConfigReveal.hpp"

#include <QDBusConnection>
#include <QObject>

namespace shell::qt {

class QtFileManager : public FileManagerPort {
 public:
  static constexpr int timeoutMs = 3000;
  // The session bus unless another connection is given.
  explicit QtFileManager(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* context = nullptr);
  void showItems(const std::string& fileURI, std::function<void(bool)> done) override;

 private:
  QDBusConnection bus_;
  QObject* context_;
};

}  // namespace shell::qt
