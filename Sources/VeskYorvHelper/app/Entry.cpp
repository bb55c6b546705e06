#include "Entry.hpp"

#include "Endpoint.hpp"
#include "PeerAuth.hpp"
#include "StartRefusal.hpp"

#include "Bundle.hpp"
#include "Files.hpp"
#include "IpcTransport.hpp"
#include "System.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvRequest.hpp"
#include "YorvSafeWrite.hpp"
#include "backup/BackupOperations.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/HelperBundle.hpp"
#include "core/KeychainStore.hpp"
#include "core/Log.hpp"
#include "requests/Handler.hpp"
#include "requests/EmbedFamily.hpp"
#include "passes/RuntimeEmbedPass.hpp"
#include "service/EmbedOperationsHost.hpp"
#include "service/maintenance/StuckQueryEnding.hpp"
#include "requests/KeychainFamily.hpp"
#include "requests/ProviderFamily.hpp"
#include "requests/SourcesFamily.hpp"
#include "sources/IngestRecovery.hpp"
#include "library/LibraryUpdate.hpp"
#include "passes/RuntimeSidePasses.hpp"
#include "library/LibraryOperations.hpp"
#include "mcp/MCPCredential.hpp"
#include "mcp/MCPOperations.hpp"
#include "service/RuntimeStart.hpp"
#include "service/ServiceRuntime.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace helper {

