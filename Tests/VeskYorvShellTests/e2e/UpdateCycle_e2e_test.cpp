// One update cycle of a program on the shell's core, staged as the bundle's
// shell, against the real helper started as the service manager would: the
// helper holds for the update and exits before the swap, the program exits,
// and the new bundle's shell starts from the bundle path only afterwards.
#include "HelperProcess.hpp"

#include "../../PlatformTests/support/Ed25519Key.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"
#include "../../PlatformTests/support/TarGz.hpp"

#include "Bundle.hpp"
#include "Crypto.hpp"

#include <gtest/gtest.h>

using namespace e2e;
using testsupport::TarEntry;

namespace {

double updateWallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets a key's <string> in a property list that already holds the key.
void setPlistValue(std::string& plist, const std::string& key, const std::string& value) {
  const std::string marker = "<key>" + key + "</key>";
  auto at = plist.find(marker);
  ASSERT_NE(at, std::string::npos) << key;
  auto open = plist.find("<string>", at);
  auto close = plist.find("</string>", open);
  plist.replace(open + 8, close - open - 8, value);
}

}  // namespace

TEST(UpdateCycleEndToEnd, TheHelperHoldsAndExitsBeforeTheSwapAndTheNewShellStartsAfterTheOldOneHasGone) {
  World world;
  detail::copyWithTail(YORV_TEST_SHELL_CLIENT, world.shell(), "");
  fs::create_directories(world.bundle() + "/Contents/Resources/runtime/bin");
  fs::create_symlink("/usr/bin/python3", world.bundle() + "/Contents/Resources/runtime/bin/python3");
  testsupport::LoopbackHttpServer server;
  testsupport::Ed25519Key key;

  const std::string plistPath = world.bundle() + "/Contents/Info.plist";
  std::string plist = readAll(plistPath);
  setPlistValue(plist, "YorvUpdateFeedURL", server.baseURL() + "/feed.json");
  setPlistValue(plist, "YorvUpdatePublicKey", platform::base64(key.publicKey()));
  std::ofstream(plistPath, std::ios::trunc) << plist;
  auto current = platform::readBundle(world.bundle());
  ASSERT_TRUE(current.has_value());
  const std::string next = std::to_string(std::stoul(current->version) + 1);

  // The new build: its Info.plist and, as its shell, a marker program.
  std::string newPlist = plist;
  setPlistValue(newPlist, "CFBundleVersion", next);
  const std::string marker =
      "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s.%N)\" \"$0\" > \"$HOME/new-shell-started\"\n";
  const std::string archivePath = world.root() + "/update.tar.gz";
  testsupport::writeTarGz(archivePath, {TarEntry::folder("Ombrel Viraro.app/"),
                                        TarEntry::folder("Ombrel Viraro.app/Contents"),
                                        TarEntry::file("Ombrel Viraro.app/Contents/Info.plist", newPlist),
                                        TarEntry::folder("Ombrel Viraro.app/Contents/MacOS"),
                                        TarEntry::file("Ombrel Viraro.app/Contents/MacOS/VeskYorvShell", marker, 0755)});
  const std::string archive = readAll(archivePath);
  fs::remove(archivePath);
  server.route("/a.tar.gz", 200, archive);
  server.route("/feed.json", 200,
               R"({"items":[{"version":"9.9","build":")" + next + R"(","url":")" + server.baseURL() +
                   R"(/a.tar.gz","length":)" + std::to_string(archive.size()) + R"(,"ed25519":")" +
                   platform::base64(key.sign(archive)) + R"("}]})");

  RunningHelper helper;
  auto failed = helper.start(world);
  ASSERT_FALSE(failed.has_value()) << *failed;

  const std::string out = world.root() + "/client.out";
  pid_t shell = start({world.shell(), "update-cycle"}, world.environment(false), -1, out, world.root() + "/client.err");
  const int status = waitFor(shell, 120);
  const double gone = updateWallNow();
  const std::string shellLog = readAll(world.appHome() + "/logs/shell.log");
  ASSERT_EQ(status, 0) << readAll(out) << readAll(world.root() + "/client.err") << shellLog;
  EXPECT_EQ(waitFor(helper.pid, 10), 0);
  helper.pid = -1;

  const std::string helperLog = readAll(world.helperLog());
  EXPECT_NE(helperLog.find("runtime stopped and held for update (hold recorded)"), std::string::npos) << helperLog;
  EXPECT_NE(helperLog.find("shutdown requested over"), std::string::npos) << helperLog;
  const auto swapped = shellLog.find("is in place at " + world.bundle());
  ASSERT_NE(swapped, std::string::npos) << shellLog;
  EXPECT_LT(shellLog.find("update seam: helper asked to exit"), swapped) << shellLog;

  // The new bundle in place, with this machine's link carried over.
  EXPECT_EQ(readAll(plistPath), newPlist);
  EXPECT_EQ(fs::read_symlink(world.bundle() + "/Contents/Resources/runtime/bin/python3"), "/usr/bin/python3");

  // The new shell started from the bundle path after the old process ended.
  ASSERT_TRUE(waitForText(world.home() + "/new-shell-started", "\n", 30));
  std::istringstream started(readAll(world.home() + "/new-shell-started"));
  double at = 0;
  std::string path;
  started >> at >> std::ws;
  std::getline(started, path);
  EXPECT_EQ(path, world.shell());
  EXPECT_GE(at, gone - 0.05);
  for (const auto& e : fs::directory_iterator(world.root()))
    EXPECT_EQ(e.path().filename().string().find(".Ombrel Viraro.app.update-"), std::string::npos) << e.path();
}
