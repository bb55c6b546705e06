// A program on the shell's core, staged as a bundle's VeskYorvShell so the
// real helper admits it: it holds the helper for an update the way the shell
// does and, once told to go on, releases the hold.
//   yorv-test-shell-client hold-release <go file>
// Prints "hold: ok|failed: <sentence>" and later "release: ok|failed: ...".
#include "helper/HelperClient.hpp"
#include "helper/UpdateSeam.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>

int main(int argc, char** argv) {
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
