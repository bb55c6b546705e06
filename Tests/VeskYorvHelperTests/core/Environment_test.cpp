#include "core/Environment.hpp"
#include "core/Spawn.hpp"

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
