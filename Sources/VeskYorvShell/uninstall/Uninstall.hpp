// The shell's three command-line modes that take the app or the library away:
// "--uninstall", "--export-library" and "--remove-library". Each reports one
// fact a line on standard output (a label column 13 characters wide) and at
// most one final line on standard error, and exits 0, 2 (refused), 4 (the app
// was removed but the library could not be measured) or 5 (stopped part-way,
// the app still installed). Nothing of these modes reaches the shell log: it
// lives inside what they measure or remove.
#pragma once
#include "helperclient/HelperClient.hpp"
#include "integrations/MCPRegistration.hpp"
#include "settings/LibraryBridge.hpp"
#include "uninstall/UninstallOutcome.hpp"

#include "YorvMCPClient.hpp"
#include "YorvRequest.hpp"
#include "YorvUpdateHold.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class UpdateSeam;

class Uninstall {
 public:
  // How long the registration model waits for each helper request.
  static constexpr double agentClientTimeout = 20;
  // What the modes reach outside themselves; tests pass their own.
  struct Ports {
    std::function<void(const std::string&)> standardOutput;
    std::function<void(const std::string&)> standardError;
    std::shared_ptr<MCPUninstallPort> agentClients;  // default: the registration model on this helper
    std::string bundlePath;                              // default: the running program's bundle
    std::string executableName;                          // default: executableName()
    std::string home;                                    // default: $HOME, else the account's home
    std::function<std::int64_t()> now;                   // seconds since 1970; default: the wall clock
    LibraryBridge::IsUbiquitous isUbiquitous = LibraryBridge::neverUbiquitous;
    std::shared_ptr<UpdateSeam> updateSeam;              // default: one of its own
    // Each thing the run leaves outside the library, with how to remove it
    // (the report says the same); default: nothing.
    std::function<void(const std::string&)> leftBehind;
    // The uninstall run from a terminal: closes the app if it is open on
    // this app home (asking it to quit) and keeps it closed until the run
    // ends; why the uninstall may not go on, or nothing. It hears each
    // report line. Default: nothing to close (the app runs it itself).
    std::function<std::optional<std::string>(const std::function<void(const std::string&)>& line)> closeOpenApp;
  };

  struct Library {
    std::string root;
    std::string source;
  };

  struct ExportScope {
    bool includeDerived = false;
    // The reason a path below the library root is left out, or nothing.
    std::optional<std::string> exclusion(const std::string& relative) const;
  };

  struct Measurement {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::vector<std::string> unreadable;
    std::vector<std::string> excluded;
  };

  struct CopyResult {
    std::int64_t files = 0;
    std::int64_t directories = 0;
    std::vector<std::string> skipped;
  };

  struct IntegrationCleanup {
    std::vector<std::pair<yorv::YorvMCPClient, MCPRegistrationResult>> results;
    std::vector<std::pair<yorv::YorvMCPClient, MCPRegistrationResult>> stranded() const;
    std::vector<std::pair<yorv::YorvMCPClient, MCPRegistrationResult>> unverified() const;
    std::vector<std::pair<yorv::YorvMCPClient, MCPRegistrationResult>> unrevoked() const;
    std::vector<std::pair<yorv::YorvMCPClient, MCPRegistrationResult>> unrevokable() const;
    std::vector<yorv::YorvMCPClient> verifiedClean() const;
    std::optional<std::string> refusal() const;
    // Why the helper could not be reached, when it could not: what only it
    // could check is then said unchecked once, not with each client.
    std::optional<std::string> helperUnreachable;
  };

  struct SecretsCleanup {
    std::vector<std::string> lines;
    // The items it leaves in the keyring, each with how to take it out.
    std::vector<std::string> left;
    std::optional<std::string> keyFailure;
    std::optional<std::string> consentFailure;
  };

  // One request to the helper, waiting at most the given seconds.
  using Send = std::function<HelperResult(const yorv::YorvRequest&, double seconds)>;

  static constexpr const char* liveManifestStates[] = {"submitting", "submitted", "downloading", "writing"};
  static constexpr const char* terminalManifestStates[] = {"done", "failed"};

  Uninstall(HelperClient& client, Ports ports);

  // The single entry of the three modes; `arguments` exclude the program path.
  static int run(const std::vector<std::string>& arguments, HelperClient& client, Ports ports);
  // The same run from inside the app's window: the shell's log is silent for
  // the run and speaks again when the app is still installed afterwards.
  static int runInApp(const std::vector<std::string>& arguments, HelperClient& client, Ports ports);

  int uninstall(const std::vector<std::string>& arguments, const ExportScope& scope);
  int exportMode(const std::vector<std::string>& arguments, const ExportScope& scope);
  // The removal; `deletionBegan` tells whether anything may already be gone.
  int removeLibrary(const std::vector<std::string>& arguments, const ExportScope& scope, bool& deletionBegan);

  // The console conventions.
  void line(const std::string& text) const;
  // Notes one thing the run leaves outside the library, its lines joined.
  void leave(const std::vector<std::string>& lines) const;
  int fail(const std::string& reason) const;
  int stoppedAfter(const std::vector<std::string>& done, const std::string& reason) const;
  int failedAfterRemoval(const std::string& reason) const;
  static std::optional<std::string> value(const std::string& key, const std::vector<std::string>& arguments);
  static std::optional<std::string> wikiCopiesNote(const std::string& home);
  static bool quiet();
  // Set at the start of every mode, never cleared.
  static void setQuiet();

