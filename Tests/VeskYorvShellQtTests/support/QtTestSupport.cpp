/*
 * Starts helper programs and private D-Bus daemons for the tests, and keeps the Qt event loop
 * turning while a test waits for them. Both of ChildProgram's waits run inside pumpUntil, so D-Bus
 * traffic of the test process itself is handled meanwhile. They share one position in the child's
 * output: a line passed over by one wait is gone for the next. PrivateBus runs dbus-daemon as a
 * ChildProgram and reads the address from its output. Stopping a child also fails the test if
 * processes of its group stay behind.
 */
#include "support/QtTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Process.hpp"

extern char** environ;

namespace shellqt {

namespace {

// The one application object of the test program, made before any test runs.
class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "VeskYorvShellQtTests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

// The variable exists so that the call runs during static initialisation, before the tests start.
// GoogleTest owns the environment and deletes it.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace

// The condition is tried before the clock is read, so one that already holds succeeds even with a
// limit of 0. The limit is looked at between tries only: a slow condition can overrun it.
bool pumpUntil(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ::usleep(2000);
  }
  return true;
}

ChildProgram::ChildProgram(const std::string& executable, std::vector<std::string> arguments,
                           std::vector<std::string> extraEnvironment) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child held a copy of in[1], its
  // standard input would never end when stop() closes ours.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = {executable};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  // The extra values replace inherited ones of the same name.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  // Names are compared whole, up to the first "=". Leaving both entries in would make the value
  // the child sees depend on their order.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extraEnvironment) replaced |= nameOf(extra) == nameOf(entry);
    if (!replaced) environment.push_back(std::move(entry));
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  request.environment = environment;
  // The child's standard error stays that of the test program, so its complaints appear in the
  // test's output.
  request.actions = {platform::SpawnAction::duplicate(in[0], 0), platform::SpawnAction::duplicate(out[1], 1),
                     platform::SpawnAction::duplicate(2, 2)};
  auto pid = platform::spawnProcess(request);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = *pid;
  input_ = in[1];
  // Made non-blocking next, since readAvailable reads until nothing is left and would otherwise
  // hang there, beyond the reach of the time limit.
  output_ = out[0];
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
}

ChildProgram::~ChildProgram() { stop(); }

void ChildProgram::send(const std::string& line) {
  std::string data = line + "\n";
  // The result is dropped: a line that did not get through shows as a later wait that times out.
  if (input_ >= 0) (void)!::write(input_, data.data(), data.size());
}

void ChildProgram::readAvailable() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(output_, buf, sizeof buf);
    if (n <= 0) return;
    // A read may end in the middle of a line, so the rest waits here: "rea" and then "dy\n" give
    // the one line "ready".
    partial_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
}

// Lines before the match are used up too. With "ready", "owned", "done own" waiting, asking for
// "owned" skips "ready", and a later wait for "ready" finds nothing. Gives no value when the time
// runs out.
std::optional<std::string> ChildProgram::waitFor(const std::string& prefix, double seconds) {
  std::optional<std::string> found;
  pumpUntil(
      [&] {
        if (output_ >= 0) readAvailable();
        for (; consumed_ < lines_.size(); ++consumed_) {
          if (lines_[consumed_].starts_with(prefix)) {
            found = lines_[consumed_++];
            return true;
          }
        }
        return false;
      },
      seconds);
  return found;
}

// Accepts the lines in any order and returns them in order of arrival, not of the prefixes. On a
// time-out the result is shorter than the list asked for.
std::vector<std::string> ChildProgram::waitForEach(const std::vector<std::string>& prefixes, double seconds) {
  std::vector<std::string> found;
  std::vector<bool> matched(prefixes.size(), false);
  pumpUntil(
      [&] {
        if (output_ >= 0) readAvailable();
        for (; consumed_ < lines_.size() && found.size() < prefixes.size(); ++consumed_) {
          for (std::size_t i = 0; i < prefixes.size(); ++i) {
            // A line fills one prefix only, the first still open, so a prefix listed twice needs
            // two lines.
            if (matched[i] || !lines_[consumed_].starts_with(prefixes[i])) continue;
            matched[i] = true;
            found.push_back(lines_[consumed_]);
            break;
          }
        }
        return found.size() == prefixes.size();
      },
      seconds);
  return found;
}

namespace {

// The processes still running in the group `group` (a zombie is done).
std::vector<pid_t> runningInGroup(pid_t group) {
  std::vector<pid_t> found;
  std::error_code ec;
  // With the error code, an unreadable /proc gives an empty result, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process can vanish after it was listed; it then has no facts and is skipped.
    const auto facts = platform::processFacts(pid);
    if (facts && facts->processGroup == group && facts->state != 'Z' && facts->state != 'X') found.push_back(pid);
  }
  return found;
}

}  // namespace

void ChildProgram::stop() {
  // Makes a second call harmless, and keeps 0 and -1 away from kill, where they mean the caller's
  // own group and every process it may signal.
  if (pid_ <= 0) return;
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  ::kill(pid_, SIGTERM);
  // The program leads its own group (spawnProcess starts it so). Until it is
  // collected its number names that group alone, so what is left in it is
  // what the program started.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie uncollected, which keeps the number reserved;
  // waitpid below collects it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::vector<pid_t> left = runningInGroup(pid_);
  // 250 rounds of 20 ms give the rest of the group about five seconds.
  for (int i = 0; i < 250 && !left.empty(); ++i) {  // a guard, not a measure: a child on its way out
    ::usleep(20000);
    left = runningInGroup(pid_);
  }
  if (!left.empty()) {
    ADD_FAILURE() << left.size() << " process(es) left running in the group of " << pid_ << ", first " << left.front();
    ::kill(-pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

PrivateBus::PrivateBus(const std::string& servicesFolder) {
  // A configuration of its own, with no folder of services to start on
  // demand: the machine's session configuration would start whatever is
  // installed there (a notification daemon, for one) when a test asks for a
  // name nobody owns, and the test would meet it instead of no one.
  std::string scratch = (std::filesystem::temp_directory_path() / "yorv-qt-bus-XXXXXX").string();
  // On failure address_ stays unset and no daemon runs. folder_ is set only after success, so the
  // destructor removes nothing but a folder made here.
  if (!::mkdtemp(scratch.data())) return;
  folder_ = scratch;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(folder_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << folder_ << "</listen>"
      << (servicesFolder.empty() ? std::string() : "<servicedir>" + servicesFolder + "</servicedir>")
      << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // Without --nofork the daemon could detach, and stop() would be tracking the wrong process.
  daemon_.emplace("/usr/bin/dbus-daemon",
                  std::vector<std::string>{"--config-file=" + folder_ + "/bus.conf", "--nofork", "--print-address=1"});
  if (auto line = daemon_->waitFor("unix:")) address_ = *line;
  static int count = 0;
  // Numbered because Qt returns the existing connection for a known name: a second bus in the same
  // process must not get the first one's.
  name_ = QString("yorv-private-bus-%1").arg(++count);
}

// The connection is dropped while the daemon still runs, and the folder with its socket goes last.
PrivateBus::~PrivateBus() {
  QDBusConnection::disconnectFromBus(name_);
  daemon_.reset();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

// Repeated calls give the same connection, since the name stays the same.
QDBusConnection PrivateBus::connection() const {
  return QDBusConnection::connectToBus(QString::fromStdString(address_), name_);
}

}  // namespace shellqt
