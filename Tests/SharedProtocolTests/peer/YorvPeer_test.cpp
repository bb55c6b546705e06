/*
 * Checks how signing facts about a program become a requirement text that a peer must satisfy. A
 * signature with both identifier and team is pinned by those, another by its code digest, and one
 * that offers neither is refused. The make, makeRoles and makeSet tests read their facts from a
 * fake keyed by path, while the requirement texts still go through the real parser. The last test
 * drops the fake and pins files written to a scratch directory.
 */
#include "YorvPeer.hpp"

#include "Crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace YorvPeer = yorv::YorvPeer;
using platform::CodeSigningFailure;
using platform::CodeSigningInfo;
using Stage = platform::CodeSigningFailure::Stage;

namespace {

// The part of a team requirement that does not vary, from the space after the identifier up to the
// opening quote of the team. Whoever uses it appends the team and the closing quote.
const std::string kFixed =
    " and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"";

// Builds the expected text by hand instead of calling teamRequirement, so the tables below do not
// compare the code with itself.
std::string team1(const std::string& id, const std::string& team) {
  return "identifier \"" + id + "\"" + kFixed + team + "\"";
}

// Makes a 20-byte digest that counts up from the given byte and wraps past 0xff: 0xf0 gives f0 to
// ff, then 00 to 03. Different first bytes therefore give different digests.
platform::CodeBytes hashOf(std::uint8_t first) {
  platform::CodeBytes h(20);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

std::string hexOf(std::uint8_t first) {
  auto h = hashOf(first);
  return platform::hexLower(h.data(), h.size());
}

// Signing facts stood in for executables that this machine cannot produce
// (Developer ID signatures, odd values); parsing is the real parser.
class FakeSigning final : public platform::CodeSigningServices {
 public:
  // Holds either facts or a failure for each path. A path that was never added counts as a program
  // that is not there, which is what the /missing entries rely on.
  std::map<std::string, std::expected<CodeSigningInfo, CodeSigningFailure>> code;
  // Set to false, it makes each requirement count as unparseable. Left true, it changes nothing,
  // since the real parser still has to accept the text.
  bool parses = true;

  std::expected<CodeSigningInfo, CodeSigningFailure> copySigningInformation(const std::string& p) const override {
    auto it = code.find(p);
    if (it == code.end()) return std::unexpected(CodeSigningFailure{Stage::staticCode, -67068});
    return it->second;
  }
  bool requirementParses(const std::string& text) const override {
    return parses && platform::liveCodeSigning().requirementParses(text);
  }
  // Unreadable facts and an unparseable requirement both count as not satisfied.
  bool staticCodeSatisfies(const std::string& p, const std::string& requirement) const override {
    auto info = copySigningInformation(p);
    auto req = platform::CodeRequirement::parse(requirement);
    return info && req && req->isSatisfiedBy(*info);
  }

  // The digest defaults to the same value for each path, which does no harm where the team form is
  // chosen, because that form leaves the digest out.
  void team(const std::string& p, const std::string& id, const std::string& t, std::uint8_t h = 1) {
    code[p] = CodeSigningInfo{id, t, hashOf(h)};
  }
  // The identifier is the path without its leading slash, and the team is null, so the digest is
  // what gets pinned.
  void adhoc(const std::string& p, std::uint8_t h) { code[p] = CodeSigningInfo{p.substr(1), std::nullopt, hashOf(h)}; }
  void raw(const std::string& p, CodeSigningInfo info) { code[p] = std::move(info); }
};

}  // namespace

TEST(YorvPeer, RequirementTextsCharacterForCharacter) {
  // Spells the whole text out once, without the shared constant, so that an error in the constant
  // cannot hide in the comparisons that use it.
  EXPECT_EQ(YorvPeer::teamRequirement("net.ombrel.vesk.yorv", "AB12CD34EF"),
            "identifier \"net.ombrel.vesk.yorv\" and anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and "
            "certificate leaf[subject.OU] = \"AB12CD34EF\"");
  // A list of one gives the same text as the single form, without parentheses.
  EXPECT_EQ(YorvPeer::teamRequirement(std::vector<std::string>{"a"}, "T"), YorvPeer::teamRequirement("a", "T"));
  // The parentheses matter because "and" binds tighter than "or" in the requirement language.
  // Without them the anchor and team conditions would apply to "b" alone, and any code calling
  // itself "a" would match.
  EXPECT_EQ(YorvPeer::teamRequirement(std::vector<std::string>{"a", "b"}, "T"),
            "(identifier \"a\" or identifier \"b\")" + kFixed + "T\"");
  EXPECT_EQ(YorvPeer::teamRequirement(std::vector<std::string>{"a", "b", "c"}, "T"),
            "(identifier \"a\" or identifier \"b\" or identifier \"c\")" + kFixed + "T\"");
  // An empty list still builds a text; it is validate, further down, that turns the empty
  // parentheses down.
  EXPECT_EQ(YorvPeer::teamRequirement(std::vector<std::string>{}, "T"), "()" + kFixed + "T\"");
  EXPECT_EQ(YorvPeer::teamRequirement(std::vector<std::string>{}, "T").rfind("() and anchor apple generic ", 0), 0u);

  EXPECT_EQ(YorvPeer::cdhashRequirement(hashOf(0xa0)), "cdhash H\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\"");
  // Digest alternatives need no parentheses, as nothing is joined to them with "and".
  EXPECT_EQ(YorvPeer::cdhashRequirement(std::vector<YorvPeer::Bytes>{hashOf(0), hashOf(0xf0)}),
            "cdhash H\"000102030405060708090a0b0c0d0e0f10111213\" or "
            "cdhash H\"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203\"");

  // Comparing characters does not show that a text is well formed, so each shape is also given to
  // the parser.
  for (const auto& text : {YorvPeer::teamRequirement("a", "T"),
                           YorvPeer::teamRequirement(std::vector<std::string>{"a", "b", "c"}, "T"),
                           YorvPeer::cdhashRequirement(std::vector<YorvPeer::Bytes>{hashOf(0), hashOf(9)})})
    EXPECT_TRUE(YorvPeer::validate(text)) << text;
  EXPECT_FALSE(YorvPeer::validate(YorvPeer::teamRequirement(std::vector<std::string>{}, "T")));
  EXPECT_FALSE(YorvPeer::validate("identifier"));
}

// The team form needs a nonempty identifier and a nonempty team; otherwise the digest is used, and
// without a digest there is nothing to pin. Identifiers and teams that cannot be quoted end in a
// failure even though a digest is present, so there is no silent change to the digest form.
TEST(YorvPeer, DescribeAndMakeChooseTheForm) {
  FakeSigning fake;
  fake.team("/dev-id", "com.x.tool", "TEAM1");
  fake.adhoc("/adhoc", 7);
  // An empty team counts as no team, so this one is pinned by its digest.
  fake.raw("/empty-team", CodeSigningInfo{"tool", "", hashOf(3)});
  fake.raw("/team-no-identifier", CodeSigningInfo{std::nullopt, "TEAM1", hashOf(4)});
  fake.raw("/team-only", CodeSigningInfo{std::nullopt, "TEAM1", {}});
  fake.raw("/unsigned", CodeSigningInfo{});
  // Assigned directly because raw takes only facts, not a failure.
  fake.code["/unreadable"] = std::unexpected(CodeSigningFailure{Stage::signingInformation, 100013});
  // Quoted as it stands, this would close the string early and give a requirement that parses but
  // also admits another identifier. The parser cannot catch that, so the characters have to be
  // checked before the text is built.
  fake.raw("/quote-id", CodeSigningInfo{"a\" or identifier \"b", "TEAM1", hashOf(5)});
  fake.raw("/slash-team", CodeSigningInfo{"tool", "TE\\AM", hashOf(5)});
  fake.raw("/control-id", CodeSigningInfo{"to\nol", "TEAM1", hashOf(5)});

  // The second field holds the expected requirement when kind is set and the expected error
  // message when it is empty.
  struct Case {
    std::string path;
    std::string requirementOrFailure;
    std::string kind;  // empty: a failure
  };
  const std::vector<Case> cases = {
      {"/dev-id", team1("com.x.tool", "TEAM1"), "team"},
      {"/adhoc", "cdhash H\"" + hexOf(7) + "\"", "cdhash"},
      {"/empty-team", "cdhash H\"" + hexOf(3) + "\"", "cdhash"},
      {"/team-no-identifier", "cdhash H\"" + hexOf(4) + "\"", "cdhash"},
      {"/team-only", "/team-only has no code digest to pin — is it a program?", ""},
      {"/unsigned", "/unsigned has no code digest to pin — is it a program?", ""},
      {"/missing", "cannot find the program of /missing: no program file is there", ""},
      {"/unreadable", "cannot read the code identity of /unreadable: Permission denied", ""},
      {"/quote-id", "/quote-id carries a signing identifier that cannot be quoted in a requirement", ""},
      {"/slash-team", "/slash-team carries a team identifier that cannot be quoted in a requirement", ""},
      {"/control-id", "/control-id carries a signing identifier that cannot be quoted in a requirement", ""},
  };
  for (const auto& c : cases) {
    auto pin = YorvPeer::make(c.path, fake);
    if (c.kind.empty()) {
      ASSERT_FALSE(pin) << c.path;
      EXPECT_EQ(pin.error(), c.requirementOrFailure);
    } else {
      ASSERT_TRUE(pin) << c.path << ": " << pin.error();
      EXPECT_EQ(*pin, (YorvPeer::Pin{c.requirementOrFailure, c.kind}));
    }
  }

  auto d = YorvPeer::describe("/empty-team", fake);
  ASSERT_TRUE(d);
  // describe turns the empty team into null, so later code has one form of "no team" to deal with.
  // An empty digest is treated the same way below.
  EXPECT_EQ(*d, (YorvPeer::Signature{"tool", std::nullopt, hashOf(3)}));
  d = YorvPeer::describe("/team-only", fake);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (YorvPeer::Signature{std::nullopt, "TEAM1", std::nullopt}));
  // describe succeeds with a team alone, but a team without an identifier or digest is not enough
  // for a pin.
  EXPECT_FALSE(d->pinnable());
  EXPECT_EQ(YorvPeer::describe("/unsigned", fake).error(), "/unsigned has no code digest to pin — is it a program?");

