#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "core/Spawn.hpp"

#include "System.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::CLIEnvironment;
using namespace testsupport;

namespace {

CLIEnvironment::Values sample() {
  CLIEnvironment::Values v;
  v.appHome = "/home/u/.local/share/net.ombrel.vesk.yorv";
  v.pgPort = 54321;
  v.webPort = 8123;
  v.database = "vesk_viraro";
  v.user = "vesk";
  v.passwordFile = v.appHome + "/run/role.pw";
  v.passFile = v.appHome + "/run/cli.pgpass";
  v.helperPid = 4242;
  return v;
}

}  // namespace

TEST(CLIEnvironment, RendersTheScript) {
  auto v = sample();
  const std::string head =
      "# Written by the Vesk Viraro helper each time its services are ready, and\n"
      "# removed when they stop. Do not edit: the next start replaces it.\n"
      "# Load it with scripts/vesk-env, which checks it first.\n"
      "export VESK_VIRARO_DIR='/home/u/.local/share/net.ombrel.vesk.yorv'\n"
      "export DB_HOST='127.0.0.1'\n"
      "export DB_PORT='54321'\n"
      "export DB_NAME='vesk_viraro'\n"
      "export DB_USER='vesk'\n"
      "export DB_PASSWORD_FILE='/home/u/.local/share/net.ombrel.vesk.yorv/run/role.pw'\n"
      "export PGHOST='127.0.0.1'\n"
      "export PGPORT='54321'\n"
      "export PGDATABASE='vesk_viraro'\n"
      "export PGUSER='vesk'\n"
      "export PGPASSFILE='/home/u/.local/share/net.ombrel.vesk.yorv/run/cli.pgpass'\n";
  EXPECT_EQ(CLIEnvironment::render(v),
            head + "export VESK_WEB_URL='http://127.0.0.1:8123'\nexport VESK_YORV_HELPER_PID='4242'\n");
  v.webPort = 0;
  EXPECT_EQ(CLIEnvironment::render(v), head + "export VESK_YORV_HELPER_PID='4242'\n");
  EXPECT_EQ(CLIEnvironment::quote("/tmp/it's"), "'/tmp/it'\\''s'");
}

TEST(CLIEnvironment, ScriptReadsBackThroughTheShell) {
  ScratchDir dir;
  auto v = sample();
  v.appHome = dir.path() + "/it's a \"home\" with $HOME and `cmd` \\ and\nline";
  v.user = "o'brien";
  v.database = "'';'";
  ASSERT_TRUE(CLIEnvironment::publish(v, "pw:with\\odd", dir.path()));
  auto c = helper::Spawn::capture(
      "/bin/sh",
      {"-c", ". \"$1\" && printf '%s|' \"$VESK_VIRARO_DIR\" \"$DB_USER\" \"$PGDATABASE\" \"$PGPORT\" "
             "\"$VESK_WEB_URL\" \"$VESK_YORV_HELPER_PID\"",
       "sh", dir.path() + "/env.sh"},
      helper::Spawn::Environment{{"PATH", "/usr/bin:/bin"}}, 10);
  ASSERT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(c.output, v.appHome + "|o'brien|'';'|54321|http://127.0.0.1:8123|4242|");
  EXPECT_EQ(readFile(dir.path() + "/cli.pgpass"), "127.0.0.1:54321:'';':o'brien:pw\\:with\\\\odd\n");
  EXPECT_EQ(modeOf(dir.path() + "/cli.pgpass"), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/env.sh"), 0600u);
}

TEST(CLIEnvironment, PasswordFileFirstAndRemovalOrder) {
  ScratchDir dir;
  // The password file cannot be written: no script is written either.
  ASSERT_EQ(::mkdir((dir.path() + "/cli.pgpass").c_str(), 0700), 0);
  auto r = CLIEnvironment::publish(sample(), "pw", dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not publish " + dir.path() + "/cli.pgpass: Is a directory");
  EXPECT_FALSE(exists(dir.path() + "/env.sh"));
  ::rmdir((dir.path() + "/cli.pgpass").c_str());

  ASSERT_TRUE(CLIEnvironment::publish(sample(), "pw", dir.path()));
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"cli.pgpass", "env.sh"}));
  ::testing::internal::CaptureStderr();
  CLIEnvironment::remove(dir.path());
  CLIEnvironment::remove(dir.path());  // nothing there: nothing to say
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{});
}

TEST(WebEnvironment, AddsTheStatusPid) {
  helper::ChildEnvironment base{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"VESK_YORV_STATUS_PID", "1"}};
  auto web = helper::webChildEnvironment(base, 31337);
  EXPECT_EQ(web.at("VESK_YORV_STATUS_PID"), "31337");
  EXPECT_EQ(web.at("PATH"), base.at("PATH"));
  EXPECT_EQ(web.size(), 2u);
}

