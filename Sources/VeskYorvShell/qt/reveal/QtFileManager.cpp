/*
 * Asks the desktop over D-Bus to show a file, and reports through `done` whether it did. Without a
 * bus connection `done(false)` runs before showItems returns; otherwise it runs later from the
 * event loop, with false for an error reply or a timeout.
 */
#include "qt/reveal/QtFileManager.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>

namespace shell::qt {

QtFileManager::QtFileManager(QDBusConnection bus, QObject* context) : bus_(std::move(bus)), context_(context) {}

void QtFileManager::showItems(const std::string& fileURI, std::function<void(bool)> done) {
  if (!bus_.isConnected()) {
    done(false);
    return;
  }
  auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                QStringLiteral("/org/freedesktop/FileManager1"),
                                                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  message << QStringList{QString::fromStdString(fileURI)} << QString();
  // The watcher's parent bounds its life: if `context_` is destroyed before the reply, the watcher
  // goes with it and `done` is not called.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, timeoutMs),
                                              context_ ? context_ : QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [done = std::move(done)](QDBusPendingCallWatcher* call) {
                     const bool shown = !call->isError();
                     call->deleteLater();
                     done(shown);
                   });
}

}  // namespace shell::qt
