/*
 * Starts the web child process and returns once its health endpoint answers 200 or the start has
 * failed. startWeb is the path through it: it secures the listening sockets, draws a token,
 * gathers the inputs, turns them into one JSON record, spawns the child, writes the record to its
 * pipe and polls it. The order matters, because the child receives its sockets as inherited
 * descriptors at the spawn and the record must already name the browser port or the reason for
 * having none. The descriptors and the last port live in the core's queue state, so they outlast a
 * single start and the next one can take them up again.
 */
#include "service/WebLaunch.hpp"
#include "YorvJSON.hpp"

#include "Crypto.hpp"
#include "Http.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "core/Secrets.hpp"
#include "library/ExistingLibrary.hpp"
#include "mcp/MCPCredential.hpp"
#include "passes/EmbedConsent.hpp"
#include "passes/EmbedRecords.hpp"
#include "passes/ProviderKeychain.hpp"
#include "postgres/PgText.hpp"
#include "sources/WorkerLaunch.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace helper {

using yorv::Json;
using yorv::YorvLibraryMode;
using yorv::YorvRole;

namespace {

constexpr int listenBacklog = 64;

// Takes the descriptor by reference and leaves -1 in it, so a second call does nothing and cannot
// close a number the system has since given to something else.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The helper keeps its copy of the web listener (and of the browser
// surface's) after handing it over, for the whole run: were the port free between one web process and the next,
// another local user could bind it and receive the window's health poll,
// token and all. Connections made meanwhile wait in its backlog for the next
// web process. The copy serves again while it still listens on 127.0.0.1 at
// the port this run last gave out.
std::optional<Net::Listener> heldListener(int fd, std::int64_t port) {
  // A port of 0, as before the first start, fails here and sends the caller on to bind a new
  // socket.
  if (fd < 0 || port < 1 || port > 65535) return std::nullopt;
  int listening = 0;
  // SO_ACCEPTCONN reads 1 only for a socket in the listening state, so a closed descriptor, a
  // plain file or a socket that is merely bound is turned down.
  socklen_t length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 1) return std::nullopt;
  sockaddr_in bound{};
  length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || length != sizeof bound ||
      bound.sin_family != AF_INET || bound.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(bound.sin_port) != port)
    return std::nullopt;
  return Net::Listener{fd, static_cast<int>(port)};
}

}  // namespace

// Shared by configInputs, which finds the file missing or blank, and configRecord, which finds no
// path at all. Only the path goes into the sentence.
std::string WebLaunch::missingPassword(const std::string& path) {
  return "this library's runtime database password is missing or empty (" + path +
         "). The app will not start its web process without it: every query would fail against a lane reporting "
         "itself ready. Restore the library folder and the database together from the same backup, or remove the "
         "library and let the app build a new one.";
}

// The scopes of the window's own session token; configInputs passes them to the registry snapshot.
// An attached library gets no write scope.
std::vector<std::string> WebLaunch::sessionScopes(YorvLibraryMode mode) {
  if (mode == YorvLibraryMode::managed) return {"read", "write"};
  return {"read"};
}