namespace {

class ChildEnvironmentTest : public ::testing::Test {
 protected:
  ScratchHome scratch;
  void SetUp() override { helper::PayloadRoot::useForTesting("/opt/Ombrel Viraro.app/Contents/Resources"); }
  void TearDown() override { helper::PayloadRoot::useForTesting(std::nullopt); }
  yorv::YorvLibraryResolution existing(const std::string& corpus) {
    yorv::YorvLibraryConfig c;
    c.mode = yorv::YorvLibraryMode::existing;
    c.managedRoot = scratch.appHome();
    c.existingRoot = corpus;
    c.existingPostgres = yorv::YorvPostgresConnection{"127.0.0.1", 5432, "viraro", "reader"};
    c.recordedAt = "2026-01-01T00:00:00Z";
    auto r = yorv::YorvLibrary::resolve(c);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
};

}  // namespace

TEST_F(ChildEnvironmentTest, ExactlyTheListedVariables) {
  const std::string home = scratch.appHome();
  const std::string certs = "/opt/Ombrel Viraro.app/Contents/Resources/payload/certifi-cacert.pem";
  auto tmp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID());
  ASSERT_TRUE(tmp);
  helper::ChildEnvironment base{
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", scratch.home()},
      {"LANG", "C"},                             {"LC_ALL", "C"},
      {"TMPDIR", *tmp},                          {"PYTHONNOUSERSITE", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},          {"PYTHONUNBUFFERED", "1"},
      {"VESK_YORV_APP_HOME", home},              {"VESK_VIRARO_DIR", home},
      {"SSL_CERT_FILE", certs},                  {"REQUESTS_CA_BUNDLE", certs},
  };
  EXPECT_EQ(helper::childEnvironment(std::nullopt, home), base);

  auto managed = yorv::YorvLibrary::resolve(helper::AppHome::defaultLibraryConfig(home));
  ASSERT_TRUE(managed);
  auto withManaged = base;
  withManaged["VESK_APP_MANAGED"] = "1";
  EXPECT_EQ(helper::childEnvironment(*managed, home), withManaged);

  auto attached = base;
  attached["VESK_VIRARO_DIR"] = "/Volumes/Data/viraro";
  EXPECT_EQ(helper::childEnvironment(existing("/Volumes/Data/viraro"), home), attached);

  auto emptyCorpus = existing("/Volumes/Data/viraro");
  emptyCorpus.corpusRoot = "";
  EXPECT_EQ(helper::childEnvironment(emptyCorpus, home), base);
}

TEST_F(ChildEnvironmentTest, AChildSeesNothingOfTheHelpersEnvironment) {
  ::setenv("YORV_HELPER_SECRET", "must not pass", 1);
  auto env = helper::childEnvironment(std::nullopt, scratch.appHome());
  auto c = helper::Spawn::capture(YORV_TEST_CHILD, {"report"}, env, 10);
  ::unsetenv("YORV_HELPER_SECRET");
  ASSERT_EQ(c.status, 0);
  std::string expected;
  for (const auto& [k, v] : env) expected += "env " + k + "=" + v + "\n";
  std::string seen;
  for (std::size_t at = 0; (at = c.output.find("env ", at)) != std::string::npos;) {
    auto end = c.output.find('\n', at);
    seen += c.output.substr(at, end - at + 1);
    at = end;
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(ChildEnvironmentTest, LibraryHomeFollowsTheRecord) {
  EXPECT_EQ(helper::libraryHome(), scratch.appHome());  // no record
  makeDirs(scratch.appHome());
  writeFile(scratch.appHome() + "/library.json", "{broken");
  EXPECT_EQ(helper::libraryHome(), scratch.appHome());
  ScratchDir corpus;
  yorv::YorvLibraryConfig c;
  c.mode = yorv::YorvLibraryMode::existing;
  c.managedRoot = scratch.appHome();
  c.existingRoot = corpus.path();
  c.existingPostgres = yorv::YorvPostgresConnection{"127.0.0.1", 5432, "viraro", "reader"};
  c.recordedAt = "2026-01-01T00:00:00Z";
  writeFile(scratch.appHome() + "/library.json", yorv::YorvCoder::encode(c));
  EXPECT_EQ(helper::libraryHome(), corpus.path());
  c.existingPostgres->port = 0;  // does not resolve
  writeFile(scratch.appHome() + "/library.json", yorv::YorvCoder::encode(c));
  EXPECT_EQ(helper::libraryHome(), scratch.appHome());
}
