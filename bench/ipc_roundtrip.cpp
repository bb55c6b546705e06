// Round-trip time of a small request over the helper socket transport,
// measured against a bare Unix-socket echo in the same run.
//
//   yorv-bench-ipc [samples]      (default 20000 per transport)
//
// Both servers run on threads of this process and answer the same request
// bytes; the helper transport does everything it does in the helper: framing,
// the peer check before every message, the session call, the reply frame.
#include "BenchSupport.hpp"
#include "IpcTransport.hpp"

#include "Bundle.hpp"
#include "Crypto.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using bench::microseconds;
using bench::readAll;
using bench::stats;
using bench::writeAll;

const std::string kRequest =
    R"({"v":7,"op":"status","id":"6F1C2A0E-9B7D-4C55-8E21-3D4A5B6C7D8E","args":{"verbose":false}})";

class Echo final : public platform::IpcSession {
 public:
  std::string handle(std::string request) override { return request; }
};


}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  char tmpl[] = "/tmp/yorv-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string echoPath = dir + "/echo.sock";
  const std::string helperPath = dir + "/bench.helper";

  // The bare echo: one connection, bytes back as they come.
  auto echo = std::make_unique<bench::Echo>(echoPath);
  const int efd = echo->client;
  if (efd < 0) return 1;

  // The helper transport, admitting and pinning this very program.
  auto digest = platform::sha256File(platform::selfExecutablePath());
  if (!digest) return 1;
  const std::string requirement = "cdhash H\"" + platform::hexLower(digest->data(), 20) + "\"";
  auto listener = platform::IpcListener::bindPath(helperPath, false);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  (*listener)->start([&](const platform::AuditToken& peer) -> std::unique_ptr<platform::IpcSession> {
    if (!platform::verdict(peer, requirement)) return nullptr;
    return std::make_unique<Echo>();
  });
  auto client = platform::IpcClient::connect(helperPath, requirement, 5);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }

  std::string back(kRequest.size(), '\0');
  auto echoOnce = [&] {
    auto t0 = Clock::now();
    if (!writeAll(efd, kRequest.data(), kRequest.size()) || !readAll(efd, back.data(), back.size())) std::exit(1);
    return microseconds(Clock::now() - t0);
  };
  auto helperOnce = [&] {
    auto t0 = Clock::now();
    auto r = (*client)->call(kRequest, 5);
    if (!r || r->size() != kRequest.size()) std::exit(1);
    return microseconds(Clock::now() - t0);
  };

  for (int i = 0; i < 2000; ++i) {
    echoOnce();
    helperOnce();
  }
  // Alternate blocks so both see the same machine conditions.
  std::vector<double> echoUs, helperUs;
  const int block = 500;
  while (static_cast<int>(echoUs.size()) < samples) {
    for (int i = 0; i < block; ++i) echoUs.push_back(echoOnce());
    for (int i = 0; i < block; ++i) helperUs.push_back(helperOnce());
  }

  echo.reset();
  client->reset();
  (*listener)->stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  auto e = stats(echoUs), h = stats(helperUs);
  std::printf("round trip of a %zu-byte request, %zu samples each (microseconds)\n", kRequest.size(), echoUs.size());
  std::printf("%-16s %8s %8s %8s %8s %8s\n", "", "p50", "p90", "p99", "max", "mean");
  std::printf("%-16s %8.1f %8.1f %8.1f %8.1f %8.1f\n", "bare echo", e.p50, e.p90, e.p99, e.max, e.mean);
  std::printf("%-16s %8.1f %8.1f %8.1f %8.1f %8.1f\n", "helper socket", h.p50, h.p90, h.p99, h.max, h.mean);
  std::printf("ratio helper/echo: p50 %.2f, p99 %.2f\n", h.p50 / e.p50, h.p99 / e.p99);
  return 0;
}
