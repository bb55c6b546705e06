#include "CodeSigning.hpp"
#include "PeerCredentials.hpp"
#include "PeerTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

using peertest::TempDir;
using peertest::writeFile;

namespace {

const std::string kTeamOne =
    "identifier \"vesk-mcp\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"TEAM123456\"";
const std::string kTeamThree =
    "(identifier \"A\" or identifier \"b.c\" or identifier \"d e\") and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
    "leaf[subject.OU] = \"T\"";
const std::string kHash = "00112233445566778899aabbccddeeff00112233";

}  // namespace

TEST(CodeSigning, ExecutableIsAdHocSignedByNameAndDigest) {
  TempDir dir;
  writeFile(dir / "tool", "#!/bin/sh\nexit 0\n", 0755);
  auto info = platform::staticSigningInformation(dir / "tool");
  ASSERT_TRUE(info) << info.error().status;
  EXPECT_EQ(info->identifier, "tool");
  EXPECT_FALSE(info->team);
  EXPECT_EQ(platform::hexLower(info->cdhash.data(), info->cdhash.size()),
            platform::sha256Hex("#!/bin/sh\nexit 0\n").substr(0, 40));

  // Through a link the code is the file linked to.
  ASSERT_EQ(::symlink((dir / "tool").c_str(), (dir / "alias").c_str()), 0);
  auto viaLink = platform::staticSigningInformation(dir / "alias");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->identifier, "tool");
  EXPECT_EQ(viaLink->cdhash, info->cdhash);

  // A file that is not a program carries no signature at all.
  writeFile(dir / "data", "not a program", 0644);
  auto data = platform::staticSigningInformation(dir / "data");
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->identifier);
  EXPECT_TRUE(data->cdhash.empty());
}

TEST(CodeSigning, BundleStandsForItsMainExecutable) {
  TempDir dir;
  std::string app = dir / "Ombrel Viraro.app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  writeFile(app + "/Contents/Info.plist",
            "<plist><dict><key>CFBundleIdentifier</key><string>net.example.x</string>"
            "<key>CFBundleExecutable</key><string>VeskYorvShell</string></dict></plist>",
            0644);
  writeFile(app + "/Contents/MacOS/VeskYorvShell", "shell bytes", 0755);
  for (std::string location : {app, app + "/"}) {
    auto info = platform::staticSigningInformation(location);
    ASSERT_TRUE(info) << location;
    EXPECT_EQ(info->identifier, "VeskYorvShell");
    EXPECT_EQ(platform::hexLower(info->cdhash.data(), 20), platform::sha256Hex("shell bytes").substr(0, 40));
  }

  // A folder that is not a bundle, a bundle without a property list, and a
  // path that does not exist are no code at all.
  std::filesystem::create_directories(dir / "Broken.app/Contents/MacOS");
  for (std::string location : {dir.path, dir / "Broken.app", dir / "missing"}) {
    auto info = platform::staticSigningInformation(location);
    ASSERT_FALSE(info) << location;
    EXPECT_EQ(info.error().stage, platform::CodeSigningFailure::Stage::staticCode);
    EXPECT_EQ(info.error().status, platform::kCodeStatusStaticCodeNotFound);
  }
}

// Every status a check can end with reads as what went wrong, with no code
// number a person would have to look up.
TEST(CodeSigning, EveryStatusReadsAsWhatWentWrong) {
  struct Row {
    int status;
    std::string words;
  };
  const std::vector<Row> rows = {
      {platform::kCodeStatusStaticCodeNotFound, "no program file is there"},
      {platform::kCodeStatusRequirementFailed, "the code identity does not match the requirement"},
      {platform::kCodeStatusErrnoBase + EACCES, "Permission denied"},
      {platform::kCodeStatusErrnoBase + EFBIG, "the program file is larger than 512 MiB"},
      {platform::kCodeStatusErrnoBase + EAGAIN, "the program file changed while it was read"},
      {-1, "an unknown failure (-1)"},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::codeStatusText(r.status), r.words) << r.status;

  // A file that cannot be opened says why.
  TempDir dir;
  const std::string locked = dir / "locked";
  writeFile(locked, "#!/bin/sh\n", 0000);
  if (::geteuid() != 0) {
    auto info = platform::staticSigningInformation(locked);
    ASSERT_FALSE(info);
    EXPECT_EQ(platform::codeStatusText(info.error().status), "Permission denied");
  }
}

TEST(CodeSigning, DigestFollowsEveryChangeOfTheFile) {
  TempDir dir;
  std::string path = dir / "tool";
  writeFile(path, "AAAA", 0755);
  auto first = platform::staticSigningInformation(path);
  // Rewritten in place, same size: the cached digest must not be reused.
  writeFile(path, "BBBB", 0755);
  auto second = platform::staticSigningInformation(path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->cdhash, second->cdhash);
  EXPECT_EQ(platform::hexLower(second->cdhash.data(), 20), platform::sha256Hex("BBBB").substr(0, 40));
}

TEST(CodeSigning, PeersRunningOneLargeProgramHaveItReadOnce) {
  TempDir dir;
  std::string path = dir / "large-tool";
  writeFile(path, std::string(48u << 20, 'x'), 0755);
  // Eight admissions at once for processes of the same file, as a burst of
  // connections from copies of one program arrives.
  const std::uint64_t before = platform::codeDigestsRead();
  std::vector<std::thread> callers;
  std::vector<platform::CodeBytes> digests(8);
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < digests.size(); ++i)
    callers.emplace_back([&, i] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ++ready;
      while (ready < static_cast<int>(digests.size())) std::this_thread::yield();
      auto info = platform::signingInformationOfDescriptor(fd, "large-tool", true);
      ::close(fd);
      if (info) digests[i] = info->cdhash;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(platform::codeDigestsRead() - before, 1u);
  for (const auto& d : digests) EXPECT_EQ(d, digests[0]);
  EXPECT_EQ(digests[0].size(), 20u);
}

