// The conventions the three modes share: report lines, the three kinds of
// final line on standard error, option values, and the facts they look up.
#include "uninstall/Uninstall.hpp"

#include "helperclient/UpdateSeam.hpp"
#include "System.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "YorvCopy.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvNames.hpp"

#include "Bundle.hpp"
#include "Files.hpp"
#include "ProcessIdentity.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

// Shared by the uninstall modes: final error lines with their exit codes, option lookup, and a
// tally of what happened to each integration. Output goes through the ports, which the constructor
// fills where the caller left them empty, so the other methods call them unchecked.
// confirmNothingRuns leaves a lock descriptor in lockFD_, and releaseLocalHold, also called by the
// destructor, gives it up.
std::atomic<bool> quietSwitch{false};

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

Uninstall::Uninstall(HelperClient& client, Ports ports) : client_(client), ports_(std::move(ports)) {
  // The default model captures the client by reference, so the client must outlive every holder of
  // this shared pointer.
  if (!ports_.agentClients)
    ports_.agentClients = std::make_shared<MCPRegistrationModel>([&client](const yorv::YorvRequest& request) {
      return HelperClient::checkVersion(client.transport(request, agentClientTimeout));
    });
  if (!ports_.updateSeam) ports_.updateSeam = std::make_shared<UpdateSeam>();
  if (ports_.bundlePath.empty()) ports_.bundlePath = RegistrationOwnership::mainBundlePath();
  if (ports_.executableName.empty()) ports_.executableName = executableName();
  if (ports_.home.empty()) ports_.home = platform::homeDirectory();
  if (!ports_.now)
    ports_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  // An empty std::function throws when called, so silent sinks stand in and line, leave and fail
  // need no test.
  if (!ports_.standardOutput) ports_.standardOutput = [](const std::string&) {};
  if (!ports_.standardError) ports_.standardError = [](const std::string&) {};
  if (!ports_.leftBehind) ports_.leftBehind = [](const std::string&) {};
}

Uninstall::~Uninstall() { releaseLocalHold(); }

bool Uninstall::quiet() { return quietSwitch.load(); }

void Uninstall::setQuiet() { quietSwitch.store(true); }

// Texts arrive as they are shown, their values put in as they are.
void Uninstall::line(const std::string& text) const {
  // Quiet drops only the log copy here; standardOutput still gets the text, and the three failure
  // lines below are logged regardless.
  if (!quiet()) AppLog::write(text);
  ports_.standardOutput(text + "\n");
}

void Uninstall::leave(const std::vector<std::string>& lines) const {
  if (!lines.empty()) ports_.leftBehind(joined(lines, "\n"));
}

int Uninstall::fail(const std::string& reason) const {
  ports_.standardError("REFUSED: " + reason + "\n");
  AppLog::write("uninstall REFUSED: " + reason);
  return 2;
}

// Returns 5, which keeps a part-way stop apart from a refusal (2) and from a failure after the app
// was removed (4). The finished steps go to standard error only; the log gets the reason alone.
int Uninstall::stoppedAfter(const std::vector<std::string>& done, const std::string& reason) const {
  std::string text = "STOPPED PART-WAY: " + reason;
  if (!done.empty()) text += "\nAlready done: " + joined(done, "; ") + ".";
  text += "\nThe app is still installed. Fix the reason above and run uninstall again.\n";
  ports_.standardError(text);
  AppLog::write("uninstall STOPPED PART-WAY: " + reason);
  return 5;
}

int Uninstall::failedAfterRemoval(const std::string& reason) const {
  ports_.standardError("INCOMPLETE: the app was removed, but " + reason + "\n");
  AppLog::write("uninstall INCOMPLETE: " + reason);
  return 4;
}

// The first occurrence of the key decides. With "--to /x" the value is "/x"; with "--to --force",
// or "--to" as the last argument, there is none, even if the key comes again later with a value.
std::optional<std::string> Uninstall::value(const std::string& key, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != key) continue;
    if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) return arguments[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> Uninstall::wikiCopiesNote(const std::string& home) {
  const std::string folder = yorv::YorvNames::wikiHome(home);
  struct stat st {};
  // lstat does not follow a link, so a link at this place counts as present even when its target
  // is gone.
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  return yorv::YorvCopy::wikiCopiesKept(folder);
}

// An empty result means only that no usable status came back. It does not prove that no helper
// runs; confirmNothingRuns tests that through the lock.
std::optional<pid_t> Uninstall::helperPID(HelperClient& client) {
  auto answer = HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::status), 2));
  if (answer && answer->ok && answer->status) return static_cast<pid_t>(answer->status->helperPID);
  return std::nullopt;
}

std::string Uninstall::executableName() {
  if (auto bundle = platform::mainBundle(); bundle && !bundle->executable.empty()) return bundle->executable;
  return "VeskYorvShell";
}