namespace {

// Process-wide state of the entry; it lives until the process exits.
std::vector<std::string> arguments;
int helperLockFD = -1;
int signalFD = -1;

void writeStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Ends the process at once, from any thread: the connection threads and the
// runtime may still be running, so no static object is torn down under them.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

[[noreturn]] void refuseStart(int code, const std::string& reason, const std::optional<std::string>& appHome) {
  writeStandardError(reason + "\n");
  const bool direct = StartArguments::parse(arguments).direct;
  const bool underManager = startedByServiceManager();
  if (!underManager || direct) endProcess(code);

  auto record = refusalRecordText(code, reason, ::getpid(), Clock::now());
  if (!record) endProcess(ExitCode::ok);
  if (appHome && AppHome::publish(*record, *appHome + "/run/helper-refusal.json", true)) endProcess(ExitCode::ok);
  const std::string bundleID = yorv::YorvNames::bundleID();
  if (auto tmp = platform::privateTemporaryDirectory(bundleID))
    (void)yorv::YorvSafeWrite::publish(*record, *tmp, {}, temporaryRefusalFileName(bundleID), 0600);
  endProcess(ExitCode::ok);
}

std::string helperBuildOfBundle() {
  auto bundle = platform::mainBundle();
  if (bundle && !bundle->version.empty()) return bundle->version;
  return "unknown";
}

// Termination signals are read from a signal descriptor by the main thread;
// they are blocked before any thread exists, so every thread inherits that.
sigset_t blockTerminationSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// One helper per app home: the lock is held until the process exits.
void takeHelperLock(const std::string& appHome) {
  const std::string lockPath = appHome + "/run/helper.lock";
  helperLockFD = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (helperLockFD < 0) refuseStart(ExitCode::noLockFile, "cannot open " + lockPath + ": " + platform::errnoText(errno), appHome);
  if (::flock(helperLockFD, LOCK_EX | LOCK_NB) != 0)
    refuseStart(ExitCode::lockHeld,
                "another helper already holds " + appHome +
                    ". Refusing to start a second one on the same data directory.",
                appHome);
}

void refreshLauncherLinkAtStart() {
  if (auto link = MCPCredential::refreshLauncherLink(std::nullopt))
    Log::write("mcp launcher link " + *link + " \u2192 " + MCPCredential::launcherLinkTarget().value_or("?"));
  else
    Log::write("mcp launcher link not refreshed: " + link.error());
}

void logPeerRequirement(PeerAuth& peers, const std::string& startPath) {
  if (auto roles = peers.roles()) {
    const bool exact = roles->admission.kind == yorv::YorvPeer::cdhashKind;
    Log::write(std::string("callers on the socket must ") +
               (exact ? "run the exact program files of " : "be signed by the team of ") + startPath);
  } else {
    Log::write("no requirement for callers \u2014 every connection to the socket will be refused (" + roles.error() +
               ")");
  }
}

// The bundle-move follower, attached to the runtime.
HelperBundle* followBundle(ServiceRuntime* runtime, const std::string& appHome, const std::string& startPath) {
  HelperBundle::Hooks bundleHooks;
  bundleHooks.heldForUpdate = [runtime] { return runtime->phase() == yorv::YorvPhase::heldForUpdate; };
  bundleHooks.holdRecorded = [appHome] {
    struct stat st {};
    return ::lstat((appHome + "/run/" + yorv::YorvUpdateHold::fileName).c_str(), &st) == 0;
  };
  bundleHooks.refreshLauncherLink = [](const std::optional<std::string>& bundle) {
    return MCPCredential::refreshLauncherLink(bundle);
  };
  bundleHooks.launcherLinkTarget = [] { return MCPCredential::launcherLinkTarget(); };
  auto* helperBundle = new HelperBundle(startPath, std::move(bundleHooks));
  runtime->attachBundle(helperBundle);
  return helperBundle;
}

// The library operations, on the runtime's status, stop and start.
LibraryOperations* libraryOperationsOf(const std::shared_ptr<ServiceRuntime>& runtimeHolder,
                                       const std::string& appHome) {
  ServiceRuntime* runtime = runtimeHolder.get();
  RuntimeLibraryMembers::Hooks libraryHooks;
  libraryHooks.appHome = appHome;
  libraryHooks.resources = [runtime] { return runtime->resources(); };
  libraryHooks.postgresPort = [runtime] { return runtime->postgresPort(); };
  libraryHooks.log = [](const std::string& line) { Log::write(line); };
  libraryHooks.now = [] { return Clock::now(); };
  libraryHooks.approve = [runtime](const std::string& version, const std::string& checksum) {
    runtime->core().withState([&](LockedState& s) { s.upgradeApproval = std::pair{version, checksum}; });
  };
  libraryHooks.restartInBackground = [weak = std::weak_ptr<ServiceRuntime>(runtimeHolder)] {
    std::thread([weak] {
      auto held = weak.lock();
      if (!held) return;
      held->stop();
      (void)held->start();  // reads `lifecycle` after the stop
    }).detach();
  };
  if (auto* update = runtime->family<LibraryUpdate>())
    libraryHooks.upgradeTarget = [update]() -> std::expected<LibraryUpgrade::Target, std::string> {
      auto target = update->upgradeTarget();
      if (!target) return std::unexpected(target.error().message);
      return *std::move(target);
    };
  if (auto* ending = runtime->family<StuckQueryEnding>())
    libraryHooks.endStuckQuery = [ending](const yorv::YorvEndQueryRequest& request) {
      return ending->endStuckQuery(request);
    };
  auto* libraryMembers = new RuntimeLibraryMembers(*runtime, std::move(libraryHooks));
  return new LibraryOperations({runtime, libraryMembers, [](const std::string& line) { Log::write(line); }});
}

// The sources operations, with the side passes' switches and ingest's late
// start where those families are present.
SourcesFamily* sourcesFamilyOf(ServiceRuntime* runtime, const std::string& appHome,
                               const std::function<void(const std::string&)>& log) {
  SourcesFamily::Dependencies sourcesDeps;
  sourcesDeps.appHome = appHome;
  sourcesDeps.discover = [] { return SourceApproval::discoverSources(); };
  if (auto* sidePasses = runtime->family<RuntimeSidePasses>()) {
    sourcesDeps.entities = [sidePasses](yorv::YorvOp op, const std::optional<std::string>& value) {
      return sidePasses->entitiesControl(op, value);
    };
    sourcesDeps.setPRSync = [sidePasses](bool on) { return sidePasses->setPRSync(on); };
  }
  sourcesDeps.log = log;
  if (auto* ingest = runtime->family<IngestRecovery>()) {
    sourcesDeps.startIngest = [ingest] { return ingest->startIngestIfSkipped(); };
    sourcesDeps.status = [runtime](std::string_view transport) { return runtime->status(transport); };
  }
  return new SourcesFamily(std::move(sourcesDeps));
}

// The request frame: every family of requests on the one runtime.
Handler* requestHandler(const std::shared_ptr<ServiceRuntime>& runtimeHolder, const std::string& appHome,
                        HelperBundle* helperBundle) {
  ServiceRuntime* runtime = runtimeHolder.get();
  Handler::Dependencies deps;
  deps.runtime = runtime;
  // The MCP operations meet the runtime through its MCP side.
  deps.mcp = new MCPOperations(*runtime, appHome, [](const std::string& line) { Log::write(line); });
  deps.library = libraryOperationsOf(runtimeHolder, appHome);
  deps.log = [](const std::string& line) { Log::write(line); };
  deps.followMove = [helperBundle] { helperBundle->followMove(); };
  deps.exitSoon = [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      endProcess(ExitCode::ok);
    }).detach();
  };
  deps.keychain = new KeychainFamily(deps.log);
  deps.provider = new ProviderFamily(*runtime, deps.log);
  if (auto* backup = runtime->family<BackupRuntime>()) deps.backup = new BackupOperations(*backup, deps.log);
  if (runtime->family<RuntimeEmbedPass>())
    deps.embed = new EmbedFamily(*new EmbedOperations(embedOperationsHost(*runtime)), *runtime, deps.log);
  deps.sources = sourcesFamilyOf(runtime, appHome, deps.log);
  return new Handler(std::move(deps));
}

// The last step of a start answers one status through the whole request frame,
// as the shell asks for it: the first status after ready then finds the code it
// runs paged in, what it reads from files read and its reply encoded.
void answerStatusAheadOfReady(ServiceRuntime& runtime, Handler& handler) {
  auto* start = runtime.family<RuntimeStart>();
  if (!start) return;
  start->readStatusAhead = [&handler, request = yorv::YorvCoder::encode(yorv::YorvRequest(yorv::YorvOp::status))] {
    (void)handler.respond(request, SocketEndpoint::transport, /*verified=*/true, PeerCaller::shell, std::nullopt);
  };
}

