#include "app/PeerAuth.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace helper;
namespace fs = std::filesystem;
using yorv::YorvPeer::Pin;

namespace {

// A bundle on disk whose programs are small files; pinning and proving are
// stood in so that each program's "code" is its path.
struct PeerAuthTest : ::testing::Test {
  testsupport::ScratchDir dir;
  std::string bundle;
  std::string bundleID = "net.ombrel.vesk.yorv";
  double uptime = 1000;
  std::vector<std::string> logged;
  int pinCalls = 0;
  std::optional<std::string> pinFailure;
  std::vector<yorv::YorvPeer::Dropped> dropped;
  std::vector<std::vector<std::optional<std::string>>> pinnedOptional;
  std::map<pid_t, std::string> runningCode;  // pid → path of the code it runs
  std::vector<std::string> verdictsAsked;

  void SetUp() override {
    bundle = dir.path() + "/Ombrel Viraro.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    program("VeskYorvShell");
  }
  std::string program(const std::string& name, bool executable = true) {
    std::string p = bundle + "/Contents/MacOS/" + name;
    testsupport::writeFile(p, "#!/bin/sh\n", executable ? 0755 : 0644);
    return p;
  }
  static std::string requirementFor(const std::string& code) { return "cdhash H\"" + code + "\""; }

  PeerAuth make() {
    PeerAuth::Environment e;
    e.bundlePath = [this]() -> std::optional<std::string> { return bundle; };
    e.bundleID = [this] { return bundleID; };
    e.uptime = [this] { return uptime; };
    e.pin = [this](const std::string& required, const std::vector<std::optional<std::string>>& optional)
        -> std::expected<yorv::YorvPeer::Roles, std::string> {
      ++pinCalls;
      pinnedOptional.push_back(optional);
      if (pinFailure) return std::unexpected(*pinFailure);
      yorv::YorvPeer::Roles r;
      std::vector<std::string> all{required};
      r.members.push_back(Pin{requirementFor(required), "cdhash"});
      for (std::size_t i = 0; i < optional.size(); ++i) {
        bool drop = false;
        for (const auto& d : dropped) drop |= d.index == static_cast<int>(i + 1);
        if (optional[i] && !drop) {
          r.members.push_back(Pin{requirementFor(*optional[i]), "cdhash"});
          all.push_back(*optional[i]);
        } else {
          r.members.push_back(std::nullopt);
        }
      }
      r.admission = Pin{"admission of " + std::to_string(all.size()), "cdhash"};
      r.dropped = dropped;
      return r;
    };
    e.verdict = [this](const platform::AuditToken& token, const std::string& requirement)
        -> std::expected<void, std::string> {
      verdictsAsked.push_back(requirement);
      auto it = runningCode.find(token.pid);
      if (it != runningCode.end() && requirementFor(it->second) == requirement) return {};
      return std::unexpected(std::string("the code identity does not match the requirement"));
    };
    e.log = [this](const std::string& l) { logged.push_back(l); };
    return PeerAuth(std::move(e));
  }
  platform::AuditToken peerRunning(pid_t pid, const std::string& code) {
    runningCode[pid] = code;
    return platform::AuditToken{pid, 0, 0, 1};
  }
  std::string shellCode() const { return bundle; }  // the bundle stands for its main program
};

TEST_F(PeerAuthTest, ShellAndLauncherAreAdmittedAsThemselves) {
  std::string launcher = program("vesk-mcp");
  auto auth = make();
  auto roles = auth.roles();
  ASSERT_TRUE(roles) << roles.error();
  ASSERT_EQ(roles->members.size(), 2u);
  EXPECT_EQ(roles->members[0].first, PeerCaller::shell);
  EXPECT_EQ(roles->members[1].first, PeerCaller::launcher);
  EXPECT_EQ(roles->admission.requirement, "admission of 2");

  EXPECT_EQ(auth.authorize(peerRunning(10, shellCode())), PeerCaller::shell);
  // The shell is proved with the fewest checks: it is tried first.
  EXPECT_EQ(verdictsAsked.size(), 1u);
  EXPECT_EQ(auth.authorize(peerRunning(11, launcher)), PeerCaller::launcher);
  EXPECT_TRUE(logged.empty());
}

TEST_F(PeerAuthTest, WithoutAnExecutableLauncherALauncherIsRefused) {
  std::string launcher = program("vesk-mcp", /*executable=*/false);
  auto auth = make();
  auto roles = auth.roles();
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->members.size(), 1u);
  EXPECT_EQ(pinnedOptional.back()[0], std::nullopt);
  EXPECT_EQ(auth.authorize(peerRunning(11, launcher)), std::nullopt);
  EXPECT_EQ(logged, std::vector<std::string>{"a caller on the socket proves no role \u2014 refusing the connection"});
}

