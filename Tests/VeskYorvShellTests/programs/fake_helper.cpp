// A stand-in helper for the timing and fault cases the real one cannot
// produce: it listens on the socket given as its first argument (or on the
// one it is handed, started as the shell starts a helper) and answers
// the n-th request with the n-th step of <folder>/script.json (the last step
// repeats). A step may hold "delay" (seconds before answering), "raw" (bytes
// sent as they are), "v", "ok", "error", "phase" (adds a status whose
// helperPID is this process and whose helperBuild is "build", else "7"), "close" (drop the connection instead of
// answering) and "exit" (end the process instead of answering). Every
// request's operation is appended to <folder>/requests.log, and its value
// (or "-") to <folder>/values.log.
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include "Files.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

std::string folder;
std::atomic<int> served{0};

void append(const std::string& line, const char* file = "/requests.log") {
  int fd = ::open((folder + file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

class Session : public platform::IpcSession {
 public:
  std::string handle(std::string request) override {
    auto decoded = yorv::YorvCoder::decode<yorv::YorvRequest>(request);
    append((decoded ? std::string(yorv::rawValue(decoded->op)) : std::string("?")) + "\n");
    append((decoded && decoded->value ? *decoded->value : std::string("-")) + "\n", "/values.log");
    const int index = served.fetch_add(1);
    auto script = yorv::parseJson(platform::readFileBounded(folder + "/script.json", 1 << 20).value_or("[]"));
    yorv::Json step = yorv::Json::object();
    if (script && script->is_array() && !script->empty())
      step = (*script)[std::min<std::size_t>(static_cast<std::size_t>(index), script->size() - 1)];
    if (step.contains("delay"))
      std::this_thread::sleep_for(std::chrono::duration<double>(step["delay"].get<double>()));
    if (step.value("exit", false)) ::_exit(0);
    // A reply larger than a frame may be makes the listener close the
    // connection without answering.
    if (step.value("close", false)) return std::string(platform::kIpcMaxFrame + 1, ' ');
    if (step.contains("raw")) return step["raw"].get<std::string>();
    yorv::YorvResponse r(step.value("ok", true));
    r.v = step.value("v", static_cast<std::int64_t>(7));
    if (step.contains("error")) r.error = step["error"].get<std::string>();
    if (step.contains("phase")) {
      yorv::YorvStatus s;
      s.phase = yorv::fromRaw<yorv::YorvPhase>(step["phase"].get<std::string>()).value_or(yorv::YorvPhase::idle);
      s.helperPID = static_cast<std::int32_t>(::getpid());
      s.helperBuild = step.value("build", std::string("7"));
      yorv::YorvService pg;
      pg.role = yorv::YorvRole::postgres;
      pg.lane.health = yorv::YorvHealth::starting;
      s.services.push_back(pg);
      r.status = s;
    }
    return yorv::YorvCoder::encode(r);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Started by the shell the way a service manager starts the helper (the
  // socket as descriptor 3, LISTEN_PID naming it), its folder is the fake's
  // of the home it is given.
  const char* home = std::getenv("HOME");
  const bool activated = argc < 3 && std::getenv("LISTEN_PID") && home;
  if (argc < 3 && !activated) return 2;
  folder = activated ? std::string(home) + "/fake" : std::string(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  auto listener = activated ? platform::IpcListener::activated(true) : platform::IpcListener::bindPath(argv[1], true);
  if (!listener) return 3;
  (*listener)->start([](const platform::AuditToken&) { return std::make_unique<Session>(); });
  append("listening\n");
  for (;;) ::pause();
}
