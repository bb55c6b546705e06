/*
 * Covers the secrets kept in the run folder: the cluster password in pg.pw, the role password in
 * role.pw, and short-lived password files for a database client. Random tokens and the escaping of
 * password file lines are tested by themselves, without a home. The fixture tests then follow the
 * files through their life: made once, read back exactly, replaced or refused, removed after use,
 * and swept when an earlier process left them behind. The error sentences are compared too, since
 * they must explain the failure without showing the secret.
 */
#include "core/Secrets.hpp"

#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

using helper::Secrets;
using helper::YorvError;
using helper::YorvResult;
using namespace testsupport;

namespace {

class SecretsTest : public ::testing::Test {
 protected:
  ScratchHome scratch;
  std::string run() { return scratch.appHome() + "/run"; }
  // Not part of SetUp, because some tests need the run folder to be absent.
  void makeRun() {
    makeDirs(run());
    makeDirs(scratch.appHome() + "/logs");
  }
};

}  // namespace

TEST(SecretsToken, LengthsAndAlphabet) {
  // The token has six bits to a character and no padding: 16 bytes are 128 bits, which take 22
  // characters, 24 bytes fill 32 exactly, and 32 bytes take 43.
  for (auto [bytes, chars] : {std::pair{16u, 22u}, {24u, 32u}, {32u, 43u}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto t = Secrets::randomToken(bytes);
      EXPECT_EQ(t.size(), chars);
      EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << t;
      seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 20u);
  }
}