  // Comes after the table because the fake is shared and the switch stays off from here on. The
  // error must carry the whole text that was built.
  fake.parses = false;
  EXPECT_EQ(YorvPeer::make("/dev-id", fake).error(),
            "built an unparseable team requirement: " + team1("com.x.tool", "TEAM1"));
  EXPECT_EQ(YorvPeer::make("/adhoc", fake).error(),
            "built an unparseable code digest requirement: cdhash H\"" + hexOf(7) + "\"");
}

// makeRoles joins the callers into one admission requirement and also keeps a pin for each role,
// so the roles have to be distinguishable from one another. A required program that cannot be
// pinned fails the call, while an optional one is dropped with its reason.
TEST(YorvPeer, MakeRolesRules) {
  FakeSigning fake;
  fake.team("/shell", "shell", "TEAM1", 1);
  fake.team("/mcp", "vesk-mcp", "TEAM1", 2);
  fake.team("/driver", "vesk-onboarding-driver", "TEAM1", 3);
  fake.team("/other-team", "other", "TEAM2", 4);
  // Its digest differs from that of /shell, but a team requirement looks at identifier and team,
  // so the two still clash.
  fake.team("/shell-again", "shell", "TEAM1", 5);
  fake.adhoc("/a", 10);
  fake.adhoc("/b", 20);
  fake.adhoc("/c", 30);
  // Another path with the digest of /a, which leaves the digest form no way to tell the two apart.
  fake.adhoc("/a-copy", 10);
  fake.raw("/team-only", CodeSigningInfo{std::nullopt, "TEAM1", {}});
  fake.raw("/quote", CodeSigningInfo{"x\"y", "TEAM1", hashOf(40)});
  const std::string teamAdmission =
      "(identifier \"shell\" or identifier \"vesk-mcp\" or identifier \"vesk-onboarding-driver\")" + kFixed +
      "TEAM1\"";
  auto tPin = [](const std::string& id) { return YorvPeer::Pin{team1(id, "TEAM1"), "team"}; };
  auto cPin = [](std::uint8_t h) { return YorvPeer::Pin{"cdhash H\"" + hexOf(h) + "\"", "cdhash"}; };
  using Members = std::vector<std::optional<YorvPeer::Pin>>;
  using DroppedList = std::vector<YorvPeer::Dropped>;
  const std::string missing = "cannot find the program of /missing: no program file is there";

  struct Case {
    std::string name;
    std::string required;
    // A null entry is a role that is not in use. It keeps its place in members but is not listed
    // as dropped.
    std::vector<std::optional<std::string>> optional;
    std::expected<YorvPeer::Roles, std::string> expected;
  };
  // The required role is member 0 and the optional ones follow, so a dropped index counts from the
  // required role: with {"/missing", "/driver"} the first optional entry is reported as 1 and the
  // driver stays member 2. The admission text skips the empty places. A dropped entry does not
  // excuse the others: a team-signed shell with an ad-hoc caller fails even when the entry between
  // them was dropped.
  const std::vector<Case> cases = {
      {"one team, three roles", "/shell", {"/mcp", "/driver"},
       YorvPeer::Roles{{teamAdmission, "team"}, Members{tPin("shell"), tPin("vesk-mcp"), tPin("vesk-onboarding-driver")}, {}}},
      {"required role only", "/shell", {}, YorvPeer::Roles{tPin("shell"), Members{tPin("shell")}, {}}},
      {"absent optional entries", "/shell", {std::nullopt, std::nullopt},
       YorvPeer::Roles{tPin("shell"), Members{tPin("shell"), std::nullopt, std::nullopt}, {}}},
      {"unreadable launcher is dropped", "/shell", {"/missing", "/driver"},
       YorvPeer::Roles{{"(identifier \"shell\" or identifier \"vesk-onboarding-driver\")" + kFixed + "TEAM1\"", "team"},
                       Members{tPin("shell"), std::nullopt, tPin("vesk-onboarding-driver")},
                       DroppedList{{1, missing}}}},
      {"unreadable driver is dropped", "/shell", {"/mcp", "/missing"},
       YorvPeer::Roles{{"(identifier \"shell\" or identifier \"vesk-mcp\")" + kFixed + "TEAM1\"", "team"},
                       Members{tPin("shell"), tPin("vesk-mcp"), std::nullopt}, DroppedList{{2, missing}}}},
      {"unpinnable optional is dropped", "/shell", {"/team-only", std::nullopt},
       YorvPeer::Roles{tPin("shell"), Members{tPin("shell"), std::nullopt, std::nullopt},
                       DroppedList{{1, "/team-only is signed in a form this build cannot pin"}}}},
      {"unquotable optional is dropped", "/shell", {"/quote"},
       YorvPeer::Roles{tPin("shell"), Members{tPin("shell"), std::nullopt},
                       DroppedList{{1, "/quote carries a signing identifier that cannot be quoted in a requirement"}}}},
      {"team-signed shell with an ad-hoc launcher", "/shell", {"/missing", "/a"},
       std::unexpected(std::string("cannot pin a mix of Developer ID and ad-hoc signed callers"))},
      {"required role unreadable", "/missing", {"/mcp"}, std::unexpected(missing)},
      {"required role unpinnable", "/team-only", {"/mcp"},
       std::unexpected(std::string("/team-only is signed in a form this build cannot pin"))},
      {"two teams", "/shell", {"/mcp", "/other-team"},
       std::unexpected(std::string("the callers are signed by 2 different teams"))},
      {"shared identifier", "/shell", {"/mcp", "/shell-again"},
       std::unexpected(std::string("two callers share one signing identifier, so no requirement can tell them apart: "
                                   "shell, vesk-mcp, shell"))},
      {"ad hoc roles", "/a", {"/b", "/c"},
       YorvPeer::Roles{{"cdhash H\"" + hexOf(10) + "\" or cdhash H\"" + hexOf(20) + "\" or cdhash H\"" + hexOf(30) + "\"",
                        "cdhash"},
                       Members{cPin(10), cPin(20), cPin(30)}, {}}},
      {"ad hoc with a gap", "/a", {std::nullopt, "/c"},
       YorvPeer::Roles{{"cdhash H\"" + hexOf(10) + "\" or cdhash H\"" + hexOf(30) + "\"", "cdhash"},
                       Members{cPin(10), std::nullopt, cPin(30)}, {}}},
      {"shared cdhash", "/a", {"/a-copy"},
       std::unexpected(std::string("two callers are one program file, so no requirement can tell them apart"))},
  };
  for (const auto& c : cases) {
    auto roles = YorvPeer::makeRoles(c.required, c.optional, fake);
    if (!c.expected) {
      ASSERT_FALSE(roles) << c.name;
      EXPECT_EQ(roles.error(), c.expected.error()) << c.name;
    } else {
      ASSERT_TRUE(roles) << c.name << ": " << roles.error();
      // Compared part by part, so a failure shows which of the three is wrong.
      EXPECT_EQ(roles->admission, c.expected->admission) << c.name;
      EXPECT_EQ(roles->members, c.expected->members) << c.name;
      EXPECT_EQ(roles->dropped, c.expected->dropped) << c.name;
    }
  }

  // The admission requirement is parsed before it is returned.
  fake.parses = false;
  // The reported text contains both digests, which shows that the joined requirement is what the
  // parser was given, not the pin of a single role.
  EXPECT_EQ(YorvPeer::makeRoles("/a", {"/b"}, fake).error(),
            "built an unparseable code digest requirement: cdhash H\"" + hexOf(10) + "\" or cdhash H\"" + hexOf(20) + "\"");
  EXPECT_EQ(YorvPeer::makeRoles("/shell", {}, fake).error(),
            "built an unparseable team requirement: " + team1("shell", "TEAM1"));
}

