// The checks before a start walks its plan: a managed library's migration
// marker and build stamp, and an existing installation's checks with the
// database's answers scripted.
#include "library/LibraryChecks.hpp"

#include "YorvCoder.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

using helper::AttachWait;
using helper::LibraryChecks;
using helper::LockedState;
using helper::RuntimeCore;
using helper::ServiceRuntime;
using helper::YorvRefusal;
using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// Assembles a runtime whose existing-installation checks are scripted. Each scripted check notes
// its name in asked, then passes unless refuse has an entry under that name. Tests call run() and
// read the outcome from its result, the lanes, the phase and the logged messages.
struct ChecksTest : ::testing::Test, testsupport::RuntimeFixture {
  // Declared before rt and so destroyed after it, since the runtime's resources callback reads
  // this path.
  testsupport::ScratchDir bundle;
  std::shared_ptr<ServiceRuntime> rt;
  LibraryChecks* checks = nullptr;
  std::vector<std::string> asked;  // the existing checks in the order they ran
  // Looked up by "corpus", "reachable", "identity" or "privileges"; another key would never match,
  // and the check would pass.
  std::map<std::string, YorvRefusal> refuse;
  std::function<void()> duringIdentity;

  ChecksTest() {
    testsupport::makeDirs(bundle.path() + "/payload/migrations");
    testsupport::writeFile(bundle.path() + "/payload/migrations/041_topics.sql", "");
    // The running build is 42, which is what the stamps 41 and 43 in the tests are measured
    // against.
    auto e = environment("42");
    e.resources = [this] { return bundle.path(); };
    rt = ServiceRuntime::assemble(e);
    checks = rt->family<LibraryChecks>();
    checks->postgresVersion = [] { return std::string("postgres (PostgreSQL) 16.9"); };
    // The hooks below copy this closure, but it reads refuse through this at the time of the call,
    // so a test may change the entries between runs.
    auto answer = [this](const std::string& name) -> LibraryChecks::Check {
      asked.push_back(name);
      if (auto it = refuse.find(name); it != refuse.end()) return std::unexpected(it->second);
      return {};
    };
    checks->corpus = [answer](const std::string&) { return answer("corpus"); };
    checks->reachable = [answer](const LibraryChecks::Connection&, double t) {
      EXPECT_EQ(t, 15);
      return answer("reachable");
    };
    checks->identityAndLedger = [this, answer](const LibraryChecks::Connection&, double) {
      // Runs before the answer is given, so a test can let something happen in the middle of a
      // check.
      if (duringIdentity) duringIdentity();
      return answer("identity");
    };
    checks->readOnlyPrivileges = [answer](const LibraryChecks::Connection&, double, std::int64_t,
                                          const yorv::YorvLibraryResolution&) { return answer("privileges"); };
  }
  RuntimeCore& core() { return rt->core(); }
  YorvLane lane(YorvRole role) { return core().withState([&](LockedState& s) { return s.lanes[role]; }); }
  // Gives no value when the start may go on, and a result holding the error when it ends here. The
  // lifecycle is read before the check is queued, so check holds the state from before anything
  // that happens while it runs.
  std::optional<helper::StartResult> run(const yorv::YorvLibraryResolution& r) {
    core().withState([&](LockedState& s) { s.libraryMode = r.mode; });
    const auto now = core().withState([](LockedState& s) { return s.lifecycle; });
    return core().queue().syncResult([&] { return checks->check(r, now); });
  }
  static yorv::YorvLibraryResolution managed() {
    yorv::YorvLibraryResolution r;
    r.postgresOwned = true;
    return r;
  }
  static yorv::YorvLibraryResolution existing(bool protectedRole = true) {
    yorv::YorvLibraryResolution r;
    r.mode = yorv::YorvLibraryMode::existing;
    r.connection = yorv::YorvPostgresConnection{"db.example", 5432, "vesk", "reader"};
    r.corpusRoot = "/corpus";
    r.privilegeProtected = protectedRole;
    return r;
  }
  void stamp(const std::string& build, std::int64_t schema) {
    yorv::YorvStamp s;
    s.appBuild = build;
    s.schemaVersion = schema;
    s.postgresVersion = "postgres (PostgreSQL) 16.9";
    s.pgvectorVersion = "0.8.0";
    s.createdAt = "2026-01-01T00:00:00Z";
    testsupport::writeFile(scratch.appHome() + "/STAMP.json", yorv::YorvCoder::encode(s));
  }
};