TEST_F(PeerAuthTest, TheDriverCountsOnlyInHarnessBuilds) {
  std::string driver = program("vesk-onboarding-driver");
  {
    auto auth = make();
    ASSERT_TRUE(auth.roles());
    EXPECT_EQ(pinnedOptional.back()[1], std::nullopt);
    EXPECT_EQ(auth.authorize(peerRunning(12, driver)), std::nullopt);
  }
  bundleID = "net.ombrel.vesk.yorv.harness";
  auto auth = make();
  ASSERT_TRUE(auth.roles());
  EXPECT_EQ(pinnedOptional.back()[1], driver);
  EXPECT_EQ(auth.authorize(peerRunning(12, driver)), PeerCaller::onboardingDriver);
  EXPECT_EQ(PeerAuth::onboardingDriverCodeURL("net.ombrel.vesk.yorv", bundle), std::nullopt);
  EXPECT_EQ(PeerAuth::onboardingDriverCodeURL("net.ombrel.vesk.yorv.harness", bundle), driver);
}

TEST_F(PeerAuthTest, DroppedRolesAreLoggedAndLeftOut) {
  program("vesk-mcp");
  dropped = {{1, "cannot find the program of x: no program file is there"}};
  auto auth = make();
  auto roles = auth.roles();
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->members.size(), 1u);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "caller left out: the MCP launcher: cannot find the program of x: no program file is there"});
}

TEST_F(PeerAuthTest, AFailedBuildIsRetriedNoSoonerThanTenSecondsLater) {
  pinFailure = "two callers are one program file, so no requirement can tell them apart";
  auto auth = make();
  const std::string why = *pinFailure + " \u2014 roles: the shell (" + bundle +
                          "), the MCP launcher (none in this build), the onboarding driver (none in this build)";
  auto first = auth.roles();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), why);
  EXPECT_EQ(logged, std::vector<std::string>{"callers' roles not pinned (" + why + "); next try in 10s at the earliest"});

  uptime += 9.5;
  logged.clear();
  EXPECT_EQ(auth.authorize(peerRunning(10, shellCode())), std::nullopt);
  EXPECT_EQ(pinCalls, 1);
  EXPECT_EQ(logged, std::vector<std::string>{"no peer requirement (" + why + ") \u2014 refusing the connection"});
  EXPECT_TRUE(verdictsAsked.empty());

  uptime += 0.5;
  logged.clear();
  pinFailure.reset();
  EXPECT_EQ(auth.authorize(peerRunning(10, shellCode())), PeerCaller::shell);
  EXPECT_EQ(pinCalls, 2);
  EXPECT_EQ(logged, std::vector<std::string>{"callers' roles pinned after an earlier failure"});

  // Built once: never rebuilt, never logged again.
  logged.clear();
  EXPECT_EQ(auth.authorize(peerRunning(10, shellCode())), PeerCaller::shell);
  EXPECT_EQ(pinCalls, 2);
  EXPECT_TRUE(logged.empty());
}

TEST_F(PeerAuthTest, APeerWithoutAnAuditTokenIsRefusedBeforeAnyCheck) {
  auto auth = make();
  EXPECT_EQ(auth.authorize(std::nullopt), std::nullopt);
  EXPECT_TRUE(verdictsAsked.empty());
  EXPECT_EQ(logged, std::vector<std::string>{"cannot read the credentials of a caller on the socket \u2014 refusing the connection"});
}

TEST_F(PeerAuthTest, RealPinningRefusesProgramsThatCannotBeToldApart) {
  // Shell and launcher as byte-identical programs: no requirement tells them apart.
  std::string shell = program("VeskYorvShell");
  std::string launcher = program("vesk-mcp");
  testsupport::writeFile(bundle + "/Contents/Info.plist",
                         "<plist><dict><key>CFBundleIdentifier</key><string>net.ombrel.vesk.yorv</string>"
                         "<key>CFBundleExecutable</key><string>VeskYorvShell</string></dict></plist>");
  PeerAuth::Environment e = PeerAuth::live();
  e.bundlePath = [this]() -> std::optional<std::string> { return bundle; };
  e.log = [this](const std::string& l) { logged.push_back(l); };
  PeerAuth auth(std::move(e));
  auto same = auth.roles();
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().starts_with("two callers are one program file")) << same.error();

  testsupport::writeFile(launcher, "#!/bin/sh\n# the launcher\n", 0755);
  auto built = auth.makeRoles(bundle, launcher, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->admission.kind, "cdhash");
  ASSERT_EQ(built->members.size(), 2u);
  EXPECT_NE(built->members[0].second.requirement, built->members[1].second.requirement);
}

}  // namespace

TEST_F(PeerAuthTest, RepeatedRefusalsAreLoggedOnceAMinuteWithTheirCount) {
  std::string launcher = program("vesk-mcp", /*executable=*/false);
  auto auth = make();
  ASSERT_TRUE(auth.roles());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(auth.authorize(peerRunning(20 + i, launcher)), std::nullopt);
  uptime += 60;
  EXPECT_EQ(auth.authorize(peerRunning(30, launcher)), std::nullopt);
  EXPECT_EQ(logged, (std::vector<std::string>{"a caller on the socket proves no role \u2014 refusing the connection",
                                              "a caller on the socket proves no role \u2014 refusing the connection (and 4 more like it)"}));
}
