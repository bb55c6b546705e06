// The window's reading of the helper's background-item status: taken at most
// once per poll, on a queue of its own (a slow service manager never holds
// the window) unless the service knows it without asking, and kept for every
// use until the next one. The window's
// requests pass the same gate with it as with a fresh reading.
#pragma once
#include "helperclient/HelperClient.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace shell {

class Executor;

class AgentStatusReading : public std::enable_shared_from_this<AgentStatusReading> {
 public:
  // A status known without asking, or nothing (BackgroundItemService::settled).
  using SettledSource = std::function<std::optional<AgentStatus>()>;

  // `source` is read on `worker`; `done` callbacks run on the main queue.
  // `settled`, when given, is asked first on the main queue: its answer is
  // kept as the reading and the worker is not woken.
  static std::shared_ptr<AgentStatusReading> make(AgentStatusSource source, std::shared_ptr<Executor> worker,
                                                  SettledSource settled = {});

  // The last reading; before the first, a status that lets no request
  // through (raw -1 from a manager that answered).
  AgentStatus last() const;
  bool hasReading() const;
  yorv::YorvBackgroundItem item() const { return yorv::YorvBackgroundItems::from(last().raw); }
  // The last reading as a status source, for a HelperClient of the window.
  AgentStatusSource source();

  // Takes one reading on the worker (or the settled answer, at once) and
  // calls `done` on the main queue once it is kept. While a reading is under way no second starts: `done` then
  // waits for that one.
  void renew(std::function<void()> done);

 private:
  AgentStatusReading(AgentStatusSource source, std::shared_ptr<Executor> worker, SettledSource settled)
      : source_(std::move(source)), worker_(std::move(worker)), settled_(std::move(settled)) {}
  void keep(const AgentStatus& read);
  void finish();
  AgentStatusSource source_;
  std::shared_ptr<Executor> worker_;
  SettledSource settled_;
  mutable std::mutex lock_;
  std::optional<AgentStatus> last_;
  bool reading_ = false;                         // main queue only
  std::vector<std::function<void()>> waiting_;  // main queue only
};

}  // namespace shell
