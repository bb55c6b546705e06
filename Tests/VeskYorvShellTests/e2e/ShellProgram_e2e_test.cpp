// The built VeskYorvShell, started twice on one app home on Qt's offscreen
// platform: the second raises the first and leaves.
#include "HelperProcess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace e2e;

namespace {

std::string shellProgram() { return std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/MacOS/VeskYorvShell"; }

// Neither shell needs a display: the offscreen platform draws to memory. Chromium's sandbox is
// turned off because it refuses to start as root and in many containers.
std::vector<std::string> shellEnvironment(const World& world) {
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  return env;
}

}  // namespace

TEST(ShellProgramEndToEnd, ASecondShellRaisesTheFirstAndExitsAndTheLockNamesTheFirst) {
  World world;
  // Both shells run in the same world, so this one log shows what each of them did.
  const std::string log = world.appHome() + "/logs/shell.log";
  pid_t first = start({shellProgram()}, shellEnvironment(world), -1, world.root() + "/first.out",
                      world.root() + "/first.err");
  // The lock file is read only after this line appears, since the shell may still be starting
  // until then.
  ASSERT_TRUE(waitForText(log, "this is the only shell on " + world.appHome(), 60))
      << readAll(world.root() + "/first.err");
  const std::string lock = world.appHome() + "/run/shell.lock";
  EXPECT_EQ(readAll(lock), std::to_string(first) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The raise socket is bound once the lock is held.
  ASSERT_TRUE(waitForText(log, "this is the only shell", 1));
  // Polls for up to about five seconds (1000 times 5 ms), so that the second shell finds a socket
  // to reach the first through. Running out of tries does not fail here; the wait for "window
  // raised" below would then show it.
  for (int i = 0; i < 1000 && ::stat((world.runtimeDir() + "/" + world.bundleID() + ".raise").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = run({shellProgram()}, shellEnvironment(world), 60);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(readAll(log).find("another shell (pid " + std::to_string(first) + ") already holds " + world.appHome() +
                              " \u2014 raised it and exiting\n"),
            std::string::npos)
      << readAll(log);
  // The second shell has already exited, but the first may log the raise a little later, so this
  // waits instead of reading once.
  EXPECT_TRUE(waitForText(log, "] window raised\n", 30)) << readAll(log);
  // The losing shell must not have put its own pid in the lock.
  EXPECT_EQ(readAll(lock), std::to_string(first) + "\n");

  ::kill(first, SIGTERM);
  // Reaps the first shell before the world goes out of scope, so it is not left running on a
  // removed home.
  waitFor(first, 30);
}

TEST(ShellProgramEndToEnd, ALockThatCannotBeOpenedStopsWithExit75AndNoAlert) {
  World world;
  // A directory at the lock's path makes opening it for writing fail even for root, which
  // permission bits would not.
  testsupport::makeDirs(world.appHome() + "/run/shell.lock");
  auto f = run({shellProgram()}, shellEnvironment(world), 60);
  EXPECT_EQ(f.status, 75);
  const std::string reason = "cannot open " + world.appHome() + "/run/shell.lock: Is a directory";
  EXPECT_EQ(f.err, "Another copy of the app may already be running, and this one could not find out: " + reason +
                       ". It stopped rather than open a second helper on the same data directory.\n");
  EXPECT_NE(readAll(world.appHome() + "/logs/shell.log").find("cannot establish single-instance lock: " + reason),
            std::string::npos);
}

// The command the README gives for the shell's options, run as it is
// written: it prints them, the uninstall's among them, and starts nothing:
// no app home, no window, no helper; it ends at once.
TEST(ShellProgramEndToEnd, TheReadmesHelpCommandPrintsTheOptionsAndStartsNothing) {
  std::ifstream readme(std::string(YORV_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "no README";
  std::vector<std::string> command;
  std::set<std::string> uninstallOptions;
  for (std::string line; std::getline(readme, line);) {
    // Only lines indented by four spaces that begin with the program's name count, so mentions in
    // prose are passed over.
    if (!line.starts_with("    VeskYorvShell ")) continue;
    std::istringstream words(line);
    std::vector<std::string> these;
    for (std::string w; words >> w;) these.push_back(w);
    if (std::find(these.begin(), these.end(), "--help") != these.end()) command = these;
    // Options are gathered from every such line: "VeskYorvShell --uninstall --export <directory>"
    // adds --uninstall and --export, and the argument is left out.
    for (const auto& w : these)
      if (w.starts_with("--")) uninstallOptions.insert(w);
  }
  ASSERT_EQ(command, (std::vector<std::string>{"VeskYorvShell", "--help"})) << "the README names no help command";
  ASSERT_TRUE(uninstallOptions.contains("--uninstall")) << "the README names no command-line uninstall";

  World world;
  // Compares path names only, so it notices files and folders added or removed but not changed
  // contents.
  auto everything = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(world.home())) out.insert(e.path().string());
    return out;
  };
  const auto before = everything();
  command[0] = shellProgram();
  auto done = run(command, shellEnvironment(world), 60);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(done.out.starts_with("Usage: VeskYorvShell [option ...]\n")) << done.out;
  // A fixed list beside the README's, so an option dropped from both the README and the help still
  // fails.
  for (const std::string option : {"--help", "--uninstall", "--export", "--skip-export", "--keep-app",
                                   "--export-library", "--remove-library", "--unregister"})
    EXPECT_NE(done.out.find(option), std::string::npos) << option;
  for (const auto& option : uninstallOptions) EXPECT_NE(done.out.find(option), std::string::npos) << option;
  EXPECT_EQ(everything(), before) << "it wrote in the home";
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the socket's path would count as
  // something there.
  EXPECT_NE(::lstat(world.socketPath().c_str(), &st), 0) << "it started a helper";
}
