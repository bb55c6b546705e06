#include "desktop/workspace/DesktopHandoffs.hpp"

#include "clock/ShellClock.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "queues/MainQueue.hpp"

#include "ChildWatch.hpp"
#include "Process.hpp"
#include "TestScratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using shell::DesktopWorkspace;

// A desktop of the test's own: a home whose XDG defaults (mimeapps.list and
// the desktop entries) name the programs below, the system's entries out of
// sight, and a folder anyone may write first on PATH.
struct HandoffDesktop {
  testsupport::ScratchDir dir;
  std::string home = dir / "home";
  std::string shared = dir / "shared";     // others may write it: never on a started program's PATH
  std::string records = dir / "records";   // what each stand-in was started with
  std::string page = home + "/net.example.sign-in/page.html";

  HandoffDesktop() {
    for (const auto& d : {home + "/.config", home + "/.local/share/applications", home + "/net.example.sign-in",
                          dir / "system/share", dir / "system/etc", records, shared})
      testsupport::makeDirs(d);
    ::chmod(shared.c_str(), 0777);
    testsupport::writeFile(page, "<html>the page</html>");
  }

  // A program that records its process, folder, PATH, standard input and
  // arguments under `name`, then exits with `status`.
  std::string standIn(const std::string& name, int status) const {
    const std::string program = dir / ("bin-" + name);
    const std::string record = records + "/" + name;
    testsupport::writeFile(program,
                           "#!/bin/sh\n{ printf '%s\\n' \"$$\" \"$(pwd)\" \"$PATH\" \"$(/usr/bin/readlink /proc/$$/fd/0)\"; "
                           "printf '%s\\n' \"$@\"; } > '" +
                               record + ".part' && /bin/mv '" + record + ".part' '" + record + "'\nexit " +
                               std::to_string(status) + "\n",
                           0755);
    return program;
  }
  // A program that records as `standIn` does, then waits for a line on the
  // pipe `release` before it exits with `status`: a file manager that stays
  // until the person closes it.
  std::string heldStandIn(const std::string& name, int status, const std::string& release) const {
    const std::string program = standIn(name, status);
    std::string text = testsupport::readFile(program);
    text.insert(text.rfind("exit "), "read line < '" + release + "'\n");
    testsupport::writeFile(program, text, 0755);
    return program;
  }
  void entry(const std::string& id, const std::string& exec, const std::string& types) const {
    testsupport::writeFile(home + "/.local/share/applications/" + id,
                           "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\nMimeType=" + types +
                               "\n");
  }
  void defaults(const std::string& lines) const {
    testsupport::writeFile(home + "/.config/mimeapps.list", "[Default Applications]\n" + lines);
  }
  std::optional<std::vector<std::string>> record(const std::string& name) const {
    const std::string path = records + "/" + name;
    if (!testsupport::exists(path)) return std::nullopt;
    std::vector<std::string> lines;
    const std::string text = testsupport::readFile(path);
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // This process's environment as that desktop's session has it. Only in a
  // copy of the test process: GIO reads the XDG folders once per process.
  void enter() const {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "system/share").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "system/etc").c_str(), 1);
    ::setenv("PATH", (shared + ":/usr/bin:/bin").c_str(), 1);
    // A display for xdg-open to believe in; no session bus, no desktop named.
    ::setenv("DISPLAY", ":65000", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER", "GIO_LAUNCH_DESKTOP"})
      ::unsetenv(name);
  }
};