// Listens on the helper's socket and admits the peers PeerAuth authorizes.
void listenForPeers(PeerAuth& peers, Handler& handler, const std::string& appHome) {
  const std::string label = yorv::YorvNames::helperLabel();
  auto socketPath = platform::ipcSocketPath(label, yorv::YorvNames::bundleID());
  if (!socketPath) refuseStart(ExitCode::noAppHome, "cannot listen on " + label + ": " + socketPath.error(), appHome);
  auto listener = platform::IpcListener::open(*socketPath, /*replaceStaleSocket=*/true, /*unsetEnvironment=*/true);
  if (!listener) refuseStart(ExitCode::noAppHome, "cannot listen on " + *socketPath + ": " + listener.error(), appHome);
  auto* delegate = new SocketDelegate([&peers](const platform::AuditToken& t) { return peers.authorize(t); }, handler);
  platform::IpcListener* xpcListener = listener->release();
  // A helper that can take no more connections serves no one: it stops as
  // on a termination signal, and the next connection starts a fresh one.
  xpcListener->start(delegate->admission(), [](const std::string& line) { Log::write(line); }, {},
                     [](const std::string& why) {
                       Log::write("ipc: connections can no longer be taken (" + why + ") \u2014 stopping the helper");
                       ::kill(::getpid(), SIGTERM);
                     });
  Log::write("listening on the socket " + label);
}

// Serves until a termination signal arrives, then stops the runtime and ends
// the process.
[[noreturn]] void serveUntilTerminated(sigset_t& stopSignals, ServiceRuntime* runtime) {
  for (;;) {
    struct signalfd_siginfo info {};
    ssize_t n = signalFD >= 0 ? ::read(signalFD, &info, sizeof info) : -1;
    if (n < 0 && errno == EINTR) continue;
    int number = n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
    if (n != static_cast<ssize_t>(sizeof info)) {
      // Without a signal descriptor, wait for a blocked signal directly.
      if (sigwait(&stopSignals, &number) != 0) continue;
    }
    Log::write("caught signal " + std::to_string(number) + " \u2014 stopping runtime");
    runtime->stop();
    endProcess(ExitCode::ok);
  }
}

}  // namespace

int helperMain(int argc, char** argv) {
  sigset_t stopSignals = blockTerminationSignals();

  // 1-2
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::umask(077);
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const StartArguments words = StartArguments::parse(arguments);

  // 3-4
  auto resolved = AppHome::resolved();
  if (!resolved) refuseStart(ExitCode::noAppHome, "cannot prepare app home: " + resolved.error(), std::nullopt);
  const std::string appHome = *resolved;
  if (words.printAppHome) {
    std::printf("%s\n", appHome.c_str());
    std::fflush(stdout);
    return ExitCode::ok;
  }

  // 5-6
  const std::string payloadRoot = PayloadRoot::url();
  (void)payloadRoot;
  if (words.direct) {
    writeStandardError(std::string(kDirectText));
    return ExitCode::direct;
  }

  // 7
  if (auto prepared = AppHome::prepare(); !prepared)
    refuseStart(ExitCode::noAppHome, "cannot prepare app home: " + prepared.error().message, std::nullopt);

  // 8
  takeHelperLock(appHome);

  // 9
  ::unlink((appHome + "/run/helper-refusal.json").c_str());
  AppHome::sweepStaging(appHome);

  // 10
  const std::string startPath = HelperBundle::processStartPath();
  const std::string build = helperBuildOfBundle();
  Log::write("helper starting (service mode, build " + build + ") from " + startPath);
  // Before anything of this run lands in the home: a new one is recorded as
  // new, and the log names the store its record gives. No keyring is asked.
  (void)KeychainStore::shared();

  // 11
  refreshLauncherLinkAtStart();

  // 12
  signalFD = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

  // 13
  PeerAuth& peers = PeerAuth::shared();
  logPeerRequirement(peers, startPath);

  // The runtime, the bundle-move follower and the request frame live as long
  // as the process.
  // One runtime per process; it lives until the process exits.
  auto* runtimeHolder = new std::shared_ptr<ServiceRuntime>(ServiceRuntime::assemble(
      RuntimeEnvironment::system(appHome, build, startPath.empty() ? std::nullopt : std::optional(startPath))));
  ServiceRuntime* runtime = runtimeHolder->get();
  HelperBundle* helperBundle = followBundle(runtime, appHome, startPath);
  Handler* handler = requestHandler(*runtimeHolder, appHome, helperBundle);
  answerStatusAheadOfReady(*runtime, *handler);

  // 14
  listenForPeers(peers, *handler, appHome);

  // 15
  std::thread([runtime] { (void)runtime->start(); }).detach();

  // 16
  serveUntilTerminated(stopSignals, runtime);
}

}  // namespace helper
