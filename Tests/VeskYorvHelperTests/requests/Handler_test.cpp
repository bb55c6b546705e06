#include "YorvCoder.hpp"
#include "requests/Handler.hpp"
#include "requests/Rights.hpp"
#include "runtime/Runtime.hpp"
#include "IpcTransport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

using namespace helper;
using yorv::YorvOp;
using yorv::YorvResponse;

namespace {

// A runtime that records what it was asked and answers as told.
struct FakeRuntime : Runtime {
  // One ordered list for runtime calls and for the fixture's followMove and exitSoon callbacks, so
  // a single comparison proves their relative order. The short overrides further down, such as
  // helperBuild(), add nothing to it.
  std::vector<std::string> calls;
  std::optional<std::string> token;
  std::optional<Page> page;
  // A default-constructed std::expected<void, ...> holds success, so these three results succeed
  // until a test assigns std::unexpected. The assigned failure then stays for later requests of
  // the same test.
  std::expected<void, std::string> startResult;
  std::expected<void, std::string> prepareResult;
  std::expected<void, std::string> releaseResult;
  std::optional<yorv::YorvHoldRequest> lastHold;
  // Starts as a text no test sends, so a release that passes on no build (nullopt) can be told
  // from a release that never reached the runtime.
  std::optional<std::string> lastShellBuild = std::string("unset");
  yorv::YorvPhase phase = yorv::YorvPhase::idle;

  // Reads phase at the moment of the call and puts the transport into the recorded entry, for
  // example "status:socket".
  yorv::YorvStatus status(std::string_view transport) override {
    calls.push_back("status:" + std::string(transport));
    yorv::YorvStatus s;
    s.helperPID = 1;
    s.helperBuild = "7";
    s.appHome = "/h";
    s.transport = std::string(transport);
    s.phase = phase;
    s.libraryRoot = "/h";
    return s;
  }
  std::optional<std::string> currentSessionToken() override {
    calls.push_back("token");
    return token;
  }
  std::optional<Page> currentPage() override {
    calls.push_back("page");
    return page;
  }
  std::expected<void, std::string> start() override {
    calls.push_back("start");
    return startResult;
  }
  // Moves phase to stopped, so a status taken after the stop shows it and one taken before would
  // not.
  void stop() override {
    calls.push_back("stop");
    phase = yorv::YorvPhase::stopped;
  }
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold) override {
    calls.push_back("prepareUpdate");
    lastHold = hold;
    return prepareResult;
  }
  void releaseOperationHold() override { calls.push_back("releaseOperationHold"); }
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& shellBuild) override {
    calls.push_back("releaseUpdateHold");
    lastShellBuild = shellBuild;
    return releaseResult;
  }
  std::string helperBuild() override { return "7"; }
  bool webHoldsConfig() override { return false; }
  std::expected<void, std::string> republishRegistry(const std::string&) override { return {}; }
  // Runs the setter at once and returns its result, so the region change itself is the whole
  // effect here.
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion,
                                                                    const RegionSetter& set) override {
    return set();
  }
};

struct RecordingFamily : OperationFamily {
  // Returned as the digest of a successful reply, which lets a test read from the reply which
  // family answered.
  std::string name;
  std::vector<std::pair<YorvOp, std::optional<std::string>>> seen;
  std::optional<std::string> failWith;
  explicit RecordingFamily(std::string n) : name(std::move(n)) {}
  // Notes the operation and the connection before choosing the outcome, so a call that is told to
  // fail is still counted.
  Outcome perform(YorvOp op, const Call& call) override {
    seen.emplace_back(op, call.connection);
    if (failWith) {
      // A failure that also carries a result field, needed to check that the handler does not drop
      // fields set beside an error.
      Outcome o = Outcome::failed(*failWith);
      o.fields.digest = "kept-beside-the-failure";
      return o;
    }
    YorvResponse r{true};
    r.digest = name;
    return Outcome::success(std::move(r));
  }
};

