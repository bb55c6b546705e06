// The dispatcher of the three modes, the export mode and the uninstall.
#include "uninstall/Uninstall.hpp"

#include "helperclient/UpdateSeam.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/SecretRemoval.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "product/ShellBuild.hpp"
#include "product/ShownWords.hpp"
#include "registration/BackgroundItemService.hpp"
#include "registration/HelperUnits.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "YorvNames.hpp"
#include "YorvRemoval.hpp"

#include "FileTree.hpp"
#include "Files.hpp"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

bool has(const std::vector<std::string>& arguments, const char* key) {
  return std::find(arguments.begin(), arguments.end(), key) != arguments.end();
}

const char* kNotLogged = "(this run is not logged \u2014 the log lives inside the library it measures)";

std::string displayName(yorv::YorvMCPClient c) {
  switch (c) {
    case yorv::YorvMCPClient::claudeCode: return "Claude Code";
    case yorv::YorvMCPClient::codex: return "Codex";
    case yorv::YorvMCPClient::wiki: return "Wiki (command line)";
  }
  return "";
}

std::string configurationFile(yorv::YorvMCPClient c) {
  switch (c) {
    case yorv::YorvMCPClient::claudeCode: return MCPClientPaths::claudeConfig();
    case yorv::YorvMCPClient::codex: return MCPClientPaths::codexConfig();
    case yorv::YorvMCPClient::wiki: return "";
  }
  return "";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void appendLines(std::vector<std::string>& out, const std::string& text) {
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// A word a POSIX shell reads back as `text`: as it is when it holds nothing
// the shell would interpret, else in single quotes.
std::string shellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The desktop entry's Exec value for a shell at `program`, written as the
// install step writes it: the quoted argument's escapes, then the key's.
std::string desktopExec(const std::string& program) {
  std::string argument;
  for (char c : program) {
    if (c == '\\') argument += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$') argument += std::string("\\\\") + c;
    else if (c == '%') argument += "%%";
    else argument += c;
  }
  return argument;
}

}  // namespace

std::vector<std::string> Uninstall::removeInstallLeftovers(const std::string& bundle, const std::string& executable) {
  // An installed copy lives at <prefix>/lib/<name>.app; the install step put
  // a link to its shell in <prefix>/bin and its desktop entry in
  // <prefix>/share/applications. Only those two, and only while they still
  // name this bundle, go with it.
  std::vector<std::string> removed;
  const auto slash = bundle.rfind('/');
  if (slash == std::string::npos || slash == 0) return removed;
  const std::string parent = bundle.substr(0, slash);
  const std::string name = bundle.substr(slash + 1);
  if (!parent.ends_with("/lib")) return removed;
  const std::string prefix = parent.substr(0, parent.size() - 4);

  const std::string link = prefix + "/bin/" + executable;
  if (platform::readLink(link) == "../lib/" + name + "/Contents/MacOS/" + executable && ::unlink(link.c_str()) == 0)
    removed.push_back(link);

  const std::string entry = prefix + "/share/applications/" + yorv::YorvNames::bundleID() + ".desktop";
  const std::string exec = "Exec=env __CFBundleIdentifier=" + yorv::YorvNames::bundleID() + " \"" +
                           desktopExec(bundle + "/Contents/MacOS/" + executable) + "\"";
  if (auto text = platform::readFileBounded(entry, 1 << 16, false)) {
    std::istringstream in(*text);
    bool names = false;
    for (std::string l; std::getline(in, l);) names = names || l == exec;
    if (names && ::unlink(entry.c_str()) == 0) removed.push_back(entry);
  }
  return removed;
}

int Uninstall::run(const std::vector<std::string>& arguments, HelperClient& client, Ports ports) {
  Uninstall u(client, std::move(ports));
  ExportScope scope;
  scope.includeDerived = has(arguments, "--include-derived");
  if (has(arguments, "--export-library")) return u.exportMode(arguments, scope);
  if (has(arguments, "--remove-library")) {
    bool deletionBegan = false;
    const int code = u.removeLibrary(arguments, scope, deletionBegan);
    // Once anything may be gone, the helper must not start on what is left.
    if (code != 0 && !deletionBegan) (void)u.ports_.updateSeam->release(client, yorv::YorvHoldPurpose::removeLibrary);
    return code;
  }
  const int code = u.uninstall(arguments, scope);
  if (code == 4) return 4;
  if (code != 0 || has(arguments, "--keep-app")) {
    (void)u.ports_.updateSeam->release(client, yorv::YorvHoldPurpose::uninstall);
    (void)u.ports_.updateSeam->release(client, yorv::YorvHoldPurpose::exportLibrary);
  }
  return code;
}

int Uninstall::runInApp(const std::vector<std::string>& arguments, HelperClient& client, Ports ports) {
  const int code = run(arguments, client, std::move(ports));
  // 0 and 4 removed the app, which ends now; anything else leaves it running.
  if (code != 0 && code != 4) AppLog::resume();
  return code;
}

int Uninstall::exportMode(const std::vector<std::string>& arguments, const ExportScope& scope) {
  setQuiet();
  AppLog::suppress();
  auto destination = value("--export-library", arguments);
  if (!destination) return fail("--export-library needs a destination directory");
  const Library lib = library();
  line(kNotLogged);
  line("library      " + lib.root + "  (from " + lib.source + ")");
  auto exported = exportLibrary(lib, *destination, scope, true);
  if (!exported) return fail(exported.error());
  line("exported     " + *exported);
  return 0;
}

namespace {

// `detail` without the reason it starts with: said once above, it is not
// said again with each client.
std::string withoutReason(std::string detail, const std::string& reason) {
  for (const auto& said : {ShownWords::sentence(reason), reason})
    if (!said.empty() && detail.starts_with(said)) {
      detail.erase(0, said.size());
      break;
    }
  const auto from = detail.find_first_not_of(' ');
  return from == std::string::npos ? std::string() : detail.substr(from);
}

// What the keyring says of a client's credential the helper could not
// revoke, as the end of that client's line; the left-behind note, if any.
std::pair<std::string, std::optional<std::string>> credentialWords(yorv::YorvMCPClient client,
                                                                   const Uninstall::ItemLookup& looked) {
  using Found = Uninstall::ItemLookup::Found;
  if (looked.found == Found::no) return {"Its credential is not in the keyring.", std::nullopt};
  std::string how;
  for (const auto& l : SecretRemoval::lines(AppHomePath::root(), yorv::YorvNames::mcpKeychainService(),
                                            std::string(yorv::rawValue(client)))) {
    std::string command = l;
    command.erase(0, command.find_first_not_of(' '));
    how += (how.empty() ? "" : " or ") + command;
  }
  const std::string start = looked.found == Found::yes
                                ? "Its credential is still in the keyring"
                                : "Whether its credential is in the keyring could not be checked (" + looked.why + ")";
  const std::string words = how.empty() ? start + "." : start + "; take it out with: " + how;
  return {words, ShownWords::fill("{}: {}", {displayName(client), words})};
}

}  // namespace

std::vector<std::string> Uninstall::integrationReport(const IntegrationCleanup& cleanup, LookUp credentials) const {
  std::vector<std::string> out;
  const auto& unreachable = cleanup.helperUnreachable;
  if (unreachable) {
    if (!credentials) credentials = keyringLookup(AppHomePath::root(), yorv::YorvNames::mcpKeychainService());
    out.push_back("");
    out.push_back("The helper could not be reached, so what only it can do was not done for the clients below.");
    std::string reason = ShownWords::sentence(*unreachable);
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    out.push_back("Reason: " + reason);
  }
  bool anyLeft = false;
  for (const auto& [client, r] : cleanup.results) {
    const std::string name(yorv::rawValue(client));
    if (r.kind == MCPRegistrationResult::Kind::ok) {
      out.push_back("mcp          " + name + ": " + lower(r.headline));
    } else if (unreachable) {
      // What was found in the client's file, else the headline; then what
      // the keyring holds of the credential the helper could not revoke.
      const std::string rest = withoutReason(r.detail, *unreachable);
      std::string said = ShownWords::sentence(rest.empty() ? r.headline : rest);
      if (r.credentialInstructions && r.credentialRevoked != true) {
        const auto looked = credentials(name);
        // The wiki command has nothing but its credential: without one it
        // was not on, and there was nothing to turn off.
        if (client == yorv::YorvMCPClient::wiki && looked.found == Uninstall::ItemLookup::Found::no) {
          out.push_back("mcp          " + name + ": off (its credential is not in the keyring)");
          continue;
        }
        auto [words, left] = credentialWords(client, looked);
        said += " " + words;
        if (left) {
          leave({*left});
          anyLeft = true;
        }
      }
      out.push_back("mcp          " + name + ": " + said);
    } else {
      out.push_back("mcp          " + name + ": " + r.headline + " \u2014 " + r.detail);
    }
  }
  if (anyLeft)
    out.push_back("Uninstall is going ahead. A credential left in the keyring is accepted only by this app's own web "
                  "process, so once the app is gone it opens nothing.");
  for (const auto& [client, r] : cleanup.unverified()) {
    const std::size_t from = out.size() + 1;
    out.push_back("");
    // A client without a configuration file of its own is named without one.
    const std::string file = configurationFile(client);
    if (file.empty())
      out.push_back(ShownWords::fill("Ombrel Viraro could not verify {}'s configuration, so it did not edit it.",
                                     {displayName(client)}));
    else
      out.push_back(ShownWords::fill("Ombrel Viraro could not verify {}'s configuration at {}, so it did not edit it.",
                                     {displayName(client), file}));
    out.push_back("Reason: " + ShownWords::sentence(r.detail));
    if (r.instructions) appendLines(out, *r.instructions);
    leave(std::vector<std::string>(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()));
    out.push_back("");
    out.push_back("Uninstall is going ahead. Nothing in that file was changed.");
  }
  // Where the helper could not be reached, each client's line above said
  // what the keyring holds of it.
  if (unreachable) return out;
  for (const auto& [client, r] : cleanup.unrevokable()) {
    const std::size_t from = out.size() + 1;
    out.push_back("");
    // The model's instructions say it already, with the reason: the
    // sentence is not said twice.
    if (r.credentialInstructions) {
      appendLines(out, *r.credentialInstructions);
    } else {
      out.push_back(ShownWords::fill("Ombrel Viraro could not check whether its {} credential is still in your keyring.",
                                     {displayName(client)}));
      out.push_back("Reason: " + ShownWords::sentence(r.detail));
    }
    leave(std::vector<std::string>(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()));
    out.push_back("");
    out.push_back("Uninstall is going ahead. If the item is there, nothing else on this computer "
                                   "accepts it.");
  }
  return out;
}

namespace {

// The export the uninstall takes first, or its plain refusal; the exit code
// when neither was asked for or the export failed.
std::optional<int> exportBeforeUninstall(Uninstall& u, const Uninstall::Ports& ports,
                                         const std::vector<std::string>& arguments, const Uninstall::Library& lib,
                                         const Uninstall::ExportScope& scope) {
  if (auto destination = Uninstall::value("--export", arguments)) {
    auto exported = u.exportLibrary(lib, *destination, scope, false);
    if (!exported) return u.fail("the export failed, so nothing was removed: " + exported.error());
    u.line("exported     " + *exported);
  } else if (has(arguments, "--skip-export")) {
    u.line("export       declined by --skip-export");
  } else {
    const std::string c = "    \"" + ports.bundlePath + "/Contents/MacOS/" + ports.executableName + "\" ";
    u.line("");
    u.line("Before removing anything, export the library:");
    u.line(c + "--uninstall --export <directory>");
    u.line("or say plainly that you do not want a copy:");
    u.line(c + "--uninstall --skip-export");
    return u.fail("no export taken and none declined \u2014 nothing was removed");
  }
  return std::nullopt;
}

// Why this copy may not uninstall the registered one, or nothing.
std::optional<std::string> uninstallOwnershipRefusal(const std::string& bundlePath, HelperClient& client) {
  auto judgement = RegistrationOwnership::judgeBundle(bundlePath, Uninstall::helperPID(client),
                                                      RegistrationOwnership::Intent::userInitiated, false);
  if (judgement.decision.heal) return std::nullopt;
  RegistrationOwnership::logRefusal(judgement, "uninstall");
  return RegistrationOwnership::refusalNotice(bundlePath, judgement.decision) +
         " Open that copy and uninstall from there.";
}

// Unregisters the background item, and removes by hand the units no user
// service manager will disable; why the uninstall stops, or nothing.
std::optional<std::string> unregisterBackgroundItem(const Uninstall& u, HelperClient& client) {
  const std::string before = client.registrationStatusText();
  auto unregisterError = client.unregister();
  const auto after = client.backgroundItem();
  u.line("background   " + ShownWords::status(before) + " -> " + ShownWords::status(yorv::rawValue(after)));
  // With no user service manager to disable them, the units this copy wrote
  // would name a deleted helper at the next login: they go by hand.
  if (!client.items() || !client.items()->status().managerAnswered) {
    auto removed = HelperUnits::removeUnmanaged(client.target().service, client.target().helperExecutable);
    if (!removed)
      return "no user service manager answers, and the helper's units could not be removed: " + removed.error();
    for (const auto& path : *removed) u.line("background   no user service manager answers; removed " + path);
  }
  if (after != yorv::YorvBackgroundItem::off && after != yorv::YorvBackgroundItem::missing) {
    const std::string how = after == yorv::YorvBackgroundItem::on ? "still registered" : "not confirmed gone";
    return ShownWords::fill("the background item is {} after unregister() \u2014 stopping before the "
                            "bundle is removed, because removing the app would strand a systemd "
                            "job pointing at a path that no longer exists",
                            {how}) +
           (unregisterError ? " (" + *unregisterError + ")" : std::string());
  }
  return std::nullopt;
}

// Removes the app bundle checked again, and what the install step put beside
// it; why the uninstall stops, or nothing.
std::optional<std::string> removeAppBundle(const Uninstall& u, const Uninstall::Ports& ports,
                                           const std::optional<platform::FileIdentity>& appIdentity) {
  auto checked = yorv::YorvRemoval::checkApp(ports.bundlePath, ports.executableName, ports.home);
  if (!checked) return checked.error();
  if (auto removed = platform::removeTree(*checked, appIdentity); !removed)
    return "could not remove " + *checked + ": " + removed.error();
  u.line("removed      " + *checked);
  for (const auto& left : Uninstall::removeInstallLeftovers(*checked, ports.executableName))
    u.line("removed      " + left);
  // The app home's link to the launcher (the wiki command runs through it)
  // led into the bundle just removed: a link that leads nowhere now goes,
  // named; one that leads elsewhere stays as it is.
  const std::string launcher = AppHomePath::root() + "/" + yorv::YorvNames::mcpLauncherLinkPath;
  if (auto to = platform::readLink(launcher);
      to && Uninstall::relativePath(*to, *checked) && ::unlink(launcher.c_str()) == 0)
    u.line("removed      " + launcher + "  (the link through which the wiki command ran this app's launcher)");
  return std::nullopt;
}

// Removes this app's own copies of the configuration files it left clean.
void pruneClientBackups(const Uninstall& u, const Uninstall::Ports& ports,
                        const Uninstall::IntegrationCleanup& cleanup) {
  for (auto client : cleanup.verifiedClean()) {
    if (client == yorv::YorvMCPClient::wiki) continue;
    const std::string file = configurationFile(client);
    auto pruned = ports.agentClients->prune(file, 0);
    if (!pruned.removed.empty()) {
      u.line("backups      removed " + std::to_string(pruned.removed.size()) + " of this app's own copies of " + file);
      for (const auto& p : pruned.removed) u.line("             " + p);
    }
    for (const auto& f : pruned.failures) {
      u.line("backups      kept: " + f);
      u.leave({"A copy this app made of " + file + " stays: " + f + "."});
    }
  }
}

// The app's own folders outside the library, and the app home when the
// library is elsewhere: it records where the library is.
void reportOwnFolders(const Uninstall& u, const Uninstall::Library& lib, bool keepApp) {
  for (const auto& folder : Uninstall::removeOwnFolders(Uninstall::ownFolders(), lib.root, keepApp)) {
    for (const auto& l : folder.lines) u.line(l);
    if (folder.left) u.leave({*folder.left});
  }
  const std::string home = AppHomePath::root();
  struct stat st {};
  if (::lstat(home.c_str(), &st) == 0 && !Uninstall::relativePath(home, lib.root) &&
      !Uninstall::relativePath(lib.root, home)) {
    u.line("kept         " + home +
           "  (the app's settings and logs, and library.json, which says where the library is; move it to the Trash "
           "with the library)");
    u.leave({home + " stays: it holds the app's settings and logs, and library.json, which says where the library "
                    "is. Move it to the Trash with the library."});
  }
}

// The library the uninstall leaves: its size, and how to remove it.
void reportLibraryLeft(const Uninstall& u, const Uninstall::Ports& ports, const Uninstall::Library& lib,
                       const Uninstall::Measurement& measured, bool keepApp) {
  const std::string n = std::to_string(measured.bytes);
  std::string note;
  if (!measured.unreadable.empty())
    note = "  (INCOMPLETE \u2014 " + std::to_string(measured.unreadable.size()) +
           " entr(ies) unreadable, starting with " + measured.unreadable.front() +
           "; --remove-library will refuse until that is fixed)";
  u.line("");
  u.line("library size " + n + " bytes" + note);
  u.line("The library was NOT removed. It is " + n + " bytes at:");
  u.line("    " + lib.root);
  if (auto wiki = Uninstall::wikiCopiesNote(ports.home)) {
    u.line(*wiki);
    u.leave({*wiki});
  }

  if (keepApp) {
    // The removal refuses a path that is not already canonical, so the
    // command names the library by its real path, and the app by its own.
    const std::string root = platform::realPath(lib.root).value_or(lib.root);
    u.line("Remove it with a separate, explicit step:");
    u.line("    " + shellWord(ports.bundlePath + "/Contents/MacOS/" + ports.executableName) + " --remove-library \\");
    u.line("        --path " + shellWord(root) + " --typed " + shellWord(root) + " \\");
    u.line("        --confirm-bytes " + n + " --skip-export");
  } else {
    u.line("This app is gone, so the command that removes the library is gone with it.");
    u.line("Drag this folder to the Trash when you want the data removed:");
    u.line("    " + lib.root);
  }
}

}  // namespace

int Uninstall::uninstall(const std::vector<std::string>& arguments, const ExportScope& scope) {
  // 1
  setQuiet();
  AppLog::suppress();
  const Library lib = library();
  const bool keepApp = has(arguments, "--keep-app");
  line(kNotLogged);
  line("app          " + ports_.bundlePath);
  line("build        " + ShellBuild::number() + " (" + ShellBuild::shortVersion() + ")");
  line("library      " + lib.root + "  (from " + lib.source + ")");

  // 2
  // An open app would go on with what is removed below, and start its helper
  // again from the removed app: once the run is settled, it quits first.
  if (ports_.closeOpenApp && (value("--export", arguments) || has(arguments, "--skip-export")))
    if (auto refused = ports_.closeOpenApp([this](const std::string& text) { line(text); })) return fail(*refused);
  if (auto stopped = exportBeforeUninstall(*this, ports_, arguments, lib, scope)) return *stopped;

  // 3
  if (auto refused = uninstallOwnershipRefusal(ports_.bundlePath, client_)) return fail(*refused);

  // 4
  std::string appPath;
  std::optional<platform::FileIdentity> appIdentity;
  if (!keepApp) {
    auto checked = yorv::YorvRemoval::checkApp(ports_.bundlePath, ports_.executableName, ports_.home);
    if (!checked) return fail(checked.error());
    appPath = *checked;
    if (auto identity = platform::directoryIdentity(appPath)) appIdentity = *identity;
    else return fail(appPath + " cannot be opened without following a link: " + platform::errnoText(identity.error()));
  }

  // 5
  // With the app closed and no user service manager, no helper answers:
  // that is found once here and said once in the report.
  std::optional<std::string> unreachable;
  if (auto probe = client_.transport(yorv::YorvRequest(yorv::YorvOp::status), 2); !probe) unreachable = probe.error();
  (void)ports_.agentClients->refresh();
  auto cleanup = cleanupIntegrations({yorv::YorvMCPClient::claudeCode, yorv::YorvMCPClient::codex,
                                      yorv::YorvMCPClient::wiki},
                                     [&](yorv::YorvMCPClient c) { return ports_.agentClients->remove(c); });
  cleanup.helperUnreachable = unreachable;
  for (const auto& l : integrationReport(cleanup)) line(l);

  // 6
  std::vector<std::string> done{
      "Claude Code and Codex integration removal attempted, credentials revoked where the helper could"};
  if (!cleanup.stranded().empty() || !cleanup.unrevoked().empty())
    return stoppedAfter(done, *cleanup.refusal() +
                                  ", so the bundle was kept. Remove the named entry in Integrations and run uninstall "
                                  "again. Credential revocation was still attempted for both clients.");

  // 7
  auto secrets = removeProviderSecrets(AppHomePath::root(), [&](const yorv::YorvRequest& r, double seconds) {
    return HelperClient::checkVersion(client_.transport(r, seconds));
  }, {}, unreachable);
  for (const auto& l : secrets.lines) line(l);
  for (const auto& l : secrets.left) leave({l});
  done.push_back("semantic-indexing consent and OpenAI key removal attempted (see above)");

  // 8
  auto stopped = ports_.updateSeam->stopForReplacement(client_, "an uninstall", yorv::YorvHoldPurpose::uninstall);
  if (stopped) line("runtime      " + *stopped);
  else if (unreachable && stopped.error().ends_with(*unreachable))
    line("runtime      not checked: the helper could not be reached.");
  else line("runtime      could not be confirmed stopped: " + stopped.error());

  // 9
  if (auto refused = uninstallOwnershipRefusal(ports_.bundlePath, client_)) return stoppedAfter(done, *refused);

  // 10
  if (auto unregistered = unregisterBackgroundItem(*this, client_)) return stoppedAfter(done, *unregistered);
  done.push_back("background item unregistered");

  // 11
  if (keepApp) {
    line("app          kept (--keep-app)");
  } else if (auto removed = removeAppBundle(*this, ports_, appIdentity)) {
    return stoppedAfter(done, *removed);
  }

  // 12
  pruneClientBackups(*this, ports_, cleanup);
  reportOwnFolders(*this, lib, keepApp);

  // 13
  // A copy that never ran recorded no library and made no data root: there
  // is nothing to measure or to remove, and that is not a failure. (A
  // recorded library that is not there may be on a disk that is away.)
  const bool recorded = lib.source == AppHomePath::root() + "/library.json";
  if (struct stat st {}; !recorded && ::lstat(lib.root.c_str(), &st) != 0 && errno == ENOENT) {
    line("");
    line("library      none: there is nothing at " + lib.root + ", so nothing is left to remove");
    return 0;
  }
  ExportScope measureScope;
  auto measured = measureResult(lib.root, measureScope);
  if (!measured) {
    const std::string reason = "the library could not be measured: " + measured.error();
    // The app is still there when it was kept: that is a stop, not a removal.
    if (keepApp) return stoppedAfter(done, reason);
    return failedAfterRemoval(reason + ". Nothing was removed from the library, and it is still at " + lib.root +
                              ". Measure it yourself before using --remove-library.");
  }

  // 14-15
  reportLibraryLeft(*this, ports_, lib, *measured, keepApp);
  return 0;
}

}  // namespace shell
