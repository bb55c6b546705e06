#include "qt/QtMainQueue.hpp"

#include <QMetaObject>
#include <QObject>

namespace shell::qt {

void QtMainQueue::post(Task task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

}  // namespace shell::qt
