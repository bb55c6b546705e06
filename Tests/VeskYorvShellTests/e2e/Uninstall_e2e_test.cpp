// The built VeskYorvShell's removal modes against the real helper, started
// the way the service manager starts it, with the session's secret service.
#include "e2e/HelperProcess.hpp"
#include "support/ShellScratch.hpp"

#include "SecretStore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace e2e;
using shelltest::lines;

namespace {

// Each test has a bundle ID of its own: the tests share one keyring and may
// run at the same time, and an uninstall clears its bundle's provider items.
const std::string kBundleID = "net.ombrel.vesk.yorv.uninstalling";
const std::string kKeptBundleID = "net.ombrel.vesk.yorv.uninstalling-kept";
const std::string kProviders = kKeptBundleID + ".providers";

// A world whose shell slot holds the built shell, and its helper on a socket
// the test holds. Once the helper has exited the socket goes too: nothing
// starts the helper again, as after an uninstall.
struct UninstallWorld {
  explicit UninstallWorld(const std::string& bundleID = kBundleID) : world(bundleID) {
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      extra.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  }
  ~UninstallWorld() {
    stopWatching();
    if (helper > 0) {
      ::kill(helper, SIGKILL);
      waitFor(helper, 10);
    }
  }

  std::vector<std::string> env(bool underManager) const {
    auto e = world.environment(underManager);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  bool startHelper() {
    listenFd = bindListeningSocket(world.socketPath());
    helper = start({world.helper()}, env(true), listenFd, world.root() + "/helper.out", world.root() + "/helper.err");
    if (!waitForText(world.helperLog(), "xpc listener resumed on " + world.bundleID() + ".helper", 60, 0)) return false;
    watcher = std::thread([this] {
      while (!stop) {
        int status = 0;
        if (::waitpid(helper, &status, WNOHANG) == helper) {
          exited = true;
          helper = -1;
          ::close(listenFd);
          ::unlink(world.socketPath().c_str());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return true;
  }
  void stopWatching() {
    stop = true;
    if (watcher.joinable()) watcher.join();
  }

  Finished shell(std::vector<std::string> args) {
    args.insert(args.begin(), world.shell());
    return run(args, env(false), 300);
  }

  World world;
  std::vector<std::string> extra;
  pid_t helper = -1;
  int listenFd = -1;
  std::thread watcher;
  std::atomic<bool> stop{false}, exited{false};
};

bool hasLine(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }
bool hasLineStarting(const std::string& text, const std::string& start) {
  for (const auto& l : lines(text))
    if (l.starts_with(start)) return true;
  return false;
}

std::string afterWord(const std::string& line, const std::string& word) {
  auto at = line.find(word + " ");
  if (at == std::string::npos) return "";
  auto from = at + word.size() + 1;
  return line.substr(from, line.find(' ', from) - from);
}

// The first line of what the command printed on standard error. At exit,
// GLib now and then adds a warning of its own after it ("Trying to construct
// an instance of an invalid type"), as Qt's D-Bus layer may.
std::string firstLine(const std::string& err) { return err.substr(0, err.find('\n') + 1); }

}  // namespace

TEST(UninstallEndToEnd, KeepingTheAppRemovesTheKeyStopsTheHelperAndItsCommandRemovesTheLibrary) {
  UninstallWorld u(kKeptBundleID);
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store) << "run inside scripts/with-secret-service";
  store->remove(kProviders, "openai.embeddings");
  ASSERT_EQ(store->add(kProviders, "openai.embeddings", "OpenAI", "sk-test-0123456789abcdef"), 0);
  ASSERT_TRUE(u.startHelper()) << readAll(u.world.root() + "/helper.err");

  auto refused = u.shell({"--uninstall"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  const std::string c = "    \"" + u.world.bundle() + "/Contents/MacOS/VeskYorvShell\" ";
  EXPECT_TRUE(hasLine(refused.out, c + "--uninstall --export <directory>")) << refused.out;
  EXPECT_TRUE(hasLine(refused.out, c + "--uninstall --skip-export")) << refused.out;
  EXPECT_EQ(firstLine(refused.err), "REFUSED: no export taken and none declined \u2014 nothing was removed\n");

  auto kept = u.shell({"--uninstall", "--skip-export", "--keep-app"});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  // No final line; Qt's D-Bus layer may print its own warnings there.
  for (const char* prefix : {"REFUSED: ", "STOPPED PART-WAY: ", "INCOMPLETE: "})
    EXPECT_EQ(kept.err.find(prefix), std::string::npos) << kept.err;
  EXPECT_TRUE(hasLine(kept.out, "openai key   removed")) << kept.out;
  EXPECT_TRUE(hasLine(kept.out, "    secret-tool clear service " + kProviders + " account openai.region"))
      << kept.out;
  EXPECT_TRUE(hasLineStarting(kept.out, "runtime      runtime held and the helper exited (")) << kept.out;
  EXPECT_TRUE(hasLineStarting(kept.out, "background   ")) << kept.out;
  EXPECT_TRUE(hasLine(kept.out, "app          kept (--keep-app)"));
  auto l = lines(kept.out);
  ASSERT_GE(l.size(), 3u);
  const std::string first = l[l.size() - 3], second = l[l.size() - 2], third = l[l.size() - 1];
  EXPECT_EQ(first, "    <app>/Contents/MacOS/VeskYorvShell --remove-library \\");
  EXPECT_TRUE(second.starts_with("        --path ")) << second;
  EXPECT_TRUE(third.starts_with("        --confirm-bytes ") && third.ends_with(" --skip-export")) << third;
  EXPECT_EQ(store->copyData(kProviders, "openai.embeddings").error(), platform::SecretStatusCode::itemNotFound);
  for (int i = 0; i < 1000 && !u.exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(u.exited);
  EXPECT_FALSE(std::filesystem::exists(u.world.appHome() + "/logs/shell.log"));
  EXPECT_TRUE(std::filesystem::exists(u.world.bundle()));

  // The printed command, "<app>" filled in.
  const std::string root = afterWord(second, "--path");
  ASSERT_EQ(afterWord(second, "--typed"), root);
  std::vector<std::string> removal{"--remove-library", "--path",         root, "--typed", root, "--confirm-bytes",
                                   afterWord(third, "--confirm-bytes"), "--skip-export"};
  // A live server named by the library's postmaster.pid: nothing is deleted.
  std::filesystem::create_directories(root + "/db");
  {
    std::ofstream(root + "/db/postmaster.pid") << ::getpid() << "\n" << root << "/db\n1796944298\n";
  }
  auto live = u.shell(removal);
  EXPECT_EQ(live.status, 2) << live.out << live.err;
  EXPECT_EQ(firstLine(live.err),
            "REFUSED: the library's services could not be confirmed stopped, so nothing was removed: " + root +
                "/db/postmaster.pid names the live process " + std::to_string(::getpid()) + "\n")
      << live.err;
  EXPECT_TRUE(std::filesystem::exists(root + "/logs/helper.log"));
  std::filesystem::remove(root + "/db/postmaster.pid");
  std::error_code ec;
  std::filesystem::remove(root + "/db", ec);  // made for the case above; the size confirmed was taken without it

  auto removed = u.shell(removal);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(hasLine(removed.out, "removed      " + root)) << removed.out;
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(UninstallEndToEnd, AnUninstallThatDeclinesTheExportRemovesTheBundleAndKeepsTheLibrary) {
  UninstallWorld u;
  ASSERT_TRUE(u.startHelper()) << readAll(u.world.root() + "/helper.err");
  auto done = u.shell({"--uninstall", "--skip-export"});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "removed      " + u.world.bundle())) << done.out;
  EXPECT_FALSE(std::filesystem::exists(u.world.bundle()));
  EXPECT_TRUE(std::filesystem::exists(u.world.appHome() + "/logs/helper.log"));
  EXPECT_TRUE(hasLine(done.out, "This app is gone, so the command that removes the library is gone with it."));
}