TEST(SecretsLine, Escaping) {
  struct Case {
    const char *host, *database, *user, *password;
    long port;
    const char* line;
  };
  // Colon separates the fields and backslash escapes, so both are escaped inside a field: the host
  // ::1 becomes \:\:1. Doubling the backslash has to leave the added escapes alone, or x\:y would
  // come out wrong. Empty fields keep their colons, so the field count stays at five.
  const Case cases[] = {
      {"127.0.0.1", "vesk_viraro", "vesk", "pw", 5432, "127.0.0.1:5432:vesk_viraro:vesk:pw\n"},
      {"127.0.0.1", "db", "a:b", "p", 1, "127.0.0.1:1:db:a\\:b:p\n"},
      // A backslash before a colon: doubled, then the colon escaped.
      {"127.0.0.1", "db", "u", "x\\:y", 5432, "127.0.0.1:5432:db:u:x\\\\\\:y\n"},
      {"::1", "d\\b", "u", "back\\slash", 65535, "\\:\\:1:65535:d\\\\b:u:back\\\\slash\n"},
      {"h", "", "", "", 0, "h:0:::\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Secrets::passwordFileLine(c.host, c.port, c.database, c.user, c.password), c.line);
}

TEST_F(SecretsTest, NewClusterPasswordIsNeverReplaced) {
  makeRun();
  ASSERT_TRUE(Secrets::writeNewClusterPGPassword("first"));
  EXPECT_EQ(readFile(run() + "/pg.pw"), "first");
  EXPECT_EQ(modeOf(run() + "/pg.pw"), 0600u);

  // The file stands for a cluster that already exists, so a second password is refused, the
  // message adds what would be lost, and the first one stays readable.
  auto r = Secrets::writeNewClusterPGPassword("second");
  ASSERT_FALSE(r);
  const std::string path = run() + "/pg.pw";
  EXPECT_EQ(r.error().message,
            "refusing to overwrite " + path +
                ": something is already there, and this file is the only record of a secret that cannot be "
                "recovered from anywhere else. " +
                path +
                " holds the password for a cluster this library created earlier, and replacing it would leave "
                "that database unopenable.");
  EXPECT_EQ(readFile(path), "first");

  // Replacing is for the recorded password only.
  ASSERT_TRUE(Secrets::writePGPassword("third"));
  EXPECT_EQ(Secrets::readPGPassword(), "third");
}

TEST_F(SecretsTest, OtherPublishFailuresSayWhatFailed) {
  // With no folder to write in, the failure is not "already there". The message must therefore not
  // speak of an earlier cluster's password, and must not carry the password that could not be
  // saved.
  auto r = Secrets::writeNewClusterPGPassword("s3cr3t-value");  // no run/ folder
  ASSERT_FALSE(r);
  const std::string prefix = "the new cluster's superuser password was not recorded: could not create " + run() +
                             "/.pg.pw.";
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().message.find("holds the password"), std::string::npos);
  EXPECT_EQ(r.error().message.find("s3cr3t-value"), std::string::npos);
}

TEST_F(SecretsTest, ReadingPasswords) {
  makeRun();
  auto missing = Secrets::readPGPassword();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not read " + run() + "/pg.pw: No such file or directory");
  // An empty file is a password of no characters, not a failure, and the spaces and line feed
  // below come back untrimmed. Trimming would change a password that really has them.
  writeFile(run() + "/pg.pw", "");
  EXPECT_EQ(Secrets::readPGPassword(), "");
  writeFile(run() + "/pg.pw", " spaced \n");
  EXPECT_EQ(Secrets::readPGPassword(), " spaced \n");
}

TEST_F(SecretsTest, RolePasswordIsMadeOnceAndKept) {
  makeRun();
  // An empty role.pw counts as no password yet, so it is filled instead of being returned.
  writeFile(run() + "/role.pw", "");
  auto first = Secrets::ensureRolePassword();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(readFile(run() + "/role.pw"), *first);  // no line feed
  EXPECT_EQ(modeOf(run() + "/role.pw"), 0600u);
  // A second call gives back the recorded password; a new one is made after the file is gone.
  EXPECT_EQ(Secrets::ensureRolePassword(), *first);
  ::unlink((run() + "/role.pw").c_str());
  auto second = Secrets::ensureRolePassword();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(SecretsTest, TemporaryPasswordFileLivesOnlyForTheBody) {
  makeRun();
  std::string seen;
  // The path is good only inside the body, so `seen` keeps it for the check that the file is gone
  // afterwards. The body's own result, here 7, is handed back to the caller.
  auto r = Secrets::withPasswordFile("127.0.0.1", 5432, "db", "u:ser", "pw", [&](const std::string& p) {
    seen = p;
    EXPECT_EQ(readFile(p), "127.0.0.1:5432:db:u\\:ser:pw\n");
    EXPECT_EQ(modeOf(p), 0600u);
    return YorvResult<int>(7);
  });
  EXPECT_EQ(r, 7);
  auto name = seen.substr(seen.rfind('/') + 1);
  EXPECT_EQ(name.rfind(".pgpass." + std::to_string(::getpid()) + ".", 0), 0u);
  // The name carries the pid and a tag of eight characters; the pid is what lets the sweep know
  // its own process's files.
  EXPECT_EQ(name.size(), std::string(".pgpass." + std::to_string(::getpid()) + ".").size() + 8);
  EXPECT_FALSE(exists(seen));

  // A failing body must not leave the password on disk, and its error comes back unchanged.
  auto failed = Secrets::withPasswordFile("h", 1, "d", "u", "p", [&](const std::string& p) -> YorvResult<> {
    seen = p;
    return std::unexpected(YorvError("the client failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the client failed");
  EXPECT_FALSE(exists(seen));
  EXPECT_EQ(listNames(run()), std::vector<std::string>{});

  ::rmdir(run().c_str());
  // Without the run folder the file cannot be written, and the body must not run with a path to
  // nothing.
  bool ran = false;
  auto unwritten = Secrets::withPasswordFile("h", 1, "d", "u", "p", [&](const std::string&) -> YorvResult<> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(unwritten);
  EXPECT_FALSE(ran);
}

TEST_F(SecretsTest, SweepTakesLeftoversButNotOurOwnLiveFile) {
  // Nothing to sweep is a count of 0, even when the folder itself is absent.
  EXPECT_EQ(Secrets::sweepStalePasswordFiles(), 0);  // no run/ folder
  makeRun();
  writeFile(run() + "/.pgpass.123.ABCDEF12", "h:1:d:u:p\n");
  writeFile(run() + "/pg.pw", "a");
  writeFile(run() + "/role.pw", "b");
  // Has the shape of a real temporary name with this process's pid, as a file still in use by a
  // client would.
  const std::string mine = ".pgpass." + std::to_string(::getpid()) + ".0011AABB";
  writeFile(run() + "/" + mine, "h:1:d:u:p\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Secrets::sweepStalePasswordFiles(), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("removed a stranded password file from a previous run: .pgpass.123.ABCDEF12\n"),
            std::string::npos);
  // One of the four files is gone: the sweep goes by the .pgpass name and the pid in it, so the
  // two lasting passwords and the live file stay.
  EXPECT_EQ(listNames(run()), (std::vector<std::string>{mine, "pg.pw", "role.pw"}));
}