TEST_F(ChecksTest, AManagedLibraryIsRefusedForAMarkerAStampItCannotReadOrANewerBuild) {
  EXPECT_FALSE(run(managed()));  // no stamp yet: it is written once proven
  // An older build's stamp is accepted, although its schema 40 is behind the bundled migration
  // 041.
  stamp("41", 40);
  EXPECT_FALSE(run(managed()));

  stamp("43", 40);
  auto ended = run(managed());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), "this library was last opened by Ombrel Viraro build 43; this is build 42");
  // The stamp is kept in the state even though the library was refused because of it.
  EXPECT_EQ(core().withState([](LockedState& s) { return s.stamp->appBuild; }), "43");
  EXPECT_EQ(core().phase(), YorvPhase::failed);
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web, YorvRole::derive}) {
    EXPECT_EQ(lane(role).health, YorvHealth::failed);
    EXPECT_EQ(lane(role).reason, ended->error());
  }

  testsupport::writeFile(scratch.appHome() + "/STAMP.json", "{not json");
  ended = run(managed());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->error().starts_with("this library's stamp cannot be read: "));
  EXPECT_TRUE(lane(YorvRole::web).recovery->starts_with("Restore STAMP.json from a backup or export"));

  // A migration in flight is refused before the stamp is read.
  testsupport::writeFile(scratch.appHome() + "/.migration.json", "{}");
  // The unreadable stamp is still in place. A reason that does not speak of the stamp therefore
  // shows that the marker was looked at first.
  ended = run(managed());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->error().starts_with("this library's stamp"));
  EXPECT_TRUE(sawPrefix("refusing this library: "));
}

TEST_F(ChecksTest, AnExistingInstallationIsCheckedInOrderAndAttached) {
  EXPECT_FALSE(run(existing()));
  EXPECT_EQ(asked, (std::vector<std::string>{"corpus", "reachable", "identity", "privileges"}));
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::ready);
  EXPECT_EQ(lane(YorvRole::postgres).reason, AttachWait::attachedReason);
  EXPECT_TRUE(saw("attached to reader@db.example:5432/vesk as a client (this app does not own it); corpus /corpus"));
  EXPECT_TRUE(saw("library mode existing: attaching"));

  // asked grows from run to run, so it is cleared before the next order is compared. Without a
  // protected role there is nothing to prove, and the privileges are left out.
  asked.clear();
  EXPECT_FALSE(run(existing(false)));
  EXPECT_EQ(asked, (std::vector<std::string>{"corpus", "reachable", "identity"}));
}

TEST_F(ChecksTest, RefusalsWaitFailOrAreAbandoned) {
  // Nothing is asked without a corpus root.
  auto r = existing();
  r.corpusRoot.reset();
  auto ended = run(r);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), "existing-installation mode resolved without a corpus root");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(core().phase(), YorvPhase::failed);
  EXPECT_EQ(lane(YorvRole::web).health, YorvHealth::failed);
  // This refusal has no headline, so its reason is shown directly and no detail is set. Compare
  // the pending stop below, where the headline takes the place of the reason and the full text
  // moves to the detail.
  EXPECT_FALSE(lane(YorvRole::web).detail);
  // The database was never asked, so its lane stays unknown instead of failed and says why in its
  // detail.
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::unknown);
  EXPECT_EQ(lane(YorvRole::postgres).detail,
            "not attached: existing-installation mode resolved without a corpus root. Re-record the existing "
            "installation with the Vesk Viraro directory that holds context.jsonl.");

  // A database that does not answer: the wait takes over.
  const YorvRefusal down{"nothing answers", "Start it.", true, std::string("Not answering"), std::string("Start it.")};
  refuse["reachable"] = down;
  ended = run(existing());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), "nothing answers");
  // A waitable refusal ends this run but not the start: the phase stays at starting, and the check
  // just made is counted as the first of the wait.
  EXPECT_EQ(core().phase(), YorvPhase::starting);
  EXPECT_EQ(core().withState([](LockedState& s) { return s.attachWait->checks; }), 1);

  // The same while a stop is pending: refused, with the headline and step shown.
  core().beginStopRequest();
  // The stop request is still open during this run, so the same refusal is final, and the wait
  // left by the previous run is gone afterwards.
  ended = run(existing());
  core().endStopRequest();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(saw("refusing to attach: nothing answers"));
  EXPECT_EQ(core().phase(), YorvPhase::failed);
  EXPECT_EQ(lane(YorvRole::web).reason, "Not answering");
  EXPECT_EQ(lane(YorvRole::web).detail, "nothing answers. Start it.");
  EXPECT_FALSE(core().withState([](LockedState& s) { return s.attachWait.has_value(); }));

  // A stop that arrives while the identity is asked abandons the start.
  refuse.clear();
  // The request is opened and closed again before the identity check returns. No stop is pending
  // by then, so the start is abandoned because one arrived, not because one is still open.
  duringIdentity = [&] {
    core().beginStopRequest();
    core().endStopRequest();
  };
  ended = run(existing());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), "abandoned for a stop or an update");
  EXPECT_TRUE(saw("attach check abandoned: a stop or an update arrived while it ran"));
  EXPECT_EQ(asked.back(), "identity");  // the privileges were not asked
}

}  // namespace