  // The library this app owns.
  static Library library();
  static std::optional<std::string> relativePath(const std::string& path, const std::string& root);
  static std::expected<Measurement, std::string> measureResult(const std::string& root, const ExportScope& scope);
  static std::expected<CopyResult, std::string> copyLibrary(const std::string& source, const std::string& destination,
                                                            const ExportScope& scope);
  // The export folder, or one sentence.
  std::expected<std::string, std::string> exportLibrary(const Library& library, const std::string& destination,
                                                        const ExportScope& scope, bool releaseAfter);
  // "2026-12-12T225138Z".
  static std::string stamp(std::int64_t unixSeconds);

  static IntegrationCleanup cleanupIntegrations(
      const std::vector<yorv::YorvMCPClient>& clients,
      const std::function<MCPRegistrationResult(yorv::YorvMCPClient)>& remove);

  // A folder the app makes for itself outside the library.
  struct OwnFolder {
    // What is in it that the app may remove: the entries it writes there, by
    // name; every entry, the folder being its maker's alone (the page
    // engine's); or nothing while it holds keyring items, each named with its
    // own removal.
    enum class Holds { namedEntries, itsMakersOnly, keyringItems };
    std::string path;
    std::string what;  // what the app keeps there, in a person's words
    Holds holds = Holds::namedEntries;
    // `namedEntries`: the names the app writes; one ending in "*" stands for
    // every name starting so.
    std::vector<std::string> made;
  };
  static std::vector<OwnFolder> ownFolders();
  // What the removal did with one folder: the report's lines (removed, kept
  // or part removed, then each entry left in it with why) and, when
  // anything stays, the same in sentences for the window's alert.
  struct OwnFolderReport {
    std::vector<std::string> lines;
    std::optional<std::string> left;
  };
  // Removes from each folder that is the app's own what the app wrote
  // there, and the folder once nothing else is in it: never through another
  // user's link, never the library, the backup folder or a folder holding
  // either, never another user's entry, never across a mount point.
  static std::vector<OwnFolderReport> removeOwnFolders(const std::vector<OwnFolder>& folders,
                                                       const std::string& libraryRoot, bool keepApp);
  // The app was removed from inside it: once the page engine has ended,
  // `sweepOwnFoldersIfAsked` removes what it wrote as it ended.
  static void sweepOwnFoldersAtExit(bool sweep = true);
  static void sweepOwnFoldersIfAsked();

  // The backup folder the library's backups go to, as recorded, with the
  // backups in it: it stays, with the backup key that opens them. None when
  // no folder was chosen or it is not there.
  using BackupsKept = UninstallOutcome::Backups;
  static std::optional<BackupsKept> backupsKept();
  static std::optional<BackupsKept> backupsKept(const std::string& appHome);

  // Whether one of the app's keyring items is there, looked up without
  // asking the person: found, not there, or why no one could tell.
  struct ItemLookup {
    enum class Found { yes, no, unknown };
    Found found = Found::unknown;
    std::string why;  // `unknown`: a sentence's middle, "no keyring answers"
  };
  using LookUp = std::function<ItemLookup(const std::string& account)>;
  // Looks in the store the app home records (both where none is recorded),
  // for the provider items' service.
  static LookUp keyringLookup(const std::string& appHome);
  // The same for the items of `service`.
  static LookUp keyringLookup(const std::string& appHome, const std::string& service);
  // The report's lines on the clients. Where the helper could not be
  // reached, `credentials` (default: keyringLookup for the clients'
  // credentials) says which of them are there.
  std::vector<std::string> integrationReport(const IntegrationCleanup& cleanup, LookUp credentials = {}) const;
  // The secrets step; `lookUp` (default: keyringLookup) says which items
  // are there to be named. A helper that did not answer for `saidAbove`,
  // the reason the report already gave, is not given as a reason again.
  static SecretsCleanup removeProviderSecrets(const std::string& appHome, const Send& send, LookUp lookUp = {},
                                              const std::optional<std::string>& saidAbove = {});
  static std::optional<std::int64_t> liveManifestCount(const std::string& appHome);

  static std::optional<pid_t> helperPID(HelperClient& client);
  // Removes what the install step put beside the removed bundle (the shell's
  // link in bin/, the desktop entry) while it still names that bundle; the
  // paths removed.
  static std::vector<std::string> removeInstallLeftovers(const std::string& bundle, const std::string& executable);
  // The bundle's executable name: its CFBundleExecutable, else "VeskYorvShell".
  static std::string executableName();

  // Whether nothing runs on the library where the helper could not confirm
  // it stopped: the helper's lock taken (and kept until `releaseLocalHold`),
  // and no live server named by the library's postmaster.pid. The reason
  // when something may still run.
  std::optional<std::string> confirmNothingRuns(const std::string& libraryRoot);
  void releaseLocalHold();

  ~Uninstall();

 private:
  HelperClient& client_;
  Ports ports_;
  int lockFD_ = -1;
};

}  // namespace shell