struct HandlerTest : ::testing::Test {
  FakeRuntime runtime;
  std::vector<std::string> logged;
  std::vector<std::string> events;
  RecordingFamily keychain{"keychain"}, provider{"provider"}, library{"library"}, sources{"sources"}, mcp{"mcp"},
      embed{"embed"}, backup{"backup"};

  // The handler keeps pointers into this fixture and callbacks that capture it, so it must not
  // outlive the test. With false, the family pointers are left as Dependencies initializes them,
  // and family operations are answered as not available.
  Handler make(bool withFamilies) {
    Handler::Dependencies d;
    d.runtime = &runtime;
    d.log = [this](const std::string& l) { logged.push_back(l); };
    d.followMove = [this] {
      events.push_back("followMove");
      runtime.calls.push_back("followMove");
    };
    d.exitSoon = [this] { runtime.calls.push_back("exitSoon"); };
    if (withFamilies) {
      d.keychain = &keychain;
      d.provider = &provider;
      d.library = &library;
      d.sources = &sources;
      d.mcp = &mcp;
      d.embed = &embed;
      d.backup = &backup;
    }
    return Handler(std::move(d));
  }

  // Sets no version, so the request carries the one YorvRequest starts with. Tests of another
  // version write the JSON by hand.
  static std::string request(YorvOp op, std::optional<std::string> client = std::nullopt,
                             std::optional<std::string> value = std::nullopt) {
    yorv::YorvRequest r(op);
    r.client = std::move(client);
    r.value = std::move(value);
    return yorv::YorvCoder::encode(r);
  }
  static YorvResponse decode(const std::string& bytes) {
    auto r = yorv::YorvCoder::decode<YorvResponse>(bytes);
    // A non-fatal check: a reply that does not decode marks the test failed and shows its bytes,
    // and the caller goes on with a default response.
    EXPECT_TRUE(r) << bytes;
    return r.value_or(YorvResponse{});
  }
};

// Covers text that is no JSON, empty input, a missing version, a missing or unknown operation, a
// version of the wrong type and an unknown hold purpose. The replies are compared byte for byte,
// so a sender learns nothing about which of these it was.
TEST_F(HandlerTest, UndecodableRequestsGetOneReplyAndNoLogLine) {
  auto h = make(true);
  const char* inputs[] = {"not json", "", R"({"op":"ping"})", R"({"v":7})", R"({"v":7,"op":"teleport"})",
                          R"({"v":"7","op":"ping"})", R"({"v":7,"op":"prepare.update","hold":{"purpose":"nap","shellPID":1}})"};
  for (const char* in : inputs) {
    EXPECT_EQ(h.respond(in, "socket", true, PeerCaller::shell, std::nullopt),
              R"({"error":"unparseable request","ok":false,"v":7})")
        << in;
  }
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(runtime.calls.empty());
}

TEST_F(HandlerTest, OtherWireVersionIsRefusedBeforeAnyRightsCheck) {
  auto h = make(true);
  // The request comes from an unverified launcher, yet the reply speaks of the version. The reply
  // itself still carries version 7, not the 6 that was asked with.
  auto reply = decode(h.respond(R"({"v":6,"op":"start"})", "socket", false, PeerCaller::launcher, std::nullopt));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.v, 7);
  EXPECT_EQ(reply.error, yorv::YorvWire::incompatible(6));
  EXPECT_EQ(logged, (std::vector<std::string>{"refused a v6 request over socket"}));
  EXPECT_TRUE(runtime.calls.empty());
}

// The routing table, written out by position.
std::string expectedFamily(int position) {
  // These scattered positions must be tested first, because the ranges below would claim them: 23
  // would fall under "mcp" (up to 29), and 51, 57 and 58 would reach the final "sources".
  if (position <= 4 || position == 23 || position == 51 || position == 57 || position == 58) return "lifecycle";
  if (position <= 7) return "keychain";
  if (position <= 12) return "provider";
  if (position <= 18) return "library";
  if (position <= 22) return "sources";
  if (position <= 29) return "mcp";
  if (position <= 38) return "embed";
  if (position <= 41) return "library";
  if (position <= 49) return "backup";
  if (position == 50) return "library";
  return "sources";  // 52-56
}