// Works from the inputs alone and reads no file or runtime state. The mode decides which inputs
// count: for an attached library the consent key, the ledger head and the browser port are left
// out even when they are set.
YorvResult<Json> WebLaunch::configRecord(const WebConfigInputs& in) {
  const bool managed = in.resolution.mode == YorvLibraryMode::managed;
  Json record = Json::object();
  record["session_token"] = in.sessionToken;
  record["cookie_name"] = yorv::YorvNames::sessionCookieName;
  record["app_home"] = in.appHome;
  if (managed) {
    record["pg_host"] = "127.0.0.1";
    record["pg_port"] = in.postgresPort;
    record["pg_user"] = yorv::YorvNames::managedRole;
    record["pg_database"] = yorv::YorvNames::managedDatabase;
    // configInputs has checked the file by now, but this function is public and static, so it
    // refuses a missing path for any other caller as well.
    if (!in.passwordFile) return yorvFail(missingPassword(in.appHome + "/run/role.pw"));
    record["pg_password_file"] = *in.passwordFile;
    record["corpus_root"] = in.appHome;
  } else {
    if (!in.resolution.connection || !in.resolution.corpusRoot)
      return yorvFail("existing-installation mode resolved without a connection or a corpus root \u2014 refusing to "
                      "start the web process");
    const auto& c = *in.resolution.connection;
    record["pg_host"] = c.host;
    record["pg_port"] = c.port;
    record["pg_user"] = c.user;
    record["pg_database"] = c.database;
    // Optional here, unlike in managed mode: without a stored password the field is left out and
    // the start goes on.
    if (in.passwordFile) record["pg_password_file"] = *in.passwordFile;
    record["corpus_root"] = *in.resolution.corpusRoot;
  }
  // Both or neither: a key without its region is not passed on.
  if (in.providerKey && in.providerRegion) {
    record["openai_api_key"] = *in.providerKey;
    record["provider_region"] = *in.providerRegion;
  }
  if (managed && in.consentMacKeyHex) record["consent_mac_key"] = *in.consentMacKeyHex;
  if (managed && in.ledgerHead) record["ledger_head"] = *in.ledgerHead;
  record["tokens"] = in.tokens;
  // One of the two browser fields is written, never both, so the reader can tell from the field's
  // presence whether the surface is on.
  if (managed && in.browserPort)
    record["browser_port"] = *in.browserPort;
  else
    record["browser_unavailable"] = in.browserUnavailable;
  record["library_mode"] = managed ? "managed" : "existing";
  record["log_dir"] = in.appHome + "/logs";
  return record;
}

// A refusal comes back as a binding with fd -1, no port and a reason, not as an error, so the web
// process still starts without the browser surface.
BrowserBinding WebLaunch::bindBrowserPort(const yorv::YorvPages& pages, YorvLibraryMode mode, const Bind& bind) {
  BrowserBinding off;
  // Asked before the port setting, so an attached library binds nothing even when a port is saved.
  if (mode == YorvLibraryMode::existing) {
    off.reason = "Open in browser is for the app's own library. An attached library opens in the window only.";
    return off;
  }
  if (!pages.browserPort || !yorv::YorvPages::inPortRange(*pages.browserPort)) {
    off.reason = "Open in browser is off. Turn it on in Settings > General.";
    return off;
  }
  const std::int64_t port = *pages.browserPort;
  auto bound = bind(listenBacklog, static_cast<long>(port));
  if (!bound) {
    off.reason = "Port " + std::to_string(port) +
                 " is in use by another program, so Open in browser is off. Quit that program, or choose another "
                 "port in Settings > General, then quit and reopen Ombrel Viraro. (" + bound.error().description() +
                 ")";
    // Only a failed bind sets this; holdBrowserSurface then publishes the reason in the shared
    // state. A surface that is switched off is not reported that way.
    off.taken = true;
    return off;
  }
  return BrowserBinding{bound->fd, port, {}};
}

