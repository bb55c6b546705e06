#include "app/AppRelaunch.hpp"

#include "../integrations/IntegrationsSupport.hpp"
#include "support/ScratchFolder.hpp"
#include "web/EngineFlags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using shell::AppRelaunch;

namespace {

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A fake opener at a path with blanks and quotes; when started it writes the
// wall time into "opened" beside itself.
struct Opener {
  explicit Opener(const shelltest::ScratchFolder& root) {
    folder = root.path() + "/it's \"our\" $HOME opener";
    std::filesystem::create_directories(folder);
    path = folder + "/open me 'now'";
    std::ofstream(path) << "#!/bin/sh\ndate +%s.%N > \"$(dirname \"$0\")/opened\"\n";
    ::chmod(path.c_str(), 0755);
  }
  // The time the opener wrote, or nothing within `seconds`.
  std::optional<double> openedWithin(double seconds) const {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::ifstream in(folder + "/opened");
      double t = 0;
      if (in >> t) return t;
    }
    return std::nullopt;
  }
  std::string folder, path;
};

int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(AppRelaunchTest, TheArgumentsCarryEveryValueAsAParameter) {
  EXPECT_EQ(AppRelaunch::arguments("/opt/My \"App\".app", 4242, "/opt/My \"App\".app/Contents/MacOS/VeskYorvShell"),
            (std::vector<std::string>{
                "-c",
                "i=0; while kill -0 \"$1\" 2>/dev/null; do i=$((i+1)); [ \"$i\" -ge 600 ] && exit 1; sleep 0.2; "
                "done; exec \"$2\"",
                "/opt/My \"App\".app", "4242", "/opt/My \"App\".app/Contents/MacOS/VeskYorvShell"}));
}

TEST(AppRelaunchTest, TheOpenerStartsOnlyAfterTheProcessHasEnded) {
  shelltest::ScratchFolder root;
  Opener opener(root);
  const std::string bundle = root.path() + "/it's a \"quoted\" bundle.app";
  std::filesystem::create_directories(bundle);

  const double born = wallNow();
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::usleep(1000000);
    ::_exit(0);
  }
  // kill -0 counts a zombie as alive: the old process is reaped as it ends.
  double ended = 0;
  std::thread reaper([&] {
    reap(old);
    ended = wallNow();
  });
  auto script = AppRelaunch::start(bundle, old, opener.path);
  ASSERT_TRUE(script.has_value()) << script.error();
  auto opened = opener.openedWithin(20);
  reaper.join();
  ASSERT_TRUE(opened.has_value());
  EXPECT_GE(*opened, born + 1.0);
  EXPECT_GE(*opened, ended - 0.05);
  EXPECT_EQ(reap(*script), 0);
}

TEST(AppRelaunchTest, AGonePidOpensAtOnce) {
  shelltest::ScratchFolder root;
  Opener opener(root);
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  reap(gone);
  const double started = wallNow();
  auto script = AppRelaunch::start(root.path() + "/x \"y\".app", gone, opener.path);
  ASSERT_TRUE(script.has_value());
  auto opened = opener.openedWithin(20);
  ASSERT_TRUE(opened.has_value());
  EXPECT_LT(*opened - started, 0.2 * 5);  // well under the first polls
  EXPECT_EQ(reap(*script), 0);
}

// The engine's set-up takes the person's switches variable out of the
// shell's environment; the shell that Quit and Reopen or an update's
// relaunch starts gets it back as the person set it, switches the window
// leaves out included (that shell leaves them out again), and none where
// the person set none.
TEST(AppRelaunchTest, TheReopenedShellStartsWithThePersonsEngineSwitchesVariableAsItWas) {
  struct Row {
    std::optional<std::string> asStarted;
    std::optional<std::string> inThisProcess;
    std::string seen;
  };
  const std::vector<Row> rows{
      {"--disable-gpu --no-proxy-server --proxy-pac-url=\"http://ann:s3cret@wpad/p.pac\"", std::nullopt,
       "--disable-gpu --no-proxy-server --proxy-pac-url=\"http://ann:s3cret@wpad/p.pac\""},
      {std::nullopt, "--single-process", "<unset>"},
      {"", std::nullopt, ""},
  };
  const auto before = shell::EngineFlags::asStarted();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asStarted.value_or("<unset>"));
    testsupport::ScopedEnvironment env;
    env.set(shell::EngineFlags::variable, row.inThisProcess);
    shell::EngineFlags::rememberAsStarted(row.asStarted);
    shelltest::ScratchFolder root;
    const std::string folder = root.path() + "/opener";
    std::filesystem::create_directories(folder);
    const std::string opener = folder + "/open";
    // The script execs the opener: once the script has ended, so has it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"${QTWEBENGINE_CHROMIUM_FLAGS-<unset>}\" > \"$(dirname \"$0\")/flags\"\n";
    ::chmod(opener.c_str(), 0755);
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    reap(gone);
    auto script = AppRelaunch::start(root.path() + "/b.app", gone, opener);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(reap(*script), 0);
    std::ifstream in(folder + "/flags");
    ASSERT_TRUE(in.good());
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, row.seen);
  }
  shell::EngineFlags::rememberAsStarted(before);
}
