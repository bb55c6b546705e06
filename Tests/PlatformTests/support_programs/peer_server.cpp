// A helper-like test server that takes its listening socket from the service
// manager (descriptor 3, LISTEN_FDS and LISTEN_PID) and answers "echo:<request>"
// to peers whose code satisfies the requirement in argv[1]. Runs until SIGTERM.
// Exit codes: 0 stopped by SIGTERM; 3 no socket passed; 2 usage.
#include "IpcTransport.hpp"

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

class Echo final : public platform::IpcSession {
 public:
  std::string handle(std::string request) override { return "echo:" + request; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto listener = platform::IpcListener::activated(true);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 3;
  }
  std::string requirement = argv[1];
  (*listener)->start(
      [requirement](const platform::AuditToken& peer) -> std::unique_ptr<platform::IpcSession> {
        auto ok = platform::verdict(peer, requirement);
        if (!ok) {
          std::fprintf(stderr, "refused: %s\n", ok.error().c_str());
          return nullptr;
        }
        return std::make_unique<Echo>();
      },
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  int sig = 0;
  sigwait(&set, &sig);
  (*listener)->stop();
  return 0;
}
