// A runtime whose services are sleeping test children: each role's launcher
// starts one (or fails when the test says so), and `bringUp` leaves them all
// running, supervised and ready, as the start walk would. The runtime goes
// first, then every child it did not stop.
#pragma once
#include "core/Spawn.hpp"
#include "service/ServiceRuntime.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct SleepingServices {
  std::shared_ptr<helper::ServiceRuntime> rt;
  std::map<yorv::YorvRole, bool> failLaunch;
  std::vector<pid_t> spawned;

  ~SleepingServices() {
    rt.reset();
    for (pid_t p : spawned) {
      ::kill(p, SIGKILL);
      (void)helper::Spawn::reap(p, 1);
    }
  }
  helper::RuntimeCore& core() { return rt->core(); }

  helper::ServiceLauncher sleeper(yorv::YorvRole role) {
    return [this, role](const helper::ServiceSpec&) -> helper::YorvResult<> {
      if (failLaunch[role]) return helper::yorvFail(std::string(yorv::rawValue(role)) + " would not come up");
      auto r = helper::Spawn::run(YORV_TEST_CHILD, {"sleep", "30"}, {});
      if (!r) return std::unexpected(r.error());
      spawned.push_back(r->pid);
      core().setPID(role, r->pid);
      return {};
    };
  }
  // The start walk's result: every long-lived role running and supervised.
  void bringUp() {
    core().queue().sync([&] {
      for (auto role : {yorv::YorvRole::postgres, yorv::YorvRole::ingest, yorv::YorvRole::web}) {
        ASSERT_TRUE(core().launchers()[role](helper::Plan::spec(role)));
        core().queueState().supervised.insert(role);
        core().setLane(role, core().readyLane(role));
      }
    });
    core().setPhase(yorv::YorvPhase::ready);
  }
};

}  // namespace testsupport