// A failure before the spawn returns at once; after it, any outcome but ready goes through
// abandonStart. waitForWeb counts the deadline from its own beginning, so time spent delivering
// the record comes on top.
YorvResult<> WebLaunch::startWeb(double deadline) {
  auto& q = core_.queueState();
  // 1. The MCP status record; its outcome is not looked at. The connection
  // record beside it, empty until a launcher connects.
  (void)MCPCredential::publishStatus("web start", core_.environment().helperBuild);
  MCPCredential::keepConnectionRecord(core_.appHome());

  // 2-3. The web listener.
  auto listener = holdWebListener();
  if (!listener) return std::unexpected(listener.error());

  // 4. A new session token every start.
  const std::string token = Secrets::randomToken(32);
  // The same token goes into the record and into waitForWeb's requests, so child and helper agree
  // on it from the first poll.
  core_.withState([&](LockedState& s) { s.sessionToken = token; });

  // 5. The config pipe; its write end is the lifeline.
  int pipeEnds[2];
  // Both ends are marked close-on-exec, and the child gets the read end only through spawnWeb's
  // descriptor map. Were it to inherit the write end, its own copy would keep the pipe open and it
  // would never see end of file when the helper goes away.
  if (::pipe(pipeEnds) != 0) return yorvFail("pipe() failed");
  ::fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeEnds[1], F_SETFD, FD_CLOEXEC);
  // The write end of an earlier start is closed before its number is overwritten; otherwise it
  // would stay open with nothing left to close it.
  closeIfOpen(q.lifelineWriteFD);
  q.lifelineWriteFD = pipeEnds[1];
  // Closes the read end on every early return below. After the explicit close further down the fd
  // is -1 and the destructor does nothing.
  struct CloseReadEnd {
    int fd;
    ~CloseReadEnd() { closeIfOpen(fd); }
  } readEnd{pipeEnds[0]};

  // 6-10. What the record holds.
  auto inputs = configInputs(token);
  if (!inputs) return std::unexpected(inputs.error());
  // These names refer into `inputs` and are no copies: holdBrowserSurface fills in the browser
  // fields through `in`, and the key wipe below reaches the stored strings.
  auto& [in, clients] = *inputs;
  const YorvLibraryMode mode = in.resolution.mode;

  // 11. The browser surface.
  const int browserFD = holdBrowserSurface(mode, in);

  // 12-14.
  if (mode == YorvLibraryMode::managed && verifyRuntimeRoleAuthentication)
    if (auto verified = verifyRuntimeRoleAuthentication(); !verified) return verified;
  auto record = configRecord(in);
  // The keys live on only in the text for the pipe, wiped once handed over.
  for (auto* key : {&in.providerKey, &in.consentMacKeyHex})
    if (*key) platform::wipeSecret(**key);
  // Looked at only after the wipe, so a refused record has its input keys cleared as well. The
  // JSON text below is checked after its wipe for the same reason.
  if (!record) return std::unexpected(record.error());
  auto text = yorv::dumpSecretJson(*record, "\n");
  for (const char* key : {"openai_api_key", "consent_mac_key"})
    if (auto it = record->find(key); it != record->end() && it->is_string())
      platform::wipeSecret(it->get_ref<std::string&>());
  if (!text) return yorvFail("the web configuration could not be written as JSON");
  const platform::ScopedWipe wipeText(*text);

  // 15. The child.
  const std::string log = core_.logPath(YorvRole::web);
  auto spawned = spawnWeb(readEnd.fd, browserFD, log);
  if (!spawned) return std::unexpected(spawned.error());

  // 16-18. Hand over the record, the registry and the listeners.
  core_.setPID(YorvRole::web, *spawned);
  // With the helper's copy closed the child holds the only read end, so if it dies early the write
  // fails instead of filling a pipe nobody reads.
  closeIfOpen(readEnd.fd);
  // An outcome here means the start ended during delivery; an empty one lets the health wait
  // decide.
  std::optional<WaitOutcome> outcome = WorkerLaunch::deliver(core_, q.lifelineWriteFD, *text, deadline);
  MCPCredential::setServed(clients);

  // 19-21.
  if (!outcome) outcome = waitForWeb(deadline, token, listener->port);
  if (outcome->kind == WaitOutcome::Kind::ready) return {};
  abandonStart();
  return std::unexpected(outcome->error(YorvRole::web, deadline, log));
}

// Tries to keep the port across web restarts, since a running MCP session has to reconnect when it
// changes.
YorvResult<Net::Listener> WebLaunch::holdWebListener() {
  auto& q = core_.queueState();
  // The one this run already holds, else the last port of this run when it
  // is still free, else any free port.
  std::optional<Net::Listener> listener = heldListener(q.listenFD, q.lastWebPort);
  if (!listener) {
    // Closed first, because the unusable descriptor may itself still occupy the port tried next.
    closeIfOpen(q.listenFD);
    if (q.lastWebPort >= 1 && q.lastWebPort <= 65535)
      if (auto again = Net::boundLoopbackListener(listenBacklog, static_cast<long>(q.lastWebPort))) listener = *again;
  }
  if (!listener) {
    // Port 0 lets the kernel pick any free port.
    auto any = Net::boundLoopbackListener(listenBacklog, 0);
    if (!any) return std::unexpected(any.error());
    listener = *any;
  }
  q.listenFD = listener->fd;
  // Silent on the first start, when the last port is 0. If it was 49200 and the new one is 51000,
  // the move is logged.
  if (q.lastWebPort != 0 && q.lastWebPort != listener->port)
    core_.log("web: port " + std::to_string(q.lastWebPort) + " was taken; now on " + std::to_string(listener->port) +
              ", so a running MCP session must reconnect");
  // heldListener compares the socket's real port with this value at the next start, so the two
  // must be stored together.
  q.lastWebPort = listener->port;
  core_.setPort(YorvRole::web, listener->port);
  return *listener;
}

