// A small client for the end-to-end tests. It reaches the helper the way the
// app does: it pins the helper program of its own bundle, connects to the
// helper's socket, sends one request and prints the reply on standard output.
//
//   yorv-test-client [--socket PATH] [--helper PATH] [--raw TEXT] [--version N]
//                    [--client NAME] [--value TEXT] [--watch PID] OP
//
// --raw-file and --value-file take the request or the value from a file (for
// bytes an argument cannot carry). --hold N first opens N more connections
// and keeps them idle, printing "held <n>" with the number the helper took.
//
// Writers other than the admitted process, on a connection it opened:
//   --foreign-child PROGRAM   PROGRAM (run as "PROGRAM --write-fd N")
//                             inherits the connection and writes a ping on it;
//   --pass-to-uid UID         a forked child running as UID receives the
//                             connection over SCM_RIGHTS and writes a ping.
// Each prints "child: answered|closed|silent", then this process asks for a
// ping itself and prints "self: answered|closed|silent"; exit status 0.
//
// --wait SECONDS is how long a reply may take (30 by default); a frame near
// the size limit through a sanitized helper on a busy machine takes longer.
//
// With --then-confirm CAP, a reply that carries an estimate and its token is
// followed on the same connection by "embed.confirm" for that estimate with
// CAP as the monthly limit ("none" for no limit); its reply is printed on the
// next line.
//
// With --watch, once the reply is printed it waits until process PID has
// ended (or become a zombie) and prints "ended after <seconds>", counted from
// just before the request was sent: the one moment this client knows to
// precede whatever the helper did on receiving it.
//
// Exit status: 0 a reply was printed; 2 the helper could not be reached;
// 3 the helper is not the pinned program; 4 the helper closed the connection
// (a refused peer); 5 no reply in time; 6 any other failure; 64 bad usage.
#include "Bundle.hpp"
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvPeer.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <chrono>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <memory>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: yorv-test-client [--socket PATH] [--helper PATH] [--raw TEXT] [--version N] "
                       "[--client NAME] [--value TEXT] OP\n");
  return 64;
}

