#include "qt/web/EngineSwitches.hpp"

#include "web/EngineFlags.hpp"

#include "Files.hpp"

#include <QCoreApplication>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <utility>

namespace shell::qt {

namespace {

struct Applied {
  bool done = false;
  std::vector<std::string> ours;
  std::vector<std::string> leftOut;
  std::optional<std::string> noPort;
  int forwarding = -1;
};

Applied& applied() {
  static Applied state;
  return state;
}

// A TCP socket bound to a port of 127.0.0.1 the kernel hands out, held for
// the life of the process; listening when `listening`. No other user can
// bind that port while it is held (no address reuse is allowed on it). The
// error number when none could be had (other programs hold every port the
// kernel hands out, or no socket could be made).
std::expected<int, int> loopbackSocket(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, SOMAXCONN) != 0)) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<int, int> boundPort(const std::expected<int, int>& fd) {
  if (!fd) return std::unexpected(fd.error());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::unexpected(errno);
  return ntohs(address.sin_port);
}

}  // namespace

void EngineSwitches::apply(int& argc, char**& argv) {
  static std::vector<std::string> storage;
  static std::vector<char*> pointers;
  auto& state = applied();
  if (state.done) return;
  state.done = true;

  std::optional<std::string> flags;
  if (const char* set = std::getenv(EngineFlags::variable)) flags = set;
  EngineFlags::rememberAsStarted(flags);
  ::unsetenv(EngineFlags::variable);

  state.ours = {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--proxy-bypass-list=<-loopback>"};
  // The refusing proxy: a port held and never listened on, so a connection
  // to it is refused at once. The pages' proxy: a port listened on.
  const auto port = boundPort(loopbackSocket(false));
  const auto forwarding = loopbackSocket(true);
  const auto forwardingPort = boundPort(forwarding);
  if (port && forwardingPort) {
    state.forwarding = *forwarding;
    state.ours.push_back("--proxy-server=http=socks5://127.0.0.1:" + std::to_string(*forwardingPort) +
                         ";https=127.0.0.1:" + std::to_string(*port));
  } else if (!port) {
    state.noPort = "no loopback port could be held for the proxy that refuses peer connections: " +
                   platform::errnoText(port.error());
  } else {
    state.noPort = "no loopback port could be held for the proxy of the pages' connections: " +
                   platform::errnoText(forwardingPort.error());
  }

  auto made = EngineFlags::arguments(std::vector<std::string>(argv, argv + argc), flags, state.ours);
  state.leftOut = std::move(made.leftOut);
  storage = std::move(made.arguments);
  for (auto& s : storage) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  argc = static_cast<int>(storage.size());
  argv = pointers.data();
}

int EngineSwitches::forwardingSocket() { return applied().forwarding; }

const std::vector<std::string>& EngineSwitches::leftOut() { return applied().leftOut; }

std::optional<std::string> EngineSwitches::unguarded() {
  const auto& state = applied();
  if (!state.done) return "the engine's switches were never given";
  if (state.noPort) return state.noPort;
  // The engine takes its switches from the arguments the application object
  // kept: an option of Qt's own left without its value there would take the
  // marker as that value.
  std::vector<std::string> arguments;
  for (const auto& a : QCoreApplication::arguments()) arguments.push_back(a.toStdString());
  if (!EngineFlags::holds(EngineFlags::engineView(arguments), state.ours))
    return "the application's arguments do not hand the engine its switches as given";
  return std::nullopt;
}

}  // namespace shell::qt