// Three things refuse the start: an unresolved library, a blank managed password and a failed
// registry snapshot. The provider key, the consent key and the ledger mark are optional.
YorvResult<std::pair<WebConfigInputs, MCPCredential::ScopeMap>> WebLaunch::configInputs(const std::string& token) {
  // 6-7.
  auto resolution = core_.withState([](LockedState& s) { return s.libraryResolution; });
  if (!resolution) return yorvFail("the web process cannot start before the library is resolved");
  const YorvLibraryMode mode = resolution->mode;
  WebConfigInputs in;
  in.sessionToken = token;
  in.appHome = core_.appHome();
  in.resolution = *resolution;
  if (mode == YorvLibraryMode::managed) {
    in.postgresPort = core_.port(YorvRole::postgres);
    const std::string path = core_.appHome() + "/run/role.pw";
    // Read only to see that it is not blank; the record carries the path, not the password.
    auto text = AppHome::boundedRead(path, 4096);
    if (!text || platform::trimmed(*text, platform::asciiWhitespace).empty()) return yorvFail(missingPassword(path));
    in.passwordFile = path;
  } else if (ExistingLibrary::readPassword()) {
    in.passwordFile = core_.appHome() + "/run/existing-pg.pw";
  }

  // 8. The provider key; no case here stops the start.
  auto region = ProviderKeychain::region();
  // Three results to tell apart: an error, a successful read that found no key, and a key. A key
  // that was found is still withheld when the region cannot be read.
  auto key = ProviderKeychain::read("openai", "embeddings");
  if (!key) {
    core_.log("provider key unavailable: " + key.error());
  } else if (!*key) {
    core_.log("no provider key configured \u2014 live query embedding will be unavailable");
  } else if (!region) {
    platform::wipeSecret(**key);
    core_.log("provider key withheld from the web process: " + region.error());
  } else {
    // Set together with the region, as configRecord needs both.
    in.providerKey = std::move(**key);
    in.providerRegion = std::string(yorv::rawValue(*region));
    core_.log("provider key handed to the web process on the config pipe (region " + *in.providerRegion + ")");
  }

  // 9. The consent key and the ledger mark; a failed read leaves them out.
  if (mode == YorvLibraryMode::managed) {
    if (auto key = EmbedConsentKey::read(); key && *key) {
      in.consentMacKeyHex = EmbedConsentKey::hex(**key);
      // The raw bytes are done with once the hex text exists; startWeb wipes that text later.
      platform::wipeSecret(**key);
    }
    if (auto mark = EmbedLedgerHead::read(); mark && *mark) in.ledgerHead = (*mark)->json();
  }

  // 10. The token registry.
  auto snapshot = MCPCredential::registrySnapshot(token, sessionScopes(mode), mode);
  if (!snapshot) return yorvFail(snapshot.error());
  in.tokens = snapshot->tokens;
  return std::pair{std::move(in), snapshot->clients};
}

