/*
 * Checks the path of a request from an accepted connection to its reply. SocketDelegate asks a
 * callback who the peer is and, if it gets an answer, creates an endpoint that remembers the
 * caller and passes each message to the shared Handler, which in turn uses a Runtime. The first
 * tests call these objects directly with made-up audit tokens. The last one puts a real listener
 * and client around them and makes allocations fail on the serving side.
 */
#include "app/Endpoint.hpp"
#include "runtime/Runtime.hpp"

#include "FailingAllocations.hpp"
#include "IpcTransport.hpp"
#include "TestScratch.hpp"
#include "YorvCoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace helper;

namespace {

// Answers with empty values and successes, so a reply in these tests reflects the handler and
// endpoint and not the state of a runtime.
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
    // Runs the setter and passes its result on, unlike the other methods, which ignore their
    // arguments.
    return set();
  }
};

struct EndpointTest : ::testing::Test {
  NoRuntime runtime;
  std::vector<std::string> logged;
  // Has to stay below runtime and logged: it holds a pointer to one and its log callback writes to
  // the other, so both must be built before it and destroyed after it.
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
  // A null endpoint is how the delegate tells the listener to turn the connection down.
  EXPECT_EQ(delegate.admission()(platform::AuditToken{42, 0, 0, 1}), nullptr);
  EXPECT_EQ(asked, 1);
}

TEST_F(EndpointTest, EachConnectionGetsItsOwnIdentifierAndCaller) {
  SocketDelegate delegate([](const platform::AuditToken& t) -> std::optional<PeerCaller> {
    return t.pid == 1 ? PeerCaller::shell : PeerCaller::launcher;
  }, handler);
  // The first two tokens are identical, so their identifiers can differ only if one is made for
  // each connection and not derived from the peer.
  auto a = delegate.shouldAcceptNewConnection(platform::AuditToken{1, 0, 0, 1});
  auto b = delegate.shouldAcceptNewConnection(platform::AuditToken{1, 0, 0, 1});
  auto c = delegate.shouldAcceptNewConnection(platform::AuditToken{2, 0, 0, 1});
  ASSERT_TRUE(a && b && c);
  auto* ea = dynamic_cast<SocketEndpoint*>(a.get());
  auto* eb = dynamic_cast<SocketEndpoint*>(b.get());
  auto* ec = dynamic_cast<SocketEndpoint*>(c.get());
  ASSERT_TRUE(ea && eb && ec);
  // 22 characters of a 64-letter alphabet carry 132 bits, the shortest length that fits 16 bytes.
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
  // The refusal is the one line logged; neither the answered ping nor the unparseable message
  // leaves a trace.
  EXPECT_EQ(logged, std::vector<std::string>{"refused ping from the MCP launcher over socket"});
}

// A runtime whose status begins a run of failed allocations on the thread
// that asks, when told to: the answer is then made with no memory.
struct FailingStatus : NoRuntime {
  // Atomic because the test thread sets it while the connection thread reads it.
  std::atomic<int> runAtNextStatus{0};
  yorv::YorvStatus status(std::string_view transport) override {
    // exchange takes the number and resets it in one step, so one setting starts one run and later
    // status requests do not start another.
    if (const int run = runAtNextStatus.exchange(0); run > 0) testsupport::failAllocationsHere(run);
    yorv::YorvStatus s;
    // Too long for a string's inline buffer, so the assignment has to allocate and can meet the
    // failure.
    s.appHome = "an app home long enough to be held on the heap";
    s.transport = std::string(transport);
    return s;
  }
};

// Memory that runs out on the helper's connection thread, while a request is
// read or while its answer is made, costs the requests it falls on: each is
// answered with the fixed out-of-memory reply on the same connection, never
// called unparseable nor left unanswered; the listener and the connection go
// on, and once the run is spent the next five requests are answered whole.
TEST(EndpointOverTheSocket, ARunOfFailedAllocationsCostsOnlyTheRequestsItFallsOn) {
  enum class Where { reading, answering };
  // Encoded once, before any failure is armed, so building the request cannot use up part of a
  // run.
  const std::string status = yorv::YorvCoder::encode(yorv::YorvRequest(yorv::YorvOp::status));
  for (const Where where : {Where::reading, Where::answering}) {
    for (const int run : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(where == Where::reading ? "while a request is read" : "while its answer is made") +
                   ", a run of " + std::to_string(run));
      FailingStatus runtime;
      // The log callback is also called from the helper's threads, so the lines need a lock.
      std::mutex lines;
      std::vector<std::string> logged;
      const auto log = [&](const std::string& line) {
        std::lock_guard lock(lines);
        logged.push_back(line);
      };
      Handler handler{Handler::Dependencies{&runtime, log, {}, {}}};
      SocketDelegate delegate([](const platform::AuditToken&) { return std::optional(PeerCaller::shell); }, handler);
      testsupport::ScratchDir scratch;
      const std::string path = scratch / "ipc";
      auto listener = platform::IpcListener::bindPath(path, false);
      ASSERT_TRUE(listener) << listener.error();
      (*listener)->start(delegate.admission(), log);
      auto client = platform::IpcClient::connect(
          path, [](const platform::AuditToken&) -> std::expected<void, std::string> { return {}; }, 30);
      ASSERT_TRUE(client) << client.error().message;

      // One way arms the failures when the next message is received, the other when the runtime is
      // asked for its status, so the run begins before or after the request has been parsed.
      if (where == Where::reading)
        testsupport::failAllocationsAfterNextReceive(run);
      else
        runtime.runAtNextStatus = run;
      // Each request the run falls on costs at least one of its failures.
      int spent = 0, outOfMemory = 0;
      // The first request is sent unconditionally because the run may not have started yet. After
      // that the loop goes on while failures are left, with at most run + 1 requests, so a run
      // that never shrinks ends in the check below and not in an endless loop.
      while ((spent == 0 || testsupport::allocationFailuresLeft() > 0) && spent <= run) {
        auto reply = (*client)->call(status, 30);
        ASSERT_TRUE(reply) << "request " << spent << " was not answered: " << reply.error().message;
        auto decoded = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
        ASSERT_TRUE(decoded) << *reply;
        // A request may still succeed during the run, but one that fails must give exactly the
        // fixed reply.
        if (!decoded->ok) {
          EXPECT_EQ(*reply, Handler::kOutOfMemoryReply);
          ++outOfMemory;
        }
        ++spent;
      }
      EXPECT_EQ(testsupport::allocationFailuresLeft(), 0) << "the run outlasted " << spent << " requests";
      // Clears what may be left over, since the check above does not stop the test and the next
      // requests must run with normal memory.
      testsupport::endAllocationFailures();
      // Without this the test would also pass if the failures never reached a request.
      EXPECT_GE(outOfMemory, 1) << "the run fell on no request";

      for (int i = 0; i < 5; ++i) {
        auto reply = (*client)->call(status, 30);
        ASSERT_TRUE(reply) << reply.error().message;
        auto decoded = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
        ASSERT_TRUE(decoded && decoded->ok && decoded->status) << *reply;
        EXPECT_EQ(decoded->status->appHome, "an app home long enough to be held on the heap");
      }
      // A count of one after the failures shows that the connection was neither lost nor joined by
      // a second one.
      EXPECT_EQ((*listener)->connectionCount(), 1u) << "the connection was not kept";
      client->reset();
      (*listener)->stop();
      // Taken after the listener has stopped, because a line logged during the stop needs the same
      // lock.
      std::lock_guard lock(lines);
      for (const auto& line : logged) EXPECT_EQ(line.find("unparseable"), std::string::npos) << line;
    }
  }
}

}  // namespace
