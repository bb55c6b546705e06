// The window's reading of the helper's background-item status: taken at most
// once per poll, on a queue of its own (a slow service manager never holds
// the window), and kept for every use until the next one. The window's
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
  // `source` is read on `worker`; `done` callbacks run on the main queue.
  static std::shared_ptr<AgentStatusReading> make(AgentStatusSource source, std::shared_ptr<Executor> worker);

  // The last reading; before the first, a status that lets no request
  // through (raw -1 from a manager that answered).
  AgentStatus last() const;
  bool hasReading() const;
  yorv::YorvBackgroundItem item() const { return yorv::YorvBackgroundItems::from(last().raw); }
  // The last reading as a status source, for a HelperClient of the window.
  AgentStatusSource source();

  // Takes one reading on the worker and calls `done` on the main queue once
  // it is kept. While a reading is under way no second starts: `done` then
  // waits for that one.
  void renew(std::function<void()> done);

 private:
  AgentStatusReading(AgentStatusSource source, std::shared_ptr<Executor> worker)
      : source_(std::move(source)), worker_(std::move(worker)) {}
  AgentStatusSource source_;
  std::shared_ptr<Executor> worker_;
  mutable std::mutex lock_;
  std::optional<AgentStatus> last_;
  bool reading_ = false;                         // main queue only
  std::vector<std::function<void()>> waiting_;  // main queue only
};

}  // namespace shell