// A short-lived program pins a program on disk and then checks the process
// that answers it, started from that file: the remembering services read the
// file through once, for the pin; the peer check and later pins take that
// digest while the file's identity stays. The plain services read it each time.
TEST(CodeSigning, ThePinOfTheRememberingServicesServesTheCheckOfItsRunningPeer) {
  TempDir dir;
  const std::string path = dir / "peer-tool";
  peertest::copyExecutable("/bin/sleep", path, "\na copy of its own\n");
  const std::uint64_t before = platform::codeDigestsRead();
  auto pinned = platform::rememberingCodeSigning().copySigningInformation(path);
  ASSERT_TRUE(pinned) << pinned.error().status;
  EXPECT_EQ(platform::codeDigestsRead() - before, 1u);
  const std::string requirement = "cdhash H\"" + platform::hexLower(pinned->cdhash.data(), 20) + "\"";
  EXPECT_EQ(requirement, peertest::cdhashRequirementOf(path));

  std::string program = path, seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  auto token = platform::auditTokenOfCredentials(pid, ::geteuid(), ::getegid());
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(platform::verdict(*token, requirement));
  EXPECT_TRUE(platform::rememberingCodeSigning().staticCodeSatisfies(path, requirement));
  EXPECT_EQ(platform::codeDigestsRead() - before, 1u);
  EXPECT_TRUE(platform::liveCodeSigning().staticCodeSatisfies(path, requirement));
  EXPECT_EQ(platform::codeDigestsRead() - before, 2u);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // Another file in its place is another identity: read, and its own digest.
  peertest::copyExecutable("/bin/sleep", path + ".new", "\nanother copy\n");
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  auto replaced = platform::rememberingCodeSigning().copySigningInformation(path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(platform::codeDigestsRead() - before, 3u);
  EXPECT_NE(replaced->cdhash, pinned->cdhash);
  EXPECT_FALSE(platform::rememberingCodeSigning().staticCodeSatisfies(path, requirement));
}

TEST(CodeSigning, ParserAcceptsExactlyTheFormsThisSystemWrites) {
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {kTeamOne, true},
      {kTeamThree, true},
      {"cdhash H\"" + kHash + "\"", true},
      {"cdhash H\"" + kHash + "\" or cdhash H\"" + kHash + "\" or cdhash H\"" + kHash + "\"", true},
      {"((cdhash H\"" + kHash + "\"))", true},
      {"identifier \"x\"", true},
      {"  identifier\t\"x\"\n", true},
      // Not in the language, or not written by this system.
      {"", false},
      {"()", false},
      {"() and anchor apple generic", false},
      {"identifier \"\"", false},
      {"identifier x", false},
      {"identifier = \"x\"", false},
      {"identifier \"x\" and", false},
      {"or identifier \"x\"", false},
      {"identifier \"x\" identifier \"y\"", false},
      {"identifier \"x", false},
      {"identifier \"a\\\"b\"", false},
      {"identifier \"a\nb\"", false},
      {"(identifier \"x\"", false},
      {"identifier \"x\")", false},
      {"anchor apple", false},
      {"anchor trusted", false},
      {"certificate 2[field.1.2.840.113635.100.6.2.6]", false},
      {"certificate leaf[field.1.2.3]", false},
      {"certificate leaf[subject.OU] \"T\"", false},
      {"certificate leaf[subject.CN] = \"T\"", false},
      {"info[CFBundleVersion] = \"1\"", false},
      {"cdhash H\"" + kHash.substr(2) + "\"", false},
      {"cdhash H\"" + kHash + "00\"", false},
      {"cdhash H\"00112233445566778899AABBCCDDEEFF00112233\"", false},
      {"cdhash H\"0011223344556677889gaabbccddeeff00112233\"", false},
      {"cdhash \"" + kHash + "\"", false},
      {"cdhash H \"" + kHash + "\"", false},
      {std::string(100, '(') + "identifier \"x\"" + std::string(100, ')'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::CodeRequirement::parse(c.text).has_value(), c.parses) << c.text;
}

TEST(CodeSigning, OnlyTheExactBinarySatisfiesItsCdhash) {
  TempDir dir;
  writeFile(dir / "a", "program a", 0755);
  writeFile(dir / "b", "program b", 0755);
  const auto& cs = platform::liveCodeSigning();
  std::string a = "cdhash H\"" + peertest::cdhashHex(dir / "a") + "\"";
  std::string b = "cdhash H\"" + peertest::cdhashHex(dir / "b") + "\"";
  EXPECT_TRUE(cs.staticCodeSatisfies(dir / "a", a));
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "b", a));
  EXPECT_TRUE(cs.staticCodeSatisfies(dir / "b", a + " or " + b));
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "a", "identifier \"a\" and " + b));
  EXPECT_TRUE(cs.staticCodeSatisfies(dir / "a", "identifier \"a\""));

  // No team form is ever satisfied: nothing vouches for a team here.
  std::string team = kTeamOne;
  team.replace(team.find("vesk-mcp"), 8, "a");
  EXPECT_TRUE(cs.requirementParses(team));
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "a", team));
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "a", "(identifier \"a\" or identifier \"b\") and anchor apple generic"));

  // Unreadable pieces give false, never a crash.
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "missing", a));
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "a", "cdhash"));

  // Changed by one byte, the file no longer satisfies its old pin.
  writeFile(dir / "a", "program a.", 0755);
  EXPECT_FALSE(cs.staticCodeSatisfies(dir / "a", a));
}