// makeSet has no roles to tell apart, so the same path may appear twice and is repeated in the
// text. Entries that cannot be pinned are left out as long as another one can be.
TEST(YorvPeer, MakeSetRules) {
  FakeSigning fake;
  fake.team("/t1", "one", "TEAM1");
  fake.team("/t2", "two", "TEAM1");
  fake.team("/t3", "three", "TEAM2");
  fake.adhoc("/a", 10);
  fake.adhoc("/b", 20);
  fake.raw("/team-only", CodeSigningInfo{std::nullopt, "TEAM1", {}});
  fake.raw("/quote", CodeSigningInfo{"q\"", "TEAM1", {}});
  struct Case {
    std::vector<std::string> paths;
    std::string requirementOrFailure;
    std::string kind;
  };
  // When nothing can be pinned, the reasons are joined with "; " in the order of the paths, and an
  // empty list has a message of its own. Mixing forms fails here as in makeRoles, but the message
  // also counts both sides: two team-signed paths and one ad-hoc path give "2 with a team, 1
  // without".
  const std::vector<Case> cases = {
      {{"/t1", "/t2"}, "(identifier \"one\" or identifier \"two\")" + kFixed + "TEAM1\"", "team"},
      {{"/t1", "/t1"}, "(identifier \"one\" or identifier \"one\")" + kFixed + "TEAM1\"", "team"},
      {{"/t1"}, team1("one", "TEAM1"), "team"},
      {{"/a", "/b", "/a"},
       "cdhash H\"" + hexOf(10) + "\" or cdhash H\"" + hexOf(20) + "\" or cdhash H\"" + hexOf(10) + "\"", "cdhash"},
      {{"/missing", "/a"}, "cdhash H\"" + hexOf(10) + "\"", "cdhash"},
      {{"/t1", "/team-only"}, team1("one", "TEAM1"), "team"},
      {{"/t1", "/t2", "/a"}, "cannot pin a mix of Developer ID and ad-hoc signed callers: 2 with a team, 1 without", ""},
      {{"/t1", "/t3"}, "the callers are signed by 2 different teams", ""},
      {{"/missing", "/team-only", "/quote"},
       "cannot find the program of /missing: no program file is there; /team-only is signed in a form this build cannot "
       "pin; /quote carries a signing identifier that cannot be quoted in a requirement",
       ""},
      {{}, "there is no executable to pin", ""},
  };
  for (const auto& c : cases) {
    auto pin = YorvPeer::makeSet(c.paths, fake);
    if (c.kind.empty()) {
      ASSERT_FALSE(pin) << c.requirementOrFailure;
      EXPECT_EQ(pin.error(), c.requirementOrFailure);
    } else {
      ASSERT_TRUE(pin) << pin.error();
      EXPECT_EQ(*pin, (YorvPeer::Pin{c.requirementOrFailure, c.kind}));
    }
  }
}

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/yorv-peer-pin-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    // With an error code, a failed removal is ignored instead of thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& bytes, std::filesystem::perms mode) const {
    std::string p = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the mode changes. Setting the mode last also allows modes without write permission.
    std::ofstream(p, std::ios::binary) << bytes;
    std::filesystem::permissions(p, mode);
    return p;
  }
};

