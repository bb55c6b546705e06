/*
 * Wires the embedding operations to the runtime through callbacks that read it afresh when called.
 * They hold references and bare pointers, so the runtime and its families must outlive the
 * returned host.
 */
#include "service/EmbedOperationsHost.hpp"

#include "core/Clock.hpp"
#include "passes/RuntimeEmbedPass.hpp"
#include "runtime/RuntimeCore.hpp"
#include "service/ServiceRuntime.hpp"
#include "sources/WorkerConfig.hpp"
#include "sources/WorkerLaunch.hpp"

namespace helper {

EmbedOperations::Host embedOperationsHost(ServiceRuntime& runtime) {
  EmbedOperations::Host host;
  RuntimeCore& core = runtime.core();
  auto* pass = runtime.family<RuntimeEmbedPass>();
  auto* workers = runtime.family<WorkerLaunch>();
  host.mode = [&runtime] { return runtime.modeForStatus(); };
  host.resources = [&core] { return core.resources(); };
  // `workers` is looked up once, above; without it the child environment goes out as it is.
  host.environment = [&core, workers] {
    auto base = core.childEnvironment();
    return workers ? WorkerConfig::environment(workers->managedConnection(), std::move(base)) : base;
  };
  host.phase = [&core] { return core.phase(); };
  // Without the pass both callbacks stay empty, so test them before calling.
  if (pass) {
    host.scheduleReport = [pass] { return pass->embedScheduleReport(); };
    host.control = [pass](yorv::YorvOp op) { return pass->embedControl(op); };
  }
  host.log = [&core](const std::string& line) { core.log(line); };
  host.now = [] { return Clock::now(); };
  return host;
}

}  // namespace helper