int exitFor(platform::IpcFailure::Kind kind) {
  switch (kind) {
    case platform::IpcFailure::Kind::unreachable: return 2;
    case platform::IpcFailure::Kind::untrusted: return 3;
    case platform::IpcFailure::Kind::refused: return 4;
    case platform::IpcFailure::Kind::closed: return 4;
    case platform::IpcFailure::Kind::timedOut: return 5;
    case platform::IpcFailure::Kind::tooLarge: return 6;
  }
  return 6;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeAllTo(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

// Reads one frame within five seconds: "answered", "closed" or "silent".
std::string awaitFrame(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (got.size() >= 4) {
      auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(got[i])); };
      if (got.size() >= 4 + ((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3))) return "answered";
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "silent";
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "closed";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string pingFrame = frame(R"({"v":7,"op":"ping"})");

// A connection opened by hand, past the helper's greeting.
int greetedConnection(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  char greeting[4];
  std::size_t got = 0;
  while (got < 4) {
    ssize_t n = ::recv(fd, greeting + got, 4 - got, 0);
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return fd;
}

int foreignWriter(const std::string& socket, const std::optional<std::string>& program, std::optional<long> uid) {
  int fd = greetedConnection(socket);
  if (fd < 0) {
    std::fprintf(stderr, "no connection\n");
    return 2;
  }
  int pair[2] = {-1, -1};
  if (uid && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 6;
  pid_t child = ::fork();
  if (child < 0) return 6;
  if (child == 0) {
    if (program) {
      ::fcntl(fd, F_SETFD, 0);  // inherited across exec
      std::string n = std::to_string(fd);
      ::execl(program->c_str(), program->c_str(), "--write-fd", n.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fd);
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(*uid)) != 0 || ::setuid(static_cast<uid_t>(*uid)) != 0)
      ::_exit(120);
    char byte;
    struct iovec iov{&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(pair[1], &msg, 0) != 1) ::_exit(121);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) ::_exit(122);
    int received;
    std::memcpy(&received, CMSG_DATA(c), sizeof received);
    if (!writeAllTo(received, pingFrame)) ::_exit(123);
    std::string outcome = awaitFrame(received);
    std::printf("child: %s\n", outcome.c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  if (uid) {
    char byte = 'x';
    struct iovec iov{&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(pair[0], &msg, MSG_NOSIGNAL) != 1) return 6;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 4 && WEXITSTATUS(status) != 5)) {
    std::fprintf(stderr, "the child failed (status %d)\n", status);
    return 6;
  }
  std::fflush(stdout);
  std::string self = writeAllTo(fd, pingFrame) ? awaitFrame(fd) : "closed";
  std::printf("self: %s\n", self.c_str());
  return 0;
}

// The foreign side of --foreign-child: a ping on an inherited connection.
int writeOnInherited(int fd) {
  if (!writeAllTo(fd, pingFrame)) {
    std::printf("child: closed\n");
    return 4;
  }
  std::string outcome = awaitFrame(fd);
  std::printf("child: %s\n", outcome.c_str());
  return outcome == "answered" ? 0 : outcome == "closed" ? 4 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> socket, helper, raw, client, value, op;
  std::optional<std::string> rawFile, valueFile, foreignChild, thenConfirm;
  std::optional<long> version, watch, hold, passToUid, writeFd;
  double replySeconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--socket") socket = next();
    else if (a == "--helper") helper = next();
    else if (a == "--raw") raw = next();
    else if (a == "--client") client = next();
    else if (a == "--value") value = next();
    else if (a == "--raw-file") rawFile = next();
    else if (a == "--value-file") valueFile = next();
    else if (a == "--foreign-child") foreignChild = next();
    else if (a == "--then-confirm") thenConfirm = next();
    else if (a == "--hold" || a == "--pass-to-uid" || a == "--write-fd") {
      auto v = next();
      if (!v) return usage();
      (a == "--hold" ? hold : a == "--write-fd" ? writeFd : passToUid) = std::strtol(v->c_str(), nullptr, 10);
    }
    else if (a == "--wait") {
      auto v = next();
      if (!v) return usage();
      replySeconds = std::strtod(v->c_str(), nullptr);
      if (!(replySeconds > 0)) return usage();
    } else if (a == "--version") {
      auto v = next();
      if (!v) return usage();
      version = std::strtol(v->c_str(), nullptr, 10);
    } else if (a == "--watch") {
      auto v = next();
      if (!v) return usage();
      watch = std::strtol(v->c_str(), nullptr, 10);
    } else if (!a.starts_with("--") && !op) op = a;
    else return usage();
  }

  if (writeFd) return writeOnInherited(static_cast<int>(*writeFd));
  if (rawFile) {
    raw = readFile(*rawFile);
    if (!raw) return usage();
  }
  if (valueFile) {
    value = readFile(*valueFile);
    if (!value) return usage();
  }

  // Like the app: the helper is the one inside this program's own bundle.
  auto bundle = platform::mainBundle();
  if (!helper) {
    if (!bundle) {
      std::fprintf(stderr, "not inside a bundle: give --helper\n");
      return 64;
    }
    helper = bundle->macOS() + "/vesk-yorv-helper";
  }
  if (!socket) {
    auto path = platform::ipcSocketPath(yorv::YorvNames::helperLabel(), yorv::YorvNames::bundleID());
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().c_str());
      return 2;
    }
    socket = *path;
  }

  if (foreignChild || passToUid) return foreignWriter(*socket, foreignChild, passToUid);

  std::string request;
  if (raw) {
    request = *raw;
  } else {
    if (!op) return usage();
    auto parsed = yorv::fromRaw<yorv::YorvOp>(*op);
    if (!parsed) {
      std::fprintf(stderr, "unknown operation %s\n", op->c_str());
      return 64;
    }
    yorv::YorvRequest r(*parsed);
    r.client = client;
    r.value = value;
    if (version) r.v = *version;
    request = yorv::YorvCoder::encode(r);
  }

  auto pin = yorv::YorvPeer::make(*helper);
  if (!pin) {
    std::fprintf(stderr, "cannot pin the helper: %s\n", pin.error().c_str());
    return 3;
  }
  std::vector<std::unique_ptr<platform::IpcClient>> held;
  for (long i = 0; hold && i < *hold; ++i)
    if (auto extra = platform::IpcClient::connect(*socket, pin->requirement, 10)) held.push_back(std::move(*extra));
  if (hold) {
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
  }
  auto connection = platform::IpcClient::connect(*socket, pin->requirement, 10);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().message.c_str());
    return exitFor(connection.error().kind);
  }
  const auto sent = std::chrono::steady_clock::now();
  auto reply = (*connection)->call(request, replySeconds);
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().message.c_str());
    return exitFor(reply.error().kind);
  }
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (thenConfirm) {
    auto answered = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
    if (!answered || !answered->embed || !answered->embed->estimate || !answered->embed->estimateToken) {
      std::fprintf(stderr, "the reply holds no estimate to confirm\n");
      return 6;
    }
    yorv::YorvRequest confirm(yorv::YorvOp::embedConfirm);
    confirm.embedEstimate = answered->embed->estimate->raw;
    confirm.embedToken = answered->embed->estimateToken;
    if (*thenConfirm != "none") confirm.embedMonthlyCapUSD = std::strtoll(thenConfirm->c_str(), nullptr, 10);
    auto second = (*connection)->call(yorv::YorvCoder::encode(confirm), replySeconds);
    if (!second) {
      std::fprintf(stderr, "%s\n", second.error().message.c_str());
      return exitFor(second.error().kind);
    }
    std::fwrite(second->data(), 1, second->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (watch) {
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(*watch) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      bool ended = text.empty() || (close != std::string::npos && close + 2 < text.size() &&
                                    (text[close + 2] == 'Z' || text[close + 2] == 'X'));
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      if (ended) {
        std::printf("ended after %.3f\n", elapsed);
        break;
      }
      if (elapsed > 30) {
        std::printf("still running after %.3f\n", elapsed);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return 0;
}