// Sends each operation except shutdown with every mix of caller, verification and client. The
// table above is kept apart from familyOf(), so a wrong entry in either shows up as a difference.
TEST_F(HandlerTest, EveryOperationFromEveryCallerIsRefusedOrRoutedByTheTable) {
  const PeerCaller callers[] = {PeerCaller::shell, PeerCaller::launcher, PeerCaller::onboardingDriver,
                                PeerCaller::unknown};
  const std::optional<std::string> clients[] = {std::nullopt, std::string("wiki"), std::string("codex")};
  std::map<std::string, RecordingFamily*> families{{"keychain", &keychain}, {"provider", &provider},
                                                   {"library", &library},   {"sources", &sources},
                                                   {"mcp", &mcp},           {"embed", &embed},
                                                   {"backup", &backup}};
  // An arbitrary id that must arrive unchanged in the family's Call.
  const std::optional<std::string> connection = std::string("conn-1");
  int routed = 0, refused = 0;
  for (auto op : yorv::allCases<YorvOp>()) {
    // The enum value is the index into the table, so inserting an operation in the middle shifts
    // all later positions and the ranges in expectedFamily() must move with it.
    const int position = static_cast<int>(op);
    if (op == YorvOp::shutdown) continue;  // ends the process; covered below
    for (auto caller : callers)
      for (bool verified : {true, false})
        for (const auto& client : clients) {
          SCOPED_TRACE(std::string(yorv::rawValue(op)) + " from " + std::string(rawValue(caller)) +
                       (verified ? "" : " (unverified)") + " client " + client.value_or("-"));
          auto h = make(true);
          // The fakes are shared by all combinations, so their records are emptied before each
          // request; otherwise the exact counts below would include earlier ones.
          logged.clear();
          runtime.calls.clear();
          for (auto& [_, f] : families) f->seen.clear();

          // Asks the rights rules directly for the expected verdict. This test therefore proves
          // that the handler obeys them, not that the rules themselves are the right ones.
          auto rights = checkRights(op, caller, verified, client, "socket");
          auto reply = decode(h.respond(request(op, client), "socket", verified, caller, connection));
          EXPECT_EQ(reply.v, 7);
          if (!rights.allowed()) {
            ++refused;
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, rights.error);
            EXPECT_EQ(logged, std::vector<std::string>{rights.logLine});
            EXPECT_TRUE(runtime.calls.empty());
            for (auto& [_, f] : families) EXPECT_TRUE(f->seen.empty());
            EXPECT_EQ(YorvResponse(false, rights.error), reply);  // no result field on a refusal
            continue;
          }
          ++routed;
          const std::string family = expectedFamily(position);
          // Checks both directions: an operation is lifecycle in familyOf() exactly when the table
          // says so.
          EXPECT_EQ(familyOf(op) == Family::lifecycle, family == "lifecycle");
          for (auto& [name, f] : families) {
            if (name == family) {
              // Fatal on purpose, since the next lines read element 0.
              ASSERT_EQ(f->seen.size(), 1u);
              EXPECT_EQ(f->seen[0].first, op);
              EXPECT_EQ(f->seen[0].second, connection);
              EXPECT_EQ(reply.digest, name);
            } else {
              EXPECT_TRUE(f->seen.empty()) << name;
            }
          }
          // Ping is answered without touching the runtime; the other lifecycle operations must
          // leave at least one entry.
          if (family == "lifecycle" && op != YorvOp::ping) {
            EXPECT_FALSE(runtime.calls.empty());
          }
        }
  }
  EXPECT_GT(routed, 0);
  EXPECT_GT(refused, 0);
  // 58 operations without shutdown, 4 callers, 2 verification states and 3 clients make 1392
  // requests. Adding an operation breaks this sum, a reminder to extend the table as well.
  EXPECT_EQ(routed + refused, 58 * 4 * 2 * 3);
}

