// The keyring watch of a runtime on a GNOME Keyring of the test's own, its
// runtime queue held shut while the keyring changes: however many changes
// the bus tells of, one read at most waits on the queue.
#include "service/KeyringWatch.hpp"
#include "service/RuntimeRegistry.hpp"
#include "service/RuntimeTesting.hpp"
#include "support/OwnKeyring.hpp"

#include "SecretStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace {

using platform::SecretStatusCode;

// A work item that holds the runtime queue until it is opened.
class QueueGate {
 public:
  explicit QueueGate(platform::SerialQueue& queue) {
    queue.async([this, open = open_.get_future().share()] {
      running_.set_value();
      open.wait();
    });
  }
  ~QueueGate() { open(); }
  // Whether everything queued before it has run (a hang guard).
  bool reached() { return running_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> running_, open_;
  bool opened_ = false;
};

}  // namespace

TEST(KeyringWatch, AThousandChangesLeaveOneReadPending) {
  if (testsupport::rerunOnABusOfItsOwn()) return;
  testsupport::OwnKeyring keyring;
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store) << "the keyring of the test's own does not answer";
  testsupport::RuntimeFixture fixture;
  auto runtime = fixture.make();
  auto* registry = runtime->family<helper::RuntimeRegistry>();
  ASSERT_NE(registry, nullptr);
  auto& queue = runtime->core().queue();

  std::mutex lock;
  std::condition_variable told;
  long heard = 0;
  int most = 0;
  auto watch = std::make_shared<helper::KeyringWatch>(runtime->core(), *registry, [&](int pending) {
    std::lock_guard g(lock);
    ++heard;
    most = std::max(most, pending);
    told.notify_all();
  });
  auto heardFromNow = [&] {
    std::lock_guard g(lock);
    heard = 0;
    most = 0;
  };
  auto heardAtLeast = [&](long n, std::chrono::seconds within) {
    std::unique_lock g(lock);
    return told.wait_for(g, within, [&] { return heard >= n; });
  };
  watch->start();

  // The watch subscribes on its own thread: an item is written until it
  // hears one.
  const std::string service = "net.ombrel.vesk.yorv.tests.burst";
  bool listening = false;
  for (int attempt = 0; attempt < 60 && !listening; ++attempt) {
    ASSERT_EQ(store->replace(service, "first", "l", "x"), SecretStatusCode::success);
    listening = heardAtLeast(1, std::chrono::seconds(1));
  }
  ASSERT_TRUE(listening);

  // A thousand items made and deleted, as a password manager's import and
  // clean-up make them, while the queue is busy.
  QueueGate busy(queue);
  ASSERT_TRUE(busy.reached());
  heardFromNow();
  constexpr int items = 500;
  for (int i = 0; i < items; ++i)
    ASSERT_EQ(store->replace(service, "item-" + std::to_string(i), "l", "x"), SecretStatusCode::success) << i;
  for (int i = 0; i < items; ++i)
    ASSERT_EQ(store->remove(service, "item-" + std::to_string(i)), SecretStatusCode::success) << i;
  ASSERT_TRUE(heardAtLeast(2 * items, std::chrono::seconds(120)));
  {
    std::lock_guard g(lock);
    EXPECT_EQ(most, 1) << "of " << heard << " changes heard";
  }
  EXPECT_EQ(watch->readsPending(), 1);

  // Once the queue is free the one read runs; that every change is still
  // followed by a read is the end-to-end test's (KeyringWatchEndToEnd).
  busy.open();
  queue.sync([] {});
}
