/*
 * Takes and releases two kinds of power assertion over D-Bus and hands out its own number for
 * each. A system-sleep assertion lives in an open descriptor from logind, a display assertion in a
 * cookie from the screen saver service. Both sit in one map under that number, and whether a
 * cookie is present tells release which way to undo it. Each D-Bus call blocks for at most the
 * timeout.
 */
#include "qt/power/SessionPowerAssertions.hpp"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "product/ProductName.hpp"

namespace shell::qt {

SessionPowerAssertions::SessionPowerAssertions(QDBusConnection systemBus, QDBusConnection sessionBus, int timeoutMs)
    : system_(std::move(systemBus)), session_(std::move(sessionBus)), timeoutMs_(timeoutMs) {}

// Nothing is stored unless the inhibition was granted, so a failed create needs no release. A type
// other than the two named here gives -1 without any call.
std::expected<std::uint32_t, std::int32_t> SessionPowerAssertions::create(const std::string& type,
                                                                         const std::string& name) {
  const QString who = QString::fromStdString(ProductName::visible());
  const QString why = QString::fromStdString(name);
  Held held;
  if (type == "PreventUserIdleSystemSleep") {
    if (!system_.isConnected()) return std::unexpected(-1);
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                               QStringLiteral("/org/freedesktop/login1"),
                                               QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << who << why << QStringLiteral("block");
    QDBusReply<QDBusUnixFileDescriptor> reply = system_.call(call, QDBus::Block, timeoutMs_);
    if (!reply.isValid() || !reply.value().isValid()) return std::unexpected(-1);
    // The reply's descriptor closes with it; the assertion keeps its own copy.
    int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(static_cast<std::int32_t>(errno));
    // The copy is numbered 3 or above, clear of the standard streams, and closes on exec, so a
    // program started from this process cannot keep the inhibitor alive.
    held.inhibitor.reset(fd);
  } else if (type == "PreventUserIdleDisplaySleep") {
    if (!session_.isConnected()) return std::unexpected(-1);
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                               QStringLiteral("/org/freedesktop/ScreenSaver"),
                                               QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Inhibit"));
    call << who << why;
    QDBusReply<quint32> reply = session_.call(call, QDBus::Block, timeoutMs_);
    if (!reply.isValid()) return std::unexpected(-1);
    held.cookie = reply.value();
  } else {
    return std::unexpected(-1);
  }
  // Numbers start at 1 and are shared by both kinds. They are separate from the cookie, which is
  // the screen saver's own number.
  const std::uint32_t id = next_++;
  held_.emplace(id, std::move(held));
  return id;
}

// An unknown number counts as released, so releasing the same assertion twice gives 0 the second
// time.
std::int32_t SessionPowerAssertions::release(std::uint32_t identifier) {
  auto it = held_.find(identifier);
  if (it == held_.end()) return 0;
  auto& held = it->second;
  if (held.cookie) {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                               QStringLiteral("/org/freedesktop/ScreenSaver"),
                                               QStringLiteral("org.freedesktop.ScreenSaver"),
                                               QStringLiteral("UnInhibit"));
    call << *held.cookie;
    QDBusMessage reply = session_.call(call, QDBus::Block, timeoutMs_);
    // The entry stays in the map, so the caller can try again with the same number.
    if (reply.type() != QDBusMessage::ReplyMessage) return -1;
  } else {
    // Ownership leaves the holder before the close; otherwise erasing the entry would close the
    // same descriptor number a second time.
    int fd = held.inhibitor.release();
    // An interrupted close counts as done, because Linux has already freed the descriptor by then.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      // The descriptor is gone either way on Linux; nothing is left to retry.
      held_.erase(it);
      return static_cast<std::int32_t>(errno);
    }
  }
  held_.erase(it);
  return 0;
}

}  // namespace shell::qt