TEST_F(HandlerTest, OperationsOfMissingFamiliesSayTheyAreNotAvailable) {
  auto h = make(false);
  for (auto op : yorv::allCases<YorvOp>()) {
    if (familyOf(op) == Family::lifecycle) continue;
    logged.clear();
    // The caller is picked so that rights let the operation through; a refusal on rights would
    // carry another error and hide the one under test.
    PeerCaller caller = op == YorvOp::mcpConnect ? PeerCaller::launcher : PeerCaller::shell;
    auto reply = decode(h.respond(request(op), "socket", true, caller, std::nullopt));
    const std::string name(yorv::rawValue(op));
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.error, name + " is not available in this build");
    EXPECT_EQ(logged, std::vector<std::string>{name + " refused: " + name + " is not available in this build"});
  }
  EXPECT_TRUE(runtime.calls.empty());
}

// The digest set by the failing family must reach the reply next to its error, with ok false.
TEST_F(HandlerTest, AFailureKeepsOnlyTheFieldsItsOperationSets) {
  auto h = make(true);
  keychain.failWith = "the test item could not be read: there is no such item in the keyring";
  auto reply = decode(h.respond(request(YorvOp::secretDigest), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "the test item could not be read: there is no such item in the keyring");
  EXPECT_EQ(reply.digest, "kept-beside-the-failure");
}

TEST_F(HandlerTest, PingAnswersWithNothingElse) {
  auto h = make(true);
  EXPECT_EQ(h.respond(request(YorvOp::ping), "socket", true, PeerCaller::shell, std::nullopt), R"({"ok":true,"v":7})");
  // Ping also answers an unverified caller, with the same bytes.
  EXPECT_EQ(h.respond(request(YorvOp::ping), "socket", false, PeerCaller::onboardingDriver, std::nullopt),
            R"({"ok":true,"v":7})");
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(runtime.calls.empty());
}

TEST_F(HandlerTest, StatusFollowsAMoveFirstAndIsTaggedWithItsTransport) {
  auto h = make(true);
  auto reply = decode(h.respond(request(YorvOp::status), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(reply.status);
  EXPECT_EQ(reply.status->transport, "socket");
  // The move is followed before the status is read, so the status describes the state after it.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"followMove", "status:socket"}));
  EXPECT_TRUE(logged.empty());
}

// Guards against a cached status: changes of phase and of transport must both show in the very
// next reply.
TEST_F(HandlerTest, EachStatusReplyIsTheRuntimesAnswerOfThatMoment) {
  auto h = make(true);
  auto ask = [&](std::string_view transport) {
    return decode(h.respond(request(YorvOp::status), transport, true, PeerCaller::shell, std::nullopt));
  };
  // Asked every time, whether or not the answer changed since.
  EXPECT_EQ(ask("socket").status->phase, yorv::YorvPhase::idle);
  EXPECT_EQ(ask("socket").status->phase, yorv::YorvPhase::idle);
  runtime.phase = yorv::YorvPhase::starting;
  EXPECT_EQ(ask("socket").status->phase, yorv::YorvPhase::starting);
  EXPECT_EQ(ask("stream").status->transport, "stream");
  EXPECT_EQ(ask("socket").status->transport, "socket");
  runtime.phase = yorv::YorvPhase::idle;
  EXPECT_EQ(ask("socket").status->phase, yorv::YorvPhase::idle);
  // Six questions were asked, five over "socket" and one over "stream". The repeated idle answer
  // counts too, which proves that an unchanged status was fetched again.
  EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "status:socket"), 5);
}

TEST_F(HandlerTest, TokenAndPageOnlyWhileTheWebIsReady) {
  auto h = make(true);
  auto noToken = decode(h.respond(request(YorvOp::sessionToken), "socket", true, PeerCaller::shell, std::nullopt));
  // Comparing the whole response also proves that no other field was filled in.
  EXPECT_EQ(noToken, YorvResponse(false, std::string("the web is not ready")));
  auto noPage = decode(h.respond(request(YorvOp::openPage), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_EQ(noPage, YorvResponse(false, std::string("there is no page to open yet")));

  runtime.token = "T0K";
  runtime.page = Runtime::Page{"http://localhost:8123/", "T0K"};
  auto token = decode(h.respond(request(YorvOp::sessionToken), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_TRUE(token.ok);
  EXPECT_EQ(token.sessionToken, "T0K");
  auto page = decode(h.respond(request(YorvOp::openPage), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_TRUE(page.ok);
  EXPECT_EQ(page.url, "http://localhost:8123/");
  // The page brings its own copy of the token, and it must match the one sessionToken returned.
  EXPECT_EQ(page.sessionToken, token.sessionToken);
  // Neither refusals nor handed-out tokens leave a log line.
  EXPECT_TRUE(logged.empty());
}

TEST_F(HandlerTest, StartReleasesAnOperationHoldThenStartsAndReportsStatus) {
  auto h = make(true);
  auto ok = decode(h.respond(request(YorvOp::start), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_TRUE(ok.ok);
  ASSERT_TRUE(ok.status);
  // The hold goes first, then the start, and the status is read last. Unlike the status operation,
  // no followMove precedes it.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"releaseOperationHold", "start", "status:socket"}));
  EXPECT_EQ(logged, std::vector<std::string>{"start requested over socket"});

  runtime.calls.clear();
  runtime.startResult = std::unexpected(std::string("superseded by a later stop or update"));
  auto failed = decode(h.respond(request(YorvOp::start), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_EQ(failed, YorvResponse(false, std::string("superseded by a later stop or update")));
  // The hold is released even when the start then fails, and the failed reply takes no status.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"releaseOperationHold", "start"}));
}

TEST_F(HandlerTest, StopTwiceSucceedsAndShowsStopped) {
  auto h = make(true);
  decode(h.respond(request(YorvOp::stop), "socket", true, PeerCaller::shell, std::nullopt));
  auto second = decode(h.respond(request(YorvOp::stop), "socket", true, PeerCaller::shell, std::nullopt));
  EXPECT_TRUE(second.ok);
  ASSERT_TRUE(second.status);
  // The phase comes from the fake's stop(), so the status in the reply must have been read after
  // stopping.
  EXPECT_EQ(second.status->phase, yorv::YorvPhase::stopped);
  EXPECT_EQ(logged, (std::vector<std::string>{"stop requested over socket", "stop requested over socket"}));
}

TEST_F(HandlerTest, PrepareUpdatePassesTheHoldOnAndItsFailureBack) {
  auto h = make(true);
  decode(h.respond(request(YorvOp::prepareUpdate), "socket", true, PeerCaller::shell, std::nullopt));
  // A request without a hold reaches the runtime as an empty optional, not as a default hold.
  EXPECT_FALSE(runtime.lastHold);
  EXPECT_EQ(logged, std::vector<std::string>{"prepare.update requested over socket"});

  yorv::YorvRequest r(YorvOp::prepareUpdate);
  r.hold = yorv::YorvHoldRequest{yorv::YorvHoldPurpose::exportLibrary, 555};
  runtime.prepareResult = std::unexpected(std::string("the hold could not be recorded, so nothing was stopped: x"));
  auto reply = decode(h.respond(yorv::YorvCoder::encode(r), "socket", true, PeerCaller::shell, std::nullopt));
  // The purpose and the shell's pid, 555, must survive encoding, decoding and passing on.
  EXPECT_EQ(runtime.lastHold, r.hold);
  EXPECT_EQ(reply, YorvResponse(false, std::string("the hold could not be recorded, so nothing was stopped: x")));
}

TEST_F(HandlerTest, UpdateReleaseLogsTheBuildOrAQuestionMark) {
  auto h = make(true);
  decode(h.respond(request(YorvOp::updateRelease), "socket", true, PeerCaller::shell, std::nullopt));
  // No longer "unset", so the runtime was called, and with no build.
  EXPECT_EQ(runtime.lastShellBuild, std::nullopt);
  decode(h.respond(request(YorvOp::updateRelease, std::nullopt, std::string("42")), "socket", true, PeerCaller::shell,
                   std::nullopt));
  EXPECT_EQ(runtime.lastShellBuild, "42");
  // A build text cannot forge a second log line.
  decode(h.respond(request(YorvOp::updateRelease, std::nullopt, std::string("9\nhelper stopped")), "socket", true,
                   PeerCaller::shell, std::nullopt));
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "update.release requested over socket by build ?");
  EXPECT_EQ(logged[1], "update.release requested over socket by build 42");
  // Checks just that the line break is gone, leaving open what takes its place.
  EXPECT_EQ(logged[2].find('\n'), std::string::npos);

  runtime.releaseResult = std::unexpected(std::string("only the app of this helper's build (7) may end the update hold; this one is 6"));
  auto refused = decode(h.respond(request(YorvOp::updateRelease, std::nullopt, std::string("6")), "socket", true,
                                  PeerCaller::shell, std::nullopt));
  EXPECT_EQ(refused.error, runtime.releaseResult.error());
  // A failed release answers with the runtime's error alone; no status is added.
  EXPECT_FALSE(refused.status);
}

TEST_F(HandlerTest, ShutdownStopsThenSchedulesTheExitAndReplies) {
  auto h = make(true);
  auto reply = h.respond(request(YorvOp::shutdown), "socket", true, PeerCaller::shell, std::nullopt);
  EXPECT_EQ(reply, R"({"ok":true,"v":7})");
  // The runtime is stopped before the exit is scheduled. The exit is a callback, so respond() can
  // still return its reply, and here it merely adds an entry.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"stop", "exitSoon"}));
  EXPECT_EQ(logged, std::vector<std::string>{"shutdown requested over socket"});
}

// Sends the text as the value of 24 requests (4 operations, 3 callers, verified or not) to a
// handler without families, so each ends in a refusal, the path that writes log lines.
TEST_F(HandlerTest, RequestContentsNeverReachTheLog) {
  auto h = make(false);
  const std::string secret = "sk-very-secret-key";
  for (auto op : {YorvOp::secretStore, YorvOp::providerStore, YorvOp::libraryAttach, YorvOp::mcpGrant}) {
    for (auto caller : {PeerCaller::shell, PeerCaller::onboardingDriver, PeerCaller::launcher}) {
      for (bool verified : {true, false}) h.respond(request(op, std::string("codex"), secret), "socket", verified, caller, std::nullopt);
    }
  }
  // The version refusal is a separate path with its own log line, so it gets the text as well.
  h.respond(R"({"v":6,"op":"secret.store","value":"sk-very-secret-key"})", "socket", true, PeerCaller::shell, std::nullopt);
  // Without this the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(logged.empty());
  for (const auto& l : logged) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(HandlerTest, LifecycleRefusesOtherOperations) {
  auto h = make(true);
  // Ping is answered before lifecycle() is reached, so calling it directly is the way to see its
  // refusal.
  auto r = h.lifecycle(YorvOp::ping, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ping is not a lifecycle operation");
}

}  // namespace

// A family whose work fails the way the handler must survive.
struct FaultyFamily : OperationFamily {
  // Must be set before a request is sent: calling an empty std::function throws
  // std::bad_function_call, which would look like the fault under test.
  std::function<Outcome()> answer;
  Outcome perform(YorvOp, const Call&) override { return answer(); }
};

// Faults in a family end in a well-formed failure reply and one log line each, never in an
// exception that leaves respond().
TEST_F(HandlerTest, NoReplyIsLargerThanAMessageAndNoFaultEscapes) {
  // Declared before the handler, which keeps a pointer to it, so it is destroyed after the
  // handler.
  FaultyFamily faulty;
  Handler::Dependencies d;
  d.runtime = &runtime;
  d.log = [this](const std::string& l) { logged.push_back(l); };
  d.keychain = &faulty;
  Handler h(std::move(d));
  const std::string digest = request(YorvOp::secretDigest);

  // The error text alone fills the limit, so the JSON around it pushes the reply over. The handler
  // must measure the encoded reply, not the text.
  faulty.answer = [] { return Outcome::failed(std::string(platform::kIpcMaxFrame, 'x')); };
  EXPECT_EQ(h.respond(digest, "socket", true, PeerCaller::shell, std::nullopt),
            R"({"error":"the reply is larger than a message may be","ok":false,"v":7})");

  // A whole, valid request that could not be served is never called
  // unparseable: memory that ran out is said as such, any other fault as one.
  faulty.answer = []() -> Outcome { throw std::bad_alloc(); };
  // The keys stand in another order here than in encoded replies, where error comes first: this is
  // a fixed text, so answering needs no encoding when memory has run out.
  EXPECT_EQ(h.respond(digest, "socket", true, PeerCaller::shell, std::nullopt),
            R"({"v":7,"ok":false,"error":"the helper ran out of memory"})");
  // The fixed text is not produced by the encoder, so it is decoded once to prove that clients can
  // read it.
  EXPECT_EQ(decode(std::string(Handler::kOutOfMemoryReply)).error, "the helper ran out of memory");
  faulty.answer = []() -> Outcome { throw std::runtime_error("a fault"); };
  EXPECT_EQ(decode(h.respond(digest, "socket", true, PeerCaller::shell, std::nullopt)).error,
            "the helper could not handle this request");
  // The first line counts the whole encoded reply: 16777216 bytes of error text plus 29 for
  // {"error":"","ok":false,"v":7} give 16777245. The exception's own text, "a fault", appears
  // neither here nor in the reply.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "a reply of 16777245 bytes is larger than a message may be; answered with a failure",
                        "a request could not be served: the helper ran out of memory",
                        "a request over socket could not be handled"}));
}

TEST_F(HandlerTest, JoinedAndRepeatedKeysAreUnparseable) {
  using namespace std::string_literals;
  auto h = make(true);
  // The s suffix keeps the length of the literal, so the zero byte and the second object behind it
  // are really sent; a plain C string would end after the ping. Repeated keys are refused even
  // when both values agree, as with "v" twice.
  for (const std::string& in : {"{\"v\":7,\"op\":\"ping\"}\0{\"v\":7,\"op\":\"shutdown\"}"s,
                               R"({"v":7,"op":"ping","op":"shutdown"})"s, R"({"v":7,"v":7,"op":"ping"})"s})
    EXPECT_EQ(decode(h.respond(in, "socket", true, PeerCaller::shell, std::nullopt)).error, "unparseable request");
  // A shutdown hidden behind a ping must not run, whichever of the two a parser would have picked.
  EXPECT_TRUE(runtime.calls.empty());
}

TEST_F(HandlerTest, AnUpdateReleaseValueIsCutInTheLog) {
  auto h = make(true);
  // 1 << 20 is 1048576 digits, well within a message, so the request itself is accepted.
  decode(h.respond(request(YorvOp::updateRelease, std::nullopt, std::string(1 << 20, '7')), "socket", true,
                   PeerCaller::shell, std::nullopt));
  ASSERT_EQ(logged.size(), 1u);
  // The log keeps the first 200 characters and marks the cut with an ellipsis, so one request
  // cannot fill the log.
  EXPECT_EQ(logged[0], "update.release requested over socket by build " + std::string(200, '7') + "\u2026");
}
