// A small client for the end-to-end tests. It reaches the helper the way the
// app does: it pins the helper program of its own bundle, connects to the
// helper's socket, sends one request and prints the reply on standard output.
//
//   yorv-test-client [--socket PATH] [--helper PATH] [--raw TEXT] [--version N]
//                    [--client NAME] [--value TEXT] [--watch PID] OP
//
// With --watch, once the reply is printed it waits until process PID has
// ended (or become a zombie) and prints "ended after <seconds>".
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

#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> socket, helper, raw, client, value, op;
  std::optional<long> version, watch;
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
    else if (a == "--version") {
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
  auto connection = platform::IpcClient::connect(*socket, pin->requirement, 10);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().message.c_str());
    return exitFor(connection.error().kind);
  }
  auto reply = (*connection)->call(request, 30);
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().message.c_str());
    return exitFor(reply.error().kind);
  }
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (watch) {
    const auto replied = std::chrono::steady_clock::now();
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(*watch) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      bool ended = text.empty() || (close != std::string::npos && close + 2 < text.size() &&
                                    (text[close + 2] == 'Z' || text[close + 2] == 'X'));
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - replied).count();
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
