#include "app/Endpoint.hpp"
#include "runtime/Runtime.hpp"

#include <gtest/gtest.h>

using namespace helper;

namespace {

struct NoRuntime : Runtime {
  yorv::YorvStatus status(std::string_view) override { return {}; }
  std::optional<std::string> currentSessionToken() override { return std::nullopt; }
  std::optional<Page> currentPage() override { return std::nullopt; }
  std::expected<void, std::string> start() override { return {}; }
  void stop() override {}
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>&) override { return {}; }
  void releaseOperationHold() override {}
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>&) override { return {}; }
  std::string helperBuild() override { return "1"; }
  bool webHoldsConfig() override { return false; }
  std::expected<void, std::string> republishRegistry(const std::string&) override { return {}; }
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion,
                                                                    const RegionSetter& set) override {
    return set();
  }
};

struct EndpointTest : ::testing::Test {
  NoRuntime runtime;
  std::vector<std::string> logged;
  Handler handler{Handler::Dependencies{&runtime, [this](const std::string& l) { logged.push_back(l); }, {}, {}}};
  int asked = 0;
};

TEST_F(EndpointTest, ARefusedPeerGetsNoEndpoint) {
  SocketDelegate delegate(
      [this](const platform::AuditToken&) -> std::optional<PeerCaller> {
        ++asked;
        return std::nullopt;
      },
      handler);
  EXPECT_EQ(delegate.admission()(platform::AuditToken{42, 0, 0, 1}), nullptr);
  EXPECT_EQ(asked, 1);
}

TEST_F(EndpointTest, EachConnectionGetsItsOwnIdentifierAndCaller) {
  SocketDelegate delegate([](const platform::AuditToken& t) -> std::optional<PeerCaller> {
    return t.pid == 1 ? PeerCaller::shell : PeerCaller::launcher;
  }, handler);
  auto a = delegate.shouldAcceptNewConnection(platform::AuditToken{1, 0, 0, 1});
  auto b = delegate.shouldAcceptNewConnection(platform::AuditToken{1, 0, 0, 1});
  auto c = delegate.shouldAcceptNewConnection(platform::AuditToken{2, 0, 0, 1});
  ASSERT_TRUE(a && b && c);
  auto* ea = dynamic_cast<SocketEndpoint*>(a.get());
  auto* eb = dynamic_cast<SocketEndpoint*>(b.get());
  auto* ec = dynamic_cast<SocketEndpoint*>(c.get());
  ASSERT_TRUE(ea && eb && ec);
  EXPECT_EQ(ea->connectionID().size(), 22u);
  EXPECT_EQ(ea->connectionID().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(ea->connectionID(), eb->connectionID());
  EXPECT_EQ(ea->caller(), PeerCaller::shell);
  EXPECT_EQ(ec->caller(), PeerCaller::launcher);

  // Every message gets the frame's one reply, over "socket" and as a proven peer.
  EXPECT_EQ(a->handle(R"({"v":7,"op":"ping"})"), R"({"ok":true,"v":7})");
  EXPECT_EQ(a->handle("{"), R"({"error":"unparseable request","ok":false,"v":7})");
  EXPECT_EQ(c->handle(R"({"v":7,"op":"ping"})"),
            R"({"error":"ping is not open to the MCP launcher, which may ask only for mcp.connect","ok":false,"v":7})");
  EXPECT_EQ(logged, std::vector<std::string>{"refused ping from the MCP launcher over socket"});
}

}  // namespace
