#include "qt/QtMainQueue.hpp"

#include <QMetaObject>
#include <QObject>

#include <mutex>

namespace shell::qt {

// The context as long as it lives. Its destruction takes the lock before it
// forgets the object, so a post never reaches an object being destroyed.
struct QtMainQueue::Context {
  std::mutex lock;
  QObject* object = nullptr;
};

QtMainQueue::QtMainQueue(QObject* context) : context_(std::make_shared<Context>()) {
  context_->object = context;
  QObject::connect(context, &QObject::destroyed, [state = context_] {
    std::lock_guard g(state->lock);
    state->object = nullptr;
  });
}

void QtMainQueue::post(Task task) {
  std::lock_guard g(context_->lock);
  if (!context_->object) return;
  QMetaObject::invokeMethod(context_->object, std::move(task), Qt::QueuedConnection);
}

}  // namespace shell::qt
