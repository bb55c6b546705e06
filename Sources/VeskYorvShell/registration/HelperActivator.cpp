#include "registration/HelperActivator.hpp"
#include "registration/HelperUnits.hpp"

#include "log/AppLog.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "IpcTransport.hpp"
#include "Process.hpp"
#include "System.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace shell {

struct HelperActivator::State {
  std::unique_ptr<platform::IpcListener> listener;
  std::string helper;
  std::atomic<pid_t> child{0};
};

namespace {

// Whether something accepts connections on the socket file now.
bool answering(const std::string& path) {
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string invocationId() {
  std::string id;
  for (char c : platform::uuidLower())
    if (c != '-') id += c;
  return id;
}

}  // namespace

HelperActivator::HelperActivator(HelperClient::Target target)
    : target_(std::move(target)), state_(std::make_shared<State>()) {}

// The socket and its watcher stay for the life of the process: a helper it
// started keeps serving after this object is gone.
HelperActivator::~HelperActivator() = default;

pid_t HelperActivator::helper() const { return state_->child.load(); }

std::vector<std::string> HelperActivator::commandLine(const std::string& helper) {
  return {"/bin/sh", "-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\"", helper};
}

std::vector<std::string> HelperActivator::environment() {
  std::vector<std::string> env;
  // TZ too: the helper schedules in the zone the person's pages show.
  for (const char* name :
       {"HOME", "USER", "LOGNAME", "PATH", "LANG", "TZ", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  // The app home and private folders this shell uses.
  for (auto& assignment : HelperUnits::homeEnvironment()) env.push_back(std::move(assignment));
  env.push_back("LISTEN_FDS=1");
  env.push_back("INVOCATION_ID=" + invocationId());
  return env;
}

std::string HelperActivator::workingDirectory() {
  const std::string home = platform::homeDirectory();
  struct stat st{};
  if (home.starts_with('/') && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(home.c_str(), X_OK) == 0)
    return home;
  return "/";
}

std::optional<std::string> HelperActivator::start() {
  if (target_.helperExecutable.empty()) return "this program does not run from an application bundle";
  auto path = platform::ipcSocketPath(target_.service, target_.bundleId);
  if (!path) return path.error();
  if (answering(*path)) {
    AppLog::write("a helper already answers on " + *path + "; leaving it running");
    return std::nullopt;
  }
  (void)platform::makeDirectories(std::filesystem::path(*path).parent_path().string());
  auto listener = platform::IpcListener::bindPath(*path, true);
  if (!listener) return listener.error();
  state_->listener = std::move(*listener);
  state_->helper = target_.helperExecutable;
  const auto unrunnable = HelperUnits::unrunnableCharacter(state_->helper);
  AppLog::write((unrunnable ? "systemd cannot start a helper whose path holds " + *unrunnable
                            : std::string("no user service manager answers")) +
                "; this shell starts the helper on " + *path);
  std::thread([state = state_] {
    const int fd = state->listener->listeningDescriptor();
    for (;;) {
      struct pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A helper that ends at once is not started again at once.
      static thread_local double lastStart = 0;
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      if (now - lastStart < 2.0) std::this_thread::sleep_for(std::chrono::duration<double>(2.0 - (now - lastStart)));
      lastStart = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      platform::SpawnRequest request;
      request.executable = "/bin/sh";
      request.arguments = commandLine(state->helper);
      request.environment = environment();
      request.workingDirectory = workingDirectory();
      request.actions = {platform::SpawnAction::duplicate(fd, 3)};
      auto child = platform::spawnProcess(request);
      if (!child) {
        AppLog::write("cannot start the helper " + state->helper + ": " + platform::errnoText(child.error()));
        ::sleep(1);
        continue;
      }
      state->child = *child;
      AppLog::write("started the helper (pid " + std::to_string(*child) + ") for a connection on its socket");
      int status = 0;
      while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
      }
      AppLog::write("the helper (pid " + std::to_string(*child) + ") ended; the next connection starts it again");
    }
  }).detach();
  return std::nullopt;
}

}  // namespace shell
