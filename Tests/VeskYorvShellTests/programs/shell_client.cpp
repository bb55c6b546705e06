// A program on the shell's core, staged as a bundle's VeskYorvShell so the
// real helper admits it: it holds the helper for an update the way the shell
// does and, once told to go on, releases the hold.
//   yorv-test-shell-client hold-release <go file>
// Prints "hold: ok|failed: <sentence>" and later "release: ok|failed: ...".
//   yorv-test-shell-client update-cycle
// Runs one update cycle the way a person's "Check for Updates…" does, says
// yes to the update, relaunches through the bundle's own shell and exits;
// prints "update: <kind>: <message>".
#include "app/AppRelaunch.hpp"
#include "dispatch/MainQueue.hpp"
#include "helper/HelperClient.hpp"
#include "helper/UpdateSeam.hpp"
#include "updates/UpdaterController.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

int updateCycle() {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  (void)shell::AppRelaunch::bundle();  // captured before anything moves it
  shell::HelperClient client;
  bool terminated = false;
  shell::UpdateEngine::Ports engine = shell::UpdateEngine::standardPorts();
  engine.confirm = [](const shell::UpdateFeed::Item&) { return true; };
  engine.relaunch = [&](const std::string&) { shell::AppRelaunch::now([&] { terminated = true; }); };
  auto controller = shell::UpdaterController::make(shell::UpdaterController::currentEnvironment(),
                                                   shell::YorvUpdaterDelegate::standardPorts(client), engine);
  if (!controller) {
    std::printf("update: unavailable\n");
    return 3;
  }
  controller->checkForUpdates();
  while (controller->busy() || main->pending() > 0) {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto outcome = controller->lastOutcome();
  const bool installed = outcome && outcome->kind == shell::UpdateEngine::Outcome::Kind::installed;
  std::printf("update: %s: %s%s\n", installed ? "installed" : "not installed", outcome ? outcome->message.c_str() : "",
              terminated ? " (relaunching)" : "");
  return installed && terminated ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "update-cycle") return updateCycle();
  if (argc != 3 || std::string(argv[1]) != "hold-release") return 2;
  shell::HelperClient client;
  auto held = shell::UpdateSeam::stopForReplacement(client, "an update", yorv::YorvHoldPurpose::update);
  std::printf("hold: %s: %s\n", held ? "ok" : "failed", held ? held->c_str() : held.error().c_str());
  std::fflush(stdout);
  struct stat st{};
  for (int i = 0; i < 6000 && ::stat(argv[2], &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The restarted helper is a new process: the cached connection is gone.
  auto released = shell::UpdateSeam::release(client, yorv::YorvHoldPurpose::update);
  std::printf("release: %s: %s\n", released ? "ok" : "failed", released ? released->c_str() : released.error().c_str());
  return held && released ? 0 : 1;
}