// Runs `body` in a forked copy of this test process with the main queue run
// by hand, and answers what it said. The copy ends with it; whatever it
// started ends by itself and is collected there.
std::string apart(const std::function<std::string(shell::ManualExecutor&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t copy = ::fork();
  if (copy < 0) return "no fork";
  if (copy == 0) {
    ::close(fds[0]);
    auto queue = std::make_shared<shell::ManualExecutor>();
    shell::MainQueue::install(queue);
    std::string said;
    try {
      said = body(*queue);
    } catch (const std::exception& e) {
      said = std::string("threw: ") + e.what();
    }
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(fds[1], said.data() + at, said.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += "\n(the copy ended with wait status " + std::to_string(status) + ")";
  return said;
}

// Runs the main queue until `done`, for at most a minute.
bool until(shell::ManualExecutor& queue, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    queue.runPending();
    if (done()) return true;
  }
  return false;
}

}  // namespace

// The page goes to the program the person's defaults open https: (else
// http:) addresses with, never to the one that opens .html files; it starts
// in the home, with the cleaned PATH and nothing on its standard input, and
// is collected when it ends. With none set, nothing starts and the reason
// says so. A browser that ends with an error is reported on the main queue.
TEST(DesktopHandoffsTest, APageGoesToTheDefaultWebBrowserAndNeverToTheHtmlHandler) {
  const struct Row {
    const char* name;
    const char* defaults;  // mimeapps.list's [Default Applications]
    int browserExits;
    const char* failure;   // openPage's error, when it fails
    const char* endedBadly;
  } rows[] = {
      {"a browser for https:", "x-scheme-handler/https=browser.desktop\n", 0, nullptr, nullptr},
      {"a browser for http: only", "x-scheme-handler/http=browser.desktop\n", 0, nullptr, nullptr},
      {"no browser set", "", 0, "none set: none is set", nullptr},
      {"a browser that fails", "x-scheme-handler/https=browser.desktop\n", 3, nullptr,
       "browser.desktop: it ended with status 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandoffDesktop desktop;
    const std::string browser = desktop.standIn("browser", row.browserExits);
    const std::string viewer = desktop.standIn("viewer", 0);
    // The entry claims only the scheme its default names.
    const std::string defaults = row.defaults;
    if (const auto at = defaults.find("x-scheme-handler/"); at != std::string::npos)
      desktop.entry("browser.desktop", browser + " %u", defaults.substr(at, defaults.find('=') - at) + ";");
    desktop.entry("viewer.desktop", viewer + " %f", "text/html;");
    desktop.defaults(std::string(row.defaults) + "text/html=viewer.desktop\n");
    const std::string address = "file://" + desktop.page;

    const std::string said = apart([&](shell::ManualExecutor& queue) -> std::string {
      desktop.enter();
      std::optional<std::string> ended;
      const auto opened = DesktopWorkspace().openPage(
          address, [&](const shell::BrowserTrouble& trouble) { ended = trouble.browser + ": " + trouble.why; });
      std::string out = "path=" + shell::MCPClientPaths::toolPath() + "\n";
      if (!opened)
        return out + "failed=" + (opened.error().noneSet ? "none set: " : "") + opened.error().browser +
               opened.error().why + "\n";
      if (!until(queue, [&] { return desktop.record("browser").has_value(); })) return out + "no record\n";
      const pid_t pid = static_cast<pid_t>(std::stol(desktop.record("browser")->at(0)));
      // Collected once it ends: its number names nothing any more.
      if (!until(queue, [&] { return !platform::processFacts(pid) && (!row.endedBadly || ended); }))
        return out + "not collected\n";
      return out + "ended=" + ended.value_or("") + "\n";
    });

    const auto line = [&](const std::string& key) -> std::optional<std::string> {
      const auto at = said.find(key + "=");
      if (at == std::string::npos) return std::nullopt;
      return said.substr(at + key.size() + 1, said.find('\n', at) - at - key.size() - 1);
    };
    EXPECT_FALSE(desktop.record("viewer")) << "the .html handler was given the page";
    if (row.failure) {
      EXPECT_EQ(line("failed"), row.failure) << said;
      EXPECT_FALSE(desktop.record("browser"));
      continue;
    }
    ASSERT_EQ(line("ended"), std::string(row.endedBadly ? row.endedBadly : "")) << said;
    const auto record = desktop.record("browser");
    ASSERT_TRUE(record && record->size() == 5) << said;
    EXPECT_EQ(record->at(1), desktop.home);
    EXPECT_EQ(record->at(2), line("path"));
    EXPECT_EQ(record->at(2).find(desktop.shared), std::string::npos) << record->at(2);
    EXPECT_EQ(record->at(3), "/dev/null");
    // The page itself: GIO gives a local page to the browser as its path.
    EXPECT_EQ(record->at(4), desktop.page);
  }
}

// A folder goes to xdg-open, started as the browser is; what it ends with is
// said: nothing when a file manager showed the folder, why not otherwise.
// xdg-open is a program of the desktop's, judged by its own file and the
// folders holding it: another user's node_modules above the home, which
// keeps a client tool from starting, does not keep it from opening the
// folder, and an xdg-open passed over is said with why, never as missing.
TEST(DesktopHandoffsTest, AFolderNothingShowsIsReportedWithWhy) {
  const struct Row {
    const char* name;
    bool fileManager;
    const char* folder;  // inside the home; nullptr: a relative path
    const char* failure;
    bool modulesAbove = false;  // another user's node_modules above the home
    bool openerPassedOver = false;  // the only xdg-open on PATH lies in the folder anyone may write
  } rows[] = {
      {"a file manager set", true, "/a folder #1", nullptr},
      {"no file manager", false, "/a folder #1", "xdg-open found no program that opens folders"},
      {"not a full path", true, nullptr, "it is not a full path"},
      {"another user's node_modules above the home", true, "/a folder #1", nullptr, true},
      {"xdg-open passed over", true, "/a folder #1", "", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandoffDesktop desktop;
    const std::string folder = row.folder ? desktop.home + row.folder : "relative/folder";
    if (row.folder) testsupport::makeDirs(folder);
    if (row.fileManager) {
      desktop.entry("files.desktop", desktop.standIn("files", 0) + " %f", "inode/directory;");
      desktop.defaults("inode/directory=files.desktop\n");
    }
    if (row.modulesAbove) {
      const std::string modules = desktop.dir / "node_modules";
      testsupport::makeDirs(modules + "/yorvnode");
      // Another user's where this process may give it away; else one
      // anyone may change, which is refused the same way.
      if (::geteuid() == 0) ASSERT_EQ(::chown(modules.c_str(), 65534, 65534), 0);
      else ASSERT_EQ(::chmod(modules.c_str(), 0777), 0);
      const auto judged = shell::MCPClientPaths::projectFilesRefusal(desktop.home);
      ASSERT_TRUE(judged.has_value()) << "a client tool would not start there";
    }
    std::string failure = row.failure ? row.failure : "";
    if (row.openerPassedOver) {
      testsupport::writeFile(desktop.shared + "/xdg-open", "#!/bin/sh\nexit 0\n", 0755);
      failure = "this app did not start " + desktop.shared + "/xdg-open, since others may change its folder " +
                desktop.shared;
    }
    const std::string said = apart([&](shell::ManualExecutor& queue) -> std::string {
      desktop.enter();
      if (row.openerPassedOver) ::setenv("PATH", desktop.shared.c_str(), 1);
      std::optional<std::string> failed;
      DesktopWorkspace().openFolder(folder, [&](const std::string& why) { failed = why; });
      if (row.failure) {
        if (!until(queue, [&] { return failed.has_value(); })) return "no report";
        return "failed=" + *failed;
      }
      if (!until(queue, [&] { return desktop.record("files").has_value() || failed.has_value(); })) return "no record";
      if (failed) return "failed=" + *failed;
      const pid_t pid = static_cast<pid_t>(std::stol(desktop.record("files")->at(0)));
      if (!until(queue, [&] { return !platform::processFacts(pid); })) return "not collected";
      // xdg-open waits for the program it chose; collected too, with no report.
      if (!until(queue, [&] { return platform::ChildWatch::shared().held() == 0; })) return "opener not collected";
      queue.runPending();
      return failed ? "failed=" + *failed : "shown";
    });
    if (row.failure) {
      EXPECT_EQ(said, "failed=" + failure);
      continue;
    }
    EXPECT_EQ(said, "shown");
    const auto record = desktop.record("files");
    ASSERT_TRUE(record && record->size() == 5) << said;
    EXPECT_EQ(record->at(1), desktop.home);
    EXPECT_EQ(record->at(4), folder);
  }
}

// xdg-open on a desktop it does not know runs the file manager in the
// foreground and ends with its status when the person closes it: an error
// then, past the bound, says nothing of a folder long shown; within the
// bound it is said.
TEST(DesktopHandoffsTest, AFolderOpenerThatEndsWithAnErrorPastTheBoundSaysNothing) {
  const struct Row {
    const char* name;
    bool pastTheBound;  // the clock moves past it before the file manager is closed
    const char* said;
  } rows[] = {
      {"closed with an error within the bound", false, "failed=the program xdg-open chose for folders failed"},
      {"closed with an error past the bound", true, "shown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandoffDesktop desktop;
    const std::string folder = desktop.home + "/a folder";
    testsupport::makeDirs(folder);
    const std::string release = desktop.dir / "close-files";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0) << std::strerror(errno);
    desktop.entry("files.desktop", desktop.heldStandIn("files", 1, release) + " %f", "inode/directory;");
    desktop.defaults("inode/directory=files.desktop\n");
    const std::string said = apart([&](shell::ManualExecutor& queue) -> std::string {
      desktop.enter();
      double now = 1000;
      shell::ShellClock::setUptime([&] { return now; });
      std::optional<std::string> failed;
      DesktopWorkspace(30).openFolder(folder, [&](const std::string& why) { failed = why; });
      if (!until(queue, [&] { return desktop.record("files").has_value(); })) return "no record";
      if (row.pastTheBound) now += 31;
      // The person closes the file manager.
      const int closing = ::open(release.c_str(), O_WRONLY | O_CLOEXEC);
      if (closing < 0 || ::write(closing, "\n", 1) != 1) return "not closed";
      ::close(closing);
      // Once the opener's end has been reported, whatever it posted is
      // on the queue.
      if (!until(queue, [&] { return platform::ChildWatch::shared().held() == 0; })) return "opener not collected";
      queue.runPending();
      return failed ? "failed=" + *failed : "shown";
    });
    EXPECT_EQ(said, row.said);
  }
}