std::string cdhashText(const std::string& bytes) {
  // The first 40 hex digits are 20 bytes, the length of the digests used above.
  return "cdhash H\"" + platform::sha256Hex(bytes).substr(0, 40) + "\"";
}

}  // namespace

TEST(YorvPeer, RealExecutablesArePinnedByTheirBytes) {
  using std::filesystem::perms;
  Scratch s;
  const auto exec = perms::owner_all | perms::group_read | perms::group_exec;
  std::string shell = s.file("Ombrel Viraro.app/Contents/MacOS/VeskYorvShell", "shell program", exec);
  // Names the shell as the bundle's executable, which is how the bundle path leads to that program
  // and not to the launcher beside it.
  s.file("Ombrel Viraro.app/Contents/Info.plist",
         "<plist><dict><key>CFBundleIdentifier</key><string>net.ombrel.vesk.yorv</string>"
         "<key>CFBundleExecutable</key><string>VeskYorvShell</string></dict></plist>",
         perms::owner_read | perms::owner_write);
  std::string launcher = s.file("Ombrel Viraro.app/Contents/MacOS/vesk-mcp", "launcher program", exec);
  std::string copy = s.file("copy/VeskYorvShell", "shell program", exec);
  std::string data = s.file("notes.txt", "not a program", perms::owner_read | perms::owner_write);
  const std::string bundle = s.path + "/Ombrel Viraro.app";

  auto pin = YorvPeer::make(bundle);
  ASSERT_TRUE(pin) << pin.error();
  EXPECT_EQ(*pin, (YorvPeer::Pin{cdhashText("shell program"), "cdhash"}));
  EXPECT_TRUE(YorvPeer::satisfies(shell, pin->requirement));
  // The copy has the same bytes in another directory, so the pin follows the content and not the
  // path.
  EXPECT_TRUE(YorvPeer::satisfies(copy, pin->requirement));
  EXPECT_FALSE(YorvPeer::satisfies(launcher, pin->requirement));

  auto d = YorvPeer::describe(launcher);
  ASSERT_TRUE(d);
  // These files carry no signature of their own, yet an identifier is reported: the file name.
  EXPECT_EQ(d->identifier, "vesk-mcp");
  EXPECT_FALSE(d->team);

  auto roles = YorvPeer::makeRoles(bundle, {launcher, s.path + "/missing"});
  ASSERT_TRUE(roles) << roles.error();
  EXPECT_EQ(roles->admission.requirement, cdhashText("shell program") + " or " + cdhashText("launcher program"));
  ASSERT_EQ(roles->members.size(), 3u);
  EXPECT_EQ(roles->members[1], (YorvPeer::Pin{cdhashText("launcher program"), "cdhash"}));
  EXPECT_FALSE(roles->members[2]);
  ASSERT_EQ(roles->dropped.size(), 1u);
  EXPECT_EQ(roles->dropped[0].index, 2);
  // Only the start of the reason is compared, so the wording after the colon is left open.
  EXPECT_EQ(roles->dropped[0].reason.rfind("cannot find the program of " + s.path + "/missing: ", 0), 0u);

  // The same bytes under two roles cannot be told apart.
  EXPECT_EQ(YorvPeer::makeRoles(bundle, {copy}).error(),
            "two callers are one program file, so no requirement can tell them apart");
  EXPECT_EQ(YorvPeer::make(data).error(), data + " has no code digest to pin — is it a program?");
}
