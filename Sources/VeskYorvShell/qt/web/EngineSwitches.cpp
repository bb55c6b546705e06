#include "qt/web/EngineSwitches.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace shell::qt {

namespace {

constexpr const char* flagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

std::vector<std::string>& switches() {
  static std::vector<std::string> list;
  return list;
}

// A loopback TCP port held for the life of the process and never listened
// on: a connection to it is refused at once, and no other user can bind it
// while it is held (no address reuse is allowed on it). 0 when none.
int refusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  // The descriptor stays open until the process ends.
  return ntohs(address.sin_port);
}

// The variable's switches, split as the engine splits them: on blanks,
// with double quotes holding blanks together.
std::vector<std::string> splitFlags(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, any = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (any) out.push_back(std::exchange(current, {}));
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) out.push_back(current);
  return out;
}

}  // namespace

void EngineSwitches::apply(int& argc, char**& argv) {
  static std::vector<std::string> storage;
  static std::vector<char*> pointers;
  if (!pointers.empty()) return;
  for (int i = 0; i < argc; ++i) storage.emplace_back(argv[i]);
  // The engine takes the arguments after this one as its own.
  storage.emplace_back("--webEngineArgs");
  if (const char* flags = std::getenv(flagsVariable)) {
    for (auto& flag : splitFlags(flags)) storage.push_back(std::move(flag));
    ::unsetenv(flagsVariable);
  }
  switches() = {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--proxy-bypass-list=<-loopback>"};
  if (const int port = refusingPort(); port > 0) switches().push_back("--proxy-server=https=127.0.0.1:" + std::to_string(port));
  for (const auto& s : switches()) storage.push_back(s);
  for (auto& s : storage) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  argc = static_cast<int>(storage.size());
  argv = pointers.data();
}

const std::vector<std::string>& EngineSwitches::added() { return switches(); }

}  // namespace shell::qt
