#include "registration/HelperUnits.hpp"
#include "registration/HelperActivator.hpp"

#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

#include "Files.hpp"
#include "IpcTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace shell;
using namespace shelltest;
namespace fs = std::filesystem;

namespace {

// systemd takes the program's path on ExecStart as it is written, but for
// its "%" specifiers; it refuses a quote, a double quote or a backslash in it
// however the word is quoted, and a unit line that is not UTF-8. Such a path
// is never written, and the app says why it starts the helper itself.
TEST(HelperUnits, ExecStartNamesThePathSystemdRunsOrRefusesOneItCannot) {
  struct Row {
    std::string path;
    std::string word;     // the ExecStart word, or empty when refused
    std::string refused;  // what the refusal names
  };
  const std::string h = "/Contents/MacOS/vesk-yorv-helper";
  const Row rows[] = {
      {"/opt/Ombrel Viraro.app" + h, "\"/opt/Ombrel Viraro.app" + h + "\"", ""},
      {"/home/u/Apps & Tools/V.app" + h, "\"/home/u/Apps & Tools/V.app" + h + "\"", ""},
      {"/home/u/Co$t/$HOME ${X}.app" + h, "\"/home/u/Co$t/$HOME ${X}.app" + h + "\"", ""},
      {"/home/u/100%/%h %n.app" + h, "\"/home/u/100%%/%%h %%n.app" + h + "\"", ""},
      {"/home/u/Ünïcode;semi.app" + h, "\"/home/u/Ünïcode;semi.app" + h + "\"", ""},
      {"/home/u/Bob's Apps/V.app" + h, "", "a single quote (')"},
      {"/home/u/\"Odd\"/V.app" + h, "", "a double quote (\")"},
      {"/home/u/back\\slash/V.app" + h, "", "a backslash (\\)"},
      {"/opt/A\n[Service]\nExecStartPre=/bin/evil.app" + h, "", "a control character"},
      {"/opt/A\tB.app" + h, "", "a control character"},
      {"/opt/\x7f.app" + h, "", "a control character"},
      {"/opt/\xff\xfe.app" + h, "", "bytes that are not UTF-8 text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto text = HelperUnits::render("[Service]\nExecStart=@HELPER_EXECUTABLE@\nUMask=0077\n", row.path);
    const auto what = HelperUnits::unrunnableCharacter(row.path);
    const auto note = HelperUnits::unrunnableNote(row.path);
    if (row.refused.empty()) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, "[Service]\nExecStart=" + row.word + "\nUMask=0077\n");
      EXPECT_FALSE(what);
      EXPECT_FALSE(note);
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the helper's path holds " + row.refused + ", which systemd cannot start a program from: " +
                                row.path);
    EXPECT_EQ(what, row.refused);
    EXPECT_EQ(note, "The path of this copy holds " + row.refused +
                        ", and systemd cannot start a program from such a path, so Ombrel Viraro starts its helper "
                        "itself while it runs.");
  }
}

TEST(HelperUnits, TheBundlesUnitNamesTheHelperOnItsExecStartLineOnly) {
  const std::string unit = std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/systemd/net.ombrel.vesk.yorv.helper.service";
  const std::string helper = "/opt/Ombrel Viraro.app/Contents/MacOS/vesk-yorv-helper";
  auto text = HelperUnits::render(readFile(unit), helper);
  ASSERT_TRUE(text) << text.error();
  std::vector<std::string> naming;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("vesk-yorv-helper\"") != std::string::npos) naming.push_back(line);
  EXPECT_EQ(naming, std::vector<std::string>{"ExecStart=\"" + helper + "\""});
}

TEST(HelperUnits, PublishesBothUnitsOwnerOnlyAndReadsTheHelperBack) {
  ScratchHome scratch;
  const std::string resources = scratch.home() + "/B.app/Contents/Resources";
  fs::create_directories(resources + "/systemd");
  std::ofstream(resources + "/systemd/l.socket") << "[Socket]\nListenStream=%t/l\n";
  std::ofstream(resources + "/systemd/l.service") << "[Service]\nExecStart=@HELPER_EXECUTABLE@\n";
  const std::string dir = *HelperUnits::directory();
  EXPECT_EQ(dir, scratch.home() + "/.config/systemd/user");
  const std::string helper = scratch.home() + "/My $pace 5%.app/Contents/MacOS/vesk-yorv-helper";
  ASSERT_TRUE(HelperUnits::publish(resources, "l", helper, dir));
  EXPECT_EQ(readFile(dir + "/l.service"), "[Service]\nExecStart=\"" + scratch.home() +
                                              "/My $pace 5%%.app/Contents/MacOS/vesk-yorv-helper\"\n");
  EXPECT_EQ(readFile(dir + "/l.socket"), "[Socket]\nListenStream=%t/l\n");
  EXPECT_EQ(modeOf(dir + "/l.socket"), 0600u);
  EXPECT_EQ(modeOf(dir + "/l.service"), 0600u);
  EXPECT_EQ(HelperUnits::publishedHelper("l", dir), helper);
  EXPECT_FALSE(HelperUnits::bundleCanRegister(resources, "l", helper));

  ASSERT_TRUE(HelperUnits::remove("l", dir));
  EXPECT_FALSE(exists(dir + "/l.service"));
  EXPECT_TRUE(HelperUnits::remove("l", dir));
  EXPECT_FALSE(HelperUnits::publish(resources, "missing", helper, dir));
}

