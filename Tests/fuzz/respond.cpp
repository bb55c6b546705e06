// One request through the real frame (decoding, rights, routing) with a
// runtime and families that only record: every input gets one reply, never
// larger than a message, and the reply is always a decodable envelope.
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "requests/Handler.hpp"
#include "runtime/Runtime.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

struct RecordingRuntime : helper::Runtime {
  int calls = 0;
  yorv::YorvStatus status(std::string_view transport) override {
    ++calls;
    yorv::YorvStatus s;
    s.transport = std::string(transport);
    return s;
  }
  std::optional<std::string> currentSessionToken() override { return ++calls % 2 ? std::optional<std::string>("t") : std::nullopt; }
  std::optional<Page> currentPage() override { return std::nullopt; }
  std::expected<void, std::string> start() override { return {}; }
  void stop() override { ++calls; }
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>&) override { return {}; }
  void releaseOperationHold() override {}
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& build) override {
    if (build && *build != "7") return std::unexpected("only build 7 may end the hold; this one is " + *build);
    return {};
  }
  std::string helperBuild() override { return "7"; }
  bool webHoldsConfig() override { return false; }
  std::expected<void, std::string> republishRegistry(const std::string&) override { return {}; }
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion,
                                                                    const RegionSetter& set) override {
    return set();
  }
};

// Echoes what the request carried, the way a refusal repeats a value.
struct RecordingFamily : helper::OperationFamily {
  helper::Outcome perform(yorv::YorvOp op, const helper::Call& call) override {
    if (call.request.client) return helper::Outcome::failed("client unknown: " + *call.request.client);
    yorv::YorvResponse r{true};
    r.digest = std::string(yorv::rawValue(op)) + call.request.value.value_or("");
    return helper::Outcome::success(std::move(r));
  }
};

helper::Handler& handler() {
  static RecordingRuntime runtime;
  static RecordingFamily family;
  static helper::Handler h([] {
    helper::Handler::Dependencies d;
    d.runtime = &runtime;
    d.keychain = d.provider = d.library = d.sources = d.mcp = d.embed = d.backup = &family;
    return d;
  }());
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the caller and whether it was verified.
  const auto caller = static_cast<helper::PeerCaller>(data[0] % 4);
  const bool verified = data[0] & 0x80;
  const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string reply = handler().respond(request, "socket", verified, caller, std::nullopt);
  if (reply.size() > platform::kIpcMaxFrame) std::abort();
  if (!yorv::YorvCoder::decode<yorv::YorvResponse>(reply)) std::abort();
  return 0;
}