// Returns the descriptor for the spawn, or -1, which makes spawnWeb leave out the browser
// argument.
int WebLaunch::holdBrowserSurface(YorvLibraryMode mode, WebConfigInputs& in) {
  // Held for the run like the web listener: were the person's port free
  // while the web process restarts, another user could bind it and the
  // person's browser would send its cookie there. A change of port or
  // library lets the old one go.
  auto& q = core_.queueState();
  // Loaded at every start, so a changed setting takes effect then. With a listener on 8800 and a
  // setting of 8900, heldListener refuses, the old socket is closed and 8900 is bound.
  const yorv::YorvPages pages = yorv::YorvPages::load(core_.appHome());
  BrowserBinding browser;
  std::optional<Net::Listener> held;
  if (mode == YorvLibraryMode::managed && pages.browserPort) held = heldListener(q.browserListenFD, *pages.browserPort);
  if (held) {
    browser = BrowserBinding{held->fd, held->port, {}};
  } else {
    closeIfOpen(q.browserListenFD);
    browser = bindBrowserPort(pages, mode);
    q.browserListenFD = browser.fd;
  }
  // Written at every start, so an earlier notice of a taken port goes away once the bind succeeds
  // or the surface is switched off.
  core_.withState([&](LockedState& s) {
    s.browserPortTaken = browser.taken ? std::optional(browser.reason) : std::nullopt;
  });
  if (browser.port) {
    in.browserPort = browser.port;
    core_.log("browser surface on 127.0.0.1:" + std::to_string(*browser.port));
  } else {
    in.browserUnavailable = browser.reason;
    core_.log("browser surface off: " + browser.reason);
  }
  return browser.fd;
}

// The map runs from the child's descriptor number to the helper's. Its keys must match the numbers
// in the arguments: 3 the web listener, 4 the config pipe, 5 the browser listener when there is
// one.
YorvResult<std::int32_t> WebLaunch::spawnWeb(int configReadFD, int browserFD, const std::string& log) {
  const std::string root = core_.resources();
  std::vector<std::string> arguments{root + "/payload/yorv_app.py", "--listen-fd", "3", "--config-fd", "4"};
  std::map<int, int> fds{{3, core_.queueState().listenFD}, {4, configReadFD}};
  if (browserFD >= 0) {
    arguments.insert(arguments.end(), {"--browser-fd", "5"});
    fds[5] = browserFD;
  }
  auto spawned = Spawn::run(root + "/runtime/bin/python3", arguments,
                            webChildEnvironment(core_.childEnvironment(), core_.environment().pid),
                            std::nullopt, fds, log, log);
  if (!spawned) return std::unexpected(spawned.error());
  return spawned->pid;
}

// The two listeners stay open on purpose, so the next start finds the same ports held; only the
// child, its scopes and its lifeline go.
void WebLaunch::abandonStart() {
  if (const std::int32_t pid = core_.pid(YorvRole::web); pid > 0)
    Spawn::stop(pid, core_.timing().graceFor(Plan::spec(YorvRole::web)));
  core_.setPID(YorvRole::web, 0);
  MCPCredential::setServed(std::nullopt);
  closeIfOpen(core_.queueState().lifelineWriteFD);
}

// The time is checked between rounds, not during a request. With a timeout of 30 and the default
// healthRequest of 3, a request begun at 29.9 may run to 32.9, and a 200 then still counts as
// ready.
WaitOutcome WebLaunch::waitForWeb(double timeout, const std::string& token, std::int64_t port) {
  const double until = core_.uptime() + timeout;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  std::optional<std::string> detail;
  while (core_.uptime() < until) {
    if (core_.stopPending()) return WaitOutcome::abandoned();
    const std::int32_t pid = core_.pid(YorvRole::web);
    // Checked before each request because the helper's own copy of the listener keeps accepting
    // connections into the backlog: a dead child would show up as slow requests, not as a refused
    // connection.
    if (pid <= 0 || !core_.probe().running(pid)) return WaitOutcome::exited();
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"X-Vesk-Yorv-Token", token}};
    request.timeoutSeconds = healthRequest;
    request.maxBodyBytes = 65536;
    // A failed request is no verdict, as the child may still be starting; the loop tries again
    // after the pause.
    if (auto answer = platform::httpSend(request)) {
      if (answer->status == 200) return WaitOutcome::ready();
      if (answer->status == 503)
        if (auto body = yorv::parseJson(answer->body); body && body->is_object())
          if (auto it = body->find("detail"); it != body->end() && it->is_string() && !it->get<std::string>().empty())
            detail = it->get<std::string>();
    }
    core_.sleep(healthPause);
  }
  // The last reason given with a 503 says more than a bare timeout, and it is kept even if later
  // requests got no answer.
  if (detail) return WaitOutcome::unusable(*detail);
  return WaitOutcome::timedOut();
}

}  // namespace helper