Uninstall::IntegrationCleanup Uninstall::cleanupIntegrations(
    const std::vector<yorv::YorvMCPClient>& clients,
    const std::function<MCPRegistrationResult(yorv::YorvMCPClient)>& remove) {
  IntegrationCleanup c;
  // A failed removal does not end the loop; its result is kept, and the filters below sort the
  // outcomes afterwards.
  for (auto client : clients) c.results.emplace_back(client, remove(client));
  return c;
}

namespace {

using Pairs = std::vector<std::pair<yorv::YorvMCPClient, MCPRegistrationResult>>;

Pairs where(const Pairs& all, const std::function<bool(const MCPRegistrationResult&)>& keep) {
  Pairs out;
  for (const auto& p : all)
    if (keep(p.second)) out.push_back(p);
  return out;
}

std::string rawNames(const Pairs& pairs) {
  std::vector<std::string> names;
  for (const auto& p : pairs) names.emplace_back(yorv::rawValue(p.first));
  return joined(names, ", ");
}

}  // namespace

Pairs Uninstall::IntegrationCleanup::stranded() const {
  // The result fields have three states. An empty optional does not equal false, so an unknown
  // outcome lands in unverified or unrevokable and not here.
  return where(results, [](const auto& r) { return r.configurationRemoved == false; });
}
Pairs Uninstall::IntegrationCleanup::unverified() const {
  return where(results, [](const auto& r) { return !r.configurationRemoved.has_value(); });
}
Pairs Uninstall::IntegrationCleanup::unrevoked() const {
  return where(results, [](const auto& r) { return r.credentialRevoked == false; });
}
Pairs Uninstall::IntegrationCleanup::unrevokable() const {
  return where(results, [](const auto& r) { return !r.credentialRevoked.has_value(); });
}
// Looks at the configuration only; a client listed here may still have a credential that was not
// revoked.
std::vector<yorv::YorvMCPClient> Uninstall::IntegrationCleanup::verifiedClean() const {
  std::vector<yorv::YorvMCPClient> out;
  for (const auto& p : results)
    if (p.second.configurationRemoved == true) out.push_back(p.first);
  return out;
}
// Only a definite false refuses, and a leftover configuration is named before a leftover
// credential. Unknown outcomes pass, so a caller that cares must read unverified and unrevokable
// itself.
std::optional<std::string> Uninstall::IntegrationCleanup::refusal() const {
  if (auto s = stranded(); !s.empty()) return "an integration still names this app (" + rawNames(s) + ")";
  if (auto u = unrevoked(); !u.empty()) return "an integration credential could not be revoked (" + rawNames(u) + ")";
  return std::nullopt;
}

std::optional<std::string> Uninstall::confirmNothingRuns(const std::string& libraryRoot) {
  // flock belongs to the open file, so a hold kept from an earlier call would make the new attempt
  // below fail against this very process.
  releaseLocalHold();
  const std::string lock = AppHomePath::root() + "/run/helper.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  // A missing lock file means there is no holder to find, and the check goes on to the pid file.
  // Any other failure, such as a link refused by O_NOFOLLOW, stops it.
  if (fd < 0 && errno != ENOENT) return "cannot open " + lock + ": " + platform::errnoText(errno);
  if (fd >= 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close may change errno.
      const int e = errno;
      ::close(fd);
      return e == EWOULDBLOCK ? "a helper still holds " + lock : "cannot lock " + lock + ": " + platform::errnoText(e);
    }
    // Kept open past the return, since closing it would drop the lock. It stays held even when a
    // pid file check below returns a reason.
    lockFD_ = fd;
  }
  const std::string pidFile = yorv::YorvLibrary::managedDataDirectory(libraryRoot) + "/postmaster.pid";
  struct stat st {};
  // Only a pid file that is truly absent passes at once. One that cannot be examined, read or
  // parsed gives a reason, because a running database could not be ruled out.
  if (::lstat(pidFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "cannot examine " + pidFile + ": " + platform::errnoText(errno);
  }
  auto text = platform::readFileBounded(pidFile, 1 << 16, false);
  if (!text) return "cannot read " + pidFile;
  auto parsed = procid::PostmasterPIDFile::parse(*text);
  if (!parsed) return pidFile + " cannot be read: " + parsed.error();
  // A file left behind by a process that no longer runs does not block the uninstall.
  if (procid::ProcessProbe::system().running(parsed->pid))
    return pidFile + " names the live process " + std::to_string(parsed->pid);
  return std::nullopt;
}

void Uninstall::releaseLocalHold() {
  if (lockFD_ >= 0) ::close(lockFD_);
  // Resetting to -1 makes a second call harmless, so the destructor can follow an explicit
  // release.
  lockFD_ = -1;
}

}  // namespace shell
