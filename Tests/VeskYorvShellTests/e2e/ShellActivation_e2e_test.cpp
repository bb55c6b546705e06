// Where no user service manager answers, the real VeskYorvShell keeps the
// helper's socket and starts the real helper on it, as the manager would, and
// starts it again after it ended; the launcher reaches the helper it started.
#include "HelperProcess.hpp"

#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvMCPClient.hpp"
#include "YorvResponse.hpp"
#include "YorvStatus.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;

namespace {

// The pid of the helper answering "status". A helper started by this very
// connection may take longer than the client waits for its greeting on a
// loaded machine: the client asks again then, up to three times.
std::optional<yorv::YorvStatus> answeringStatus(const World& world, const std::vector<std::string>& env) {
  Finished f;
  for (int attempt = 0; attempt < 3; ++attempt) {
    f = run({world.shell(), "status"}, env, 60);
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n')));
    if (f.status == 0 && r && r->status) return r->status;
  }
  ADD_FAILURE() << "no status: " << f.out << f.err;
  return std::nullopt;
}

pid_t answeringHelper(const World& world) {
  const auto status = answeringStatus(world, world.environment(false));
  return status ? status->helperPID : 0;
}

std::vector<std::string> environOf(pid_t pid) {
  std::vector<std::string> out;
  std::string all = readAll("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool listed(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace

TEST(ShellActivationEndToEnd, WithoutAManagerTheShellStartsTheHelperOnItsSocketAndAgainAfterItEnded) {
  World world;
  // The real launcher in its slot (the helper pins the bundle's programs when it starts).
  detail::copyWithTail(YORV_TEST_LAUNCHER, world.launcher(), "");
  const std::string shell = world.bundle() + "/Contents/MacOS/VeskYorvShellProgram";
  detail::copyWithTail(std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/MacOS/VeskYorvShell", shell, "");
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  const pid_t shellPid = start({shell}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  const std::string log = world.appHome() + "/logs/shell.log";
  ASSERT_TRUE(waitForText(log, "no user service manager answers; this shell starts the helper on " +
                                   world.socketPath() + "\n", 60))
      << readAll(log) << readAll(world.root() + "/shell.err");
  struct stat st {};
  ASSERT_EQ(::stat(world.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const pid_t first = answeringHelper(world);
  ASSERT_GT(first, 0);
  EXPECT_NE(first, shellPid);
  const auto environ = environOf(first);
  EXPECT_TRUE(listed(environ, "LISTEN_PID=" + std::to_string(first)));
  EXPECT_TRUE(listed(environ, "LISTEN_FDS=1"));
  EXPECT_TRUE(listed(environ, "HOME=" + world.home()));
  EXPECT_TRUE(std::any_of(environ.begin(), environ.end(), [](auto& e) { return e.starts_with("INVOCATION_ID="); }));
  EXPECT_EQ(::getpgid(first), first);  // a process group of its own

  // The launcher gets the helper's own answer from that helper: without a
  // credential only the helper knows to say the client is not connected.
  const std::string notConnected =
      "vesk-mcp: " + yorv::YorvCopy::mcpNotConnected(yorv::YorvMCPClients::display(yorv::YorvMCPClient::codex)) + "\n";
  auto asked = run({world.launcher(), "codex"}, world.environment(false), 60);
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err, notConnected);
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp.connect codex refused: ", 10));
  EXPECT_EQ(answeringHelper(world), first);

  // Killed, the helper is started again by the next connection: the
  // launcher's.
  ::kill(first, SIGKILL);
  ASSERT_TRUE(waitForText(log, "the helper (pid " + std::to_string(first) + ") ended", 30)) << readAll(log);
  const std::size_t logged = readAll(world.helperLog()).size();
  asked = run({world.launcher(), "codex"}, world.environment(false), 60);
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err, notConnected);
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp.connect codex refused: ", 10, logged));
  const pid_t second = answeringHelper(world);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  if (second > 0) {
    EXPECT_TRUE(listed(environOf(second), "LISTEN_PID=" + std::to_string(second)));
  }

  ::kill(shellPid, SIGTERM);
  waitFor(shellPid, 30);
  if (second > 0) ::kill(second, SIGKILL);
}

// With XDG_DATA_HOME set, the helper the shell starts runs the library in the
// shell's own app home below it, not in ~/.local/share; with TZ set, it
// schedules in the session's zone, which the pages show.
TEST(ShellActivationEndToEnd, TheHelperTheShellStartsUsesTheShellsAppHomeUnderXdgDataHomeAndItsZone) {
  World world;
  detail::copyWithTail(YORV_TEST_LAUNCHER, world.launcher(), "");
  const std::string shell = world.bundle() + "/Contents/MacOS/VeskYorvShellProgram";
  detail::copyWithTail(std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/MacOS/VeskYorvShell", shell, "");
  const std::string data = world.root() + "/elsewhere/data";
  fs::create_directories(data);
  auto env = world.environment(false);
  env.push_back("XDG_DATA_HOME=" + data);
  auto shellEnv = env;
  shellEnv.push_back("TZ=America/New_York");
  shellEnv.push_back("QT_QPA_PLATFORM=offscreen");
  shellEnv.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  const pid_t shellPid = start({shell}, shellEnv, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  const std::string home = data + "/" + world.bundleID();
  const std::string log = home + "/logs/shell.log";
  ASSERT_TRUE(waitForText(log, "no user service manager answers; this shell starts the helper on ", 60))
      << readAll(log) << readAll(world.root() + "/shell.err");
  const auto status = answeringStatus(world, env);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->appHome, home);
  EXPECT_TRUE(listed(environOf(status->helperPID), "XDG_DATA_HOME=" + data));
  EXPECT_TRUE(listed(environOf(status->helperPID), "TZ=America/New_York"));
  EXPECT_TRUE(fs::exists(home + "/logs/helper.log"));
  EXPECT_FALSE(fs::exists(world.appHome())) << "nothing in ~/.local/share";
  ::kill(shellPid, SIGTERM);
  waitFor(shellPid, 30);
  ::kill(status->helperPID, SIGKILL);
}