// The helper a service manager starts sees the manager's environment, not
// this session's: the service unit carries the variables that choose the app
// home, each on an Environment= line of its own after ExecStart, and the
// shell's own start passes the same ones.
TEST(HelperUnits, TheServiceCarriesTheSessionsAppHomeVariablesAsTheShellsOwnStartDoes) {
  const std::vector<std::string> environment{"XDG_DATA_HOME=/home/u/My \"data\" 100%\\x", "VESK_YORV_APP_HOME=/srv/$home"};
  auto text = HelperUnits::render("[Service]\nExecStart=@HELPER_EXECUTABLE@\nUMask=0077\n", "/opt/A.app/h", environment);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "[Service]\nExecStart=\"/opt/A.app/h\"\n"
            "Environment=\"XDG_DATA_HOME=/home/u/My \\\"data\\\" 100%%\\\\x\"\n"
            "Environment=\"VESK_YORV_APP_HOME=/srv/$home\"\n"
            "UMask=0077\n");
  auto refused = HelperUnits::render("ExecStart=@HELPER_EXECUTABLE@\n", "/opt/h", {"XDG_DATA_HOME=/a\n[Service]"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "a variable of this session holds a control character, which a unit file cannot carry: XDG_DATA_HOME");

  ScratchHome scratch;
  const std::string data = scratch.home() + "/elsewhere/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string resources = scratch.home() + "/B.app/Contents/Resources";
  fs::create_directories(resources + "/systemd");
  std::ofstream(resources + "/systemd/l.socket") << "[Socket]\nListenStream=%t/l\n";
  std::ofstream(resources + "/systemd/l.service") << "[Service]\nExecStart=@HELPER_EXECUTABLE@\n";
  const std::string dir = *HelperUnits::directory();
  ASSERT_TRUE(HelperUnits::publish(resources, "l", "/opt/h", dir));
  EXPECT_NE(readFile(dir + "/l.service").find("\nEnvironment=\"XDG_DATA_HOME=" + data + "\"\n"), std::string::npos)
      << readFile(dir + "/l.service");
  EXPECT_EQ(readFile(dir + "/l.socket"), "[Socket]\nListenStream=%t/l\n");
  const auto started = HelperActivator::environment();
  EXPECT_NE(std::find(started.begin(), started.end(), "XDG_DATA_HOME=" + data), started.end());
  for (const auto& assignment : HelperUnits::homeEnvironment())
    EXPECT_NE(std::find(started.begin(), started.end(), assignment), started.end()) << assignment;
}

// The helper this shell starts itself gets the session's zone, so that it
// schedules in the zone the pages show; without TZ it reads the system's,
// as the shell does. The unit file carries no zone: a service of the
// user's manager gets the manager's environment, which a desktop session
// imports, and a zone written into the file would outlive the session.
TEST(HelperUnits, TheShellsOwnStartCarriesTheSessionsZone) {
  const char* was = std::getenv("TZ");
  const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TZ", "America/New_York", 1);
  const auto zoned = HelperActivator::environment();
  EXPECT_NE(std::find(zoned.begin(), zoned.end(), "TZ=America/New_York"), zoned.end());
  for (const auto& assignment : HelperUnits::homeEnvironment()) EXPECT_FALSE(assignment.starts_with("TZ=")) << assignment;
  ::unsetenv("TZ");
  const auto plain = HelperActivator::environment();
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), [](const std::string& e) { return e.starts_with("TZ="); }));
  if (before) ::setenv("TZ", before->c_str(), 1);
}

// The shell's own start of the helper puts it where the user's service
// manager would: in the home, whatever folder the shell was started in (a
// folder the helper's programs may not enter makes them say so on the very
// output the helper reads); in the root folder when there is no home to enter.
TEST(HelperUnits, TheShellsOwnStartPutsTheHelperInTheHome) {
  ScratchHome scratch;  // puts HOME back as it was when it ends
  struct Row {
    std::string home;
    std::string expected;
  };
  const Row rows[] = {
      {scratch.home(), scratch.home()},
      {scratch.home() + "/gone", "/"},
      {"relative/home", "/"},
  };
  for (const auto& row : rows) {
    ::setenv("HOME", row.home.c_str(), 1);
    EXPECT_EQ(HelperActivator::workingDirectory(), row.expected) << row.home;
  }
}

}  // namespace

namespace {

// Where no service manager runs, the shell starts the helper on the first
// connection to its socket; a helper whose program is gone (the app was
// removed while the shell ran) is never started: each connection is closed
// at once, so its client hears that no helper answers.
TEST(HelperActivatorTest, AHelperWhoseProgramIsGoneIsNeverStarted) {
  ScratchHome scratch;
  const std::string runtime = scratch.home() + "/rt";
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  HelperClient::Target target{scratch.home() + "/Removed.app/Contents/MacOS/vesk-yorv-helper",
                              "v.gone.helper", "v.gone"};
  HelperActivator activator(target);
  ASSERT_EQ(activator.start(), std::nullopt);
  const auto path = platform::ipcSocketPath(target.service, target.bundleId);
  ASSERT_TRUE(path) << path.error();
  for (int connection = 1; connection <= 2; ++connection) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << connection;
    // Closed by the shell, not left waiting for a helper that never comes.
    timeval bound{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "connection " << connection << ": " << platform::errnoText(errno);
    ::close(fd);
  }
  EXPECT_EQ(activator.helper(), 0) << "a helper was started from a removed app";
}

}  // namespace
