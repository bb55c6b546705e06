#include "registration/HelperActivator.hpp"
#include "registration/HelperUnits.hpp"

#include "log/AppLog.hpp"

#include "ChildWatch.hpp"
#include "Crypto.hpp"
#include "Files.hpp"
#include "IpcTransport.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "YorvPeer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  std::atomic<bool> toldGone{false};
  // The helper that answered at this shell's start, followed until it ends.
  std::mutex lock;
  std::condition_variable changed;
  bool followedEnded = false;  // under lock
  bool stopping = false;       // under lock: the activator is gone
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

// Why the helper's program cannot be started from where it was, or nothing:
// checked at each start, since the app may have been removed meanwhile.
std::optional<std::string> missingProgram(const std::string& helper) {
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0)
    return helper + " is gone (" + platform::errnoText(errno) + "): the app was removed or moved";
  if (!S_ISREG(st.st_mode) || ::access(helper.c_str(), X_OK) != 0) return helper + " is no program this user may run";
  return std::nullopt;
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
// started keeps serving after this object is gone. A helper followed is let
// go of: with the activator gone, no one is left to start the next one for.
HelperActivator::~HelperActivator() {
  std::lock_guard g(state_->lock);
  state_->stopping = true;
  state_->changed.notify_all();
}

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
    follow(*path);
    return std::nullopt;
  }
  const auto unrunnable = HelperUnits::unrunnableCharacter(target_.helperExecutable);
  return takeSocket(state_, target_.helperExecutable, *path,
                    (unrunnable ? "systemd cannot start a helper whose path holds " + *unrunnable
                                : std::string("no user service manager answers")) +
                        "; this shell starts the helper on " + *path);
}

void HelperActivator::follow(const std::string& path) {
  // A helper that answers now may be the last shell's, told to stop a
  // moment ago: it is held (by a process descriptor, proved the program
  // pinned) until it ends, and then this shell takes the socket and starts
  // the helper as at its own start, once. Until then the socket is its.
  std::thread([state = state_, helper = target_.helperExecutable, path] {
    platform::nameThisThread("helper-follow");
    const auto pin = yorv::YorvPeer::make(helper);
    if (!pin) {
      AppLog::write("cannot follow the helper that answers on " + path + ": " + pin.error());
      return;
    }
    auto wait = [&state](std::chrono::milliseconds most) {
      std::unique_lock g(state->lock);
      state->changed.wait_for(g, most, [&] { return state->stopping || state->followedEnded; });
      return !state->stopping;
    };
    pid_t followed = 0;
    for (;;) {
      if (!answering(path)) break;
      auto server = platform::IpcClient::connect(path, pin->requirement, 10);
      if (!server) {
        if (server.error().kind == platform::IpcFailure::Kind::untrusted) {
          AppLog::write("the program on " + path + " is not this app's helper; leaving it alone: " +
                        server.error().message);
          return;
        }
        // Paused, or no longer greeting while it stops: asked again shortly.
        if (!wait(std::chrono::seconds(1))) return;
        continue;
      }
      const platform::ProcessKey key{(*server)->server().pid, (*server)->server().startTime};
      server->reset();
      followed = key.pid;
      {
        std::lock_guard g(state->lock);
        state->followedEnded = false;
      }
      platform::ChildWatch watch([state](platform::ProcessKey) {
        std::lock_guard g(state->lock);
        state->followedEnded = true;
        state->changed.notify_all();
      });
      if (!watch.watch({key})) {
        // No thread to be told by: looked at instead.
        if (!wait(std::chrono::seconds(1))) return;
        continue;
      }
      {
        std::unique_lock g(state->lock);
        state->changed.wait(g, [&] { return state->stopping || state->followedEnded; });
        if (state->stopping) return;
      }
    }
    {
      std::lock_guard g(state->lock);
      if (state->stopping) return;
    }
    const std::string why = (followed > 0 ? "the helper (pid " + std::to_string(followed) + ") that answered"
                                          : std::string("the helper that answered")) +
                            " when this shell started has gone; this shell starts the helper on " + path;
    if (auto error = takeSocket(state, helper, path, why)) AppLog::write("cannot start the helper: " + *error);
  }).detach();
}

std::optional<std::string> HelperActivator::takeSocket(const std::shared_ptr<State>& state, const std::string& helper,
                                                       const std::string& path, const std::string& line) {
  (void)platform::makeDirectories(std::filesystem::path(path).parent_path().string());
  auto listener = platform::IpcListener::bindPath(path, true);
  if (!listener) return listener.error();
  state->listener = std::move(*listener);
  state->helper = helper;
  AppLog::write(line);
  std::thread([state] {
    platform::nameThisThread("helper-socket");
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
      // A helper whose program is gone (the app was removed, or is being
      // removed) is never started: the connection is taken and closed, so its
      // client hears at once that no helper answers.
      if (auto gone = missingProgram(state->helper)) {
        if (!state->toldGone.exchange(true)) AppLog::write("not starting the helper: " + *gone);
        if (const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
        continue;
      }
      state->toldGone = false;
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
