// The main window's one controller: paints the splash before any helper
// call, makes the start-up registration choice, polls the helper every two
// seconds, turns each answer into a status outcome and chooses the page: the
// library's loopback web interface or one of the shell's own pages. It
// routes what pages post and owns the page bookkeeping its navigation reads.
// See README.md in this folder for who owns what and which queue runs it.
#pragma once
#include "html/Splash.hpp"
#include "integrations/skills/SkillInstall.hpp"
#include "recovery/RecoveryPage.hpp"
#include "recovery/SplashHold.hpp"
#include "settings/UpdatesPane.hpp"
#include "registration/FirstConnection.hpp"
#include "registration/RegistrationOwnership.hpp"
#include "registration/StartupRegistration.hpp"
#include "state/ShellState.hpp"
#include "status/StatusPresentationClock.hpp"
#include "web/BrowserHandoff.hpp"
#include "web/RefusalTally.hpp"
#include "window/PageMessageRouter.hpp"
#include "window/WindowNavigation.hpp"
#include "window/WindowPorts.hpp"

#include "YorvBackgroundItem.hpp"
#include "YorvLibraryFacts.hpp"
#include "YorvPages.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class HealthPoller;
class ListenerCheck;
class MCPConnectionScanScheduler;
class UpdateSeam;
class UpdaterController;

class StatusWindowController : public std::enable_shared_from_this<StatusWindowController> {
 public:
  using Reply = std::expected<yorv::YorvResponse, std::string>;

  // Where this copy of the application lies, computed once.
  struct BundlePlace {
    std::string path;
    RegistrationOwnership::BundleLocation location{RegistrationOwnership::BundleLocation::Kind::stable, {}};
    std::optional<RegistrationOwnership::MisplacedCopy> misplaced;
    // The running program's, from its bundle path and volume.
    static BundlePlace current();
  };

  struct Ports {
    WebViewPort* web = nullptr;
    WorkspacePort* workspace = nullptr;
    DialogsPort* dialogs = nullptr;
    PasteboardPort* pasteboard = nullptr;
    std::function<void(const std::string&)> log;
    // Shows the window, key and in front; answers whether it is visible.
    std::function<bool()> presentWindow;
    std::function<bool()> windowIsKey;
    // Whether the window is on the screen (shown and not minimized); unset,
    // it counts as shown.
    std::function<bool()> windowIsShown;
    // The start-up registration choice: with a service manager the launch
    // registration and first connection, without one the helper started
    // the way the manager would. Runs once, after the splash was painted.
    std::function<void()> startHelper;
    // One request through the controller's helper client, version checked.
    std::function<Reply(const yorv::YorvRequest&, double timeout)> send;
    std::function<yorv::YorvBackgroundItem()> backgroundItem;
    // Whether a user service manager answers at all; read once, the first
    // time the background item reads as missing. Without one no page tells
    // the person to turn the item on.
    std::function<bool()> serviceManagerRuns;
    // Takes a new reading of the background item off the main queue and
    // calls back on it once `backgroundItem` (and the gate of `send`) gives
    // it; absent, every use reads afresh.
    std::function<void(std::function<void()>)> renewBackgroundItem;
    // Quits and opens the application again; false when the reopen could
    // not be arranged (the application then stays).
    std::function<bool()> relaunch;
    // Background work of the recovery page's "check now" (a serial queue);
    // the controller makes one when none is given.
    std::shared_ptr<Executor> onboardingQueue;
    // Page actions that leave the main queue (Open in Browser's request); the
    // controller makes a serial queue when none is given.
    std::shared_ptr<Executor> pageActionQueue;
    // The find bar: its text (none while there is no find bar), showing it
    // with the field focused, and its outcome label.
    std::function<std::optional<std::string>()> findText;
    std::function<void()> showFindBar;
    std::function<void(const std::string&)> setFindOutcome;
    // Opens the settings window on a tab ("general", …; empty: the last one).
    std::function<void(const std::string& tab)> presentSettings;
    // Opens the settings window on General with the browser switch in view
    // and focused; unset: presentSettings("general").
    std::function<void()> presentBrowserSetting;
    // Shows or hides the window's line that offers the sign-in link to copy
    // (copySignInLink copies it).
    std::function<void(bool shown)> offerSignInLink;
    // The line says the link was copied.
    std::function<void()> signInLinkCopied;
    // Applies the Go menu's visibility rule again (pages turned on or off).
    std::function<void()> refreshGoMenu;
    // Every outcome the poll computes (the status item takes it).
    std::function<void(const YorvStatusOutcome&)> onStatus;
    // Why the web engine would let a page's peer connections reach other
    // programs on this computer (its block could not be set up). While set,
    // no library page is loaded: a page of the shell's says why.
    std::optional<std::string> engineUnguarded;
    // The app home, for the window state, the refusal record and the disk.
    std::string appHome;
    std::string bundleId;

    // With it set, the first refresh, the observers and the poll wait for
    // `firstConnectionSettled` (the first connection and any repair run
    // after `startHelper`); unset, they follow `startHelper` at once.
    bool awaitsFirstConnection = false;
    // A registration repair for this copy with a fresh helper client; runs on
    // the onboarding queue and completes on any thread, exactly once.
    // `deadline` is an uptime point.
    std::function<void(RegistrationOwnership::Intent intent, std::optional<pid_t> helperPID,
                       const std::string& reason, double deadline, StartupCompletion done)>
        heal;
    // One request through a fresh helper client, off the main queue (the
    // stray hold release); `send` when unset.
    std::function<Reply(const yorv::YorvRequest&, double timeout)> sendFresh;
    // Where this copy lies; unset, a stable place that nothing misplaced.
    std::function<BundlePlace()> bundlePlace;
    // The open diagnostics window redraws its background-item switch.
    std::function<void(yorv::YorvBackgroundItem)> diagnosticsRedraw;
    // The process's connection scans, told of every status that arrives.
    std::shared_ptr<MCPConnectionScanScheduler> connectionScans;
    // The web process's health, polled on every tick of the poll.
    std::shared_ptr<HealthPoller> health;
    // Whose program listens at the web port, asked whenever a status
    // confirms it and when a load from it fails; the page, its requests, its
    // cookie, the health poll and the browser link reach the port only while
    // it holds the port this user's. Unset: every port counts as this user's.
    std::shared_ptr<ListenerCheck> listeners;
    // Skills of connected clients, brought in line once at start, on
    // `utilityQueue`; no sync when unset.
    std::optional<SkillInstall::Place> skillPlace;
    std::shared_ptr<Executor> utilityQueue;
    // The update framework's controller; none when updates are unavailable.
    std::function<UpdaterController*()> updater;
    // Whether this is the official build whose scheduled checks a person may
    // switch (bundle identifier and feed).
    std::function<bool()> officialBuild;
    // This shell's build; unset, the running bundle's.
    std::optional<std::string> shellBuild;
    // Why updates are off in this build, when they are.
    std::function<std::optional<std::string>()> updatesUnavailableReason;
    // The process's hold handshake (a stray hold is released only while it
    // has none in flight) and its splash record; the controller makes its
    // own of each when none is given.
    std::shared_ptr<UpdateSeam> updateSeam;
    std::shared_ptr<SplashRecord> splash;
  };

  // The flows other parts of the shell own; each unset one drops its
  // message (the recovery page's buttons have the controller's own
  // handling when none is given). Bodies are JSON text; the library action
  // is its text.
  struct Flows {
    std::function<void(const std::string& body)> onboarding;
    std::function<void(const std::string& body)> recovery;
    std::function<void(const std::string& body)> sources;
    std::function<void(const std::string& text)> library;
    // The managed first run: shows its page for the status and answers true,
    // or answers false when the library's web interface may come.
    std::function<bool(const yorv::YorvStatus&)> firstRun;
  };

  static constexpr double pollInterval = 2.0;
  static constexpr double backgroundPollInterval = 30.0;
  static constexpr double splashHoldSeconds = 1.2;

  static std::shared_ptr<StatusWindowController> make(Ports ports, Flows flows = {});

  // Paints the splash and logs so before any helper call, then, on the next
  // turn of the main queue, starts the helper, refreshes and polls.
  void begin();
  void refresh(bool loadPageIfNeeded);
  // The connection to the helper ended: its web process may have gone with
  // it, and its port is no one's until a status names a web process again.
  void helperConnectionEnded();
  // Shows the window, key and in front, from minimized or hidden too: the
  // one raise of every path (the tray, a second start, a page or pane that
  // opens something in the window).
  void raise() {
    if (ports_.presentWindow) ports_.presentWindow();
  }
  // Every 2 s while the window is shown: refreshes while a native page
  // shows, the window is key, the library is not ready, or 30 s have passed.
  // While it is hidden the tick sleeps until the 30 s refresh or the health
  // poll falls due, whichever comes first.
  // `ended` runs once the tick is over, its refresh included.
  void pollTick(std::function<void()> ended = {});
  // The window came on the screen (shown, or brought back from minimized):
  // a hidden window's sleeping tick runs at once, with a refresh.
  void windowShown();
  // The first connection (and any repair it started) ended: what it leaves
  // for the build check, then the first refresh, the observers and the poll
  // (when they waited for it).
  void firstConnectionSettled(const StartupRegistration::Settled& settled);
  // The observers: the application became active; the window became key.
  void applicationBecameActive();
  void windowBecameKey();
  // A message a page posted. A refused one is logged once per page load;
  // the rest are counted.
  void receive(const PageMessage& message);
  // The window's page started loading another page: the count of messages
  // refused on the one it leaves is logged.
  void pageLoadStarted();
  // The recovery page's buttons: check now, logs, copy, confirm, reopen.
  void handleRecovery(const std::string& body);

  // Window commands (WindowCommands.cpp). A menu item: its action and the
  // page path it carries, if any.
  struct MenuItem {
    std::string action;
    std::optional<std::string> path;
  };
  bool validate(const MenuItem& item) const;
  void perform(const MenuItem& item);
  // Clamps and applies a zoom; an unchanged zoom does nothing.
  void setZoom(double zoom);
  void runFind(const std::string& text, bool forward);
  void openInBrowser();
  // Copies the sign-in link handed to the browser while it is offered and
  // the browser has not used it; the line then says it was copied.
  void copySignInLink();
  // The shell core's entry points: raise and open an in-app page, a runtime
  // operation from the status item's menu, the settings window, a person's
  // update check and the scheduled-checks switch.
  void show(const std::string& path);
  // The person leaves the library choice (its Cancel, History › Back, a Go
  // item): the window goes back to the library it is on, at `location` when
  // one is named, else where it was.
  void leaveLibraryChoice(const std::optional<AppLocation>& location);
  void sendRuntime(yorv::YorvOp op);
  // What follows a runtime operation's answer, wherever it was asked: the
  // log line, the person's Stop remembered, and the status asked again.
  void ranRuntime(yorv::YorvOp op, const Reply& reply);
  void presentSettings(const std::string& tab);
  void checkForUpdates();
  void toggleAutomaticUpdateChecks();
  // Whether the scheduled-checks item carries its check mark.
  bool automaticUpdateChecksOn() const;
  // What the Settings window's Updates tab shows, from the updater now.
  UpdatesPaneState updatesPaneState() const;
  // The check mark of a menu item: none for an item that never carries one.
  std::optional<bool> checkMark(const MenuItem& item) const;
  // The official build: the product's bundle identifier and a feed address.
  static bool isOfficialBuild(const std::optional<std::string>& bundleIdentifier,
                              const std::optional<std::string>& feedURL);

  // A registration repair for this copy, at most one at a time; `automatic`
  // from the build check, `userConfirmed` from the recovery page.
  void healRegistration(RegistrationOwnership::Intent intent, std::optional<pid_t> helperPID,
                        const std::string& reason);
  // Two builds disagree when neither is "unknown" and they differ.
  static bool buildsDisagree(const std::string& helper, const std::string& shell);

  // The app removes itself from inside it: until the uninstall ends, the
  // poll leaves the window alone and the page says what runs, with no
  // promise to open again. Once it ended, the page says the app was removed,
  // or the poll takes the window back.
  void uninstallBegan();
  void uninstallEnded(bool appRemoved);

  // The Pages settings were saved; `turnedOff` names the feature just turned
  // off. A page of it leaves for Today; anything else reloads.
  void pagesChanged(std::optional<yorv::YorvFeature> turnedOff);
  // The report "Copy diagnostics" gives, with the background item as the
  // helper client reports it now.
  std::string diagnosticsReport();
  // The logs folder of the last status's app home (else this one) in the
  // file manager.
  void openLogs();
  yorv::YorvBackgroundItem lastBackgroundItem() const { return lastBackgroundItem_; }

  WindowNavigation& navigation() { return *navigation_; }
  // The health poller the poll feeds; the status item sets its callback.
  const std::shared_ptr<HealthPoller>& health() const { return ports_.health; }
  // The page address the health poll and the browser link may carry the
  // token to: the page loaded, while the latest status still has the web
  // process on its port.
  std::optional<std::string> liveBase() const;
  // Where the library's health is asked: the library page the window shows
  // and its token, or else the page the helper hands out for the web process
  // it reports ready.
  struct HealthPage {
    std::string base;
    std::string token;
  };
  std::optional<HealthPage> healthPage() const;
  // What the window was made with, for the flows that draw into it.
  const Ports& ports() const { return ports_; }
  const ShellState& state() const { return state_; }
  ShellState& state() { return state_; }
  void persistState();
  PageContext pageContext() const;

  // Page bookkeeping the router and the flows read.
  bool onboardingShown = false, onboardingBusy = false, setupPageShown = false, sourcesPageShown = false,
       finishPageShown = false;
  std::optional<std::string> lastRecoveryPage;
  std::optional<yorv::YorvStatus> lastStatus;
  YorvStatusOutcome presentationOutcome;
  int recoveryAttempts = 0;
  // Registration bookkeeping the build check and the pages read.
  bool reregisteredForBuildMismatch = false;
  std::optional<std::string> registrationRefusal;
  std::optional<std::string> buildRepairFailure;
  std::optional<std::string> locationRefusal;
  bool updateReleaseInFlight = false;

 public:
  // "skills at start, <client>: …", one line per client of a sync.
  static std::vector<std::string> skillLines(
      const std::vector<std::pair<yorv::YorvMCPClient, std::expected<std::vector<SkillInstall::Outcome>, std::string>>>&
          results);

 private:
  // The parts are files of their own on the one state below: the core
  // (StatusWindowController.cpp), start-up and the poll's rhythm
  // (WindowStartup.cpp), refresh and page choice (WindowRefresh.cpp), repair
  // and the hold release (WindowRepair.cpp) and the commands
  // (WindowCommands.cpp).
  StatusWindowController(Ports ports, Flows flows);
  void log(const std::string& line) const;
  const BundlePlace& bundlePlace();

  // Start-up and the poll's rhythm.
  void beginAfterFirstPaint();
  void syncSkillsAtStart();
  void startPolling();
  void schedulePoll();
  // Seconds until the next tick: two while the window is shown.
  double nextPollDelay() const;

  // Refresh and page choice.
  // A status that names the pinned port as the web lane's lets the page reach
  // it again after the helper went silent.
  void confirmWebPort(const yorv::YorvStatus& status);
  // The listener decision follows the web process each status names, and
  // is withdrawn when a status names none or fails.
  void confirmListener(const yorv::YorvStatus& status);
  void withdrawListener();
  void publish(YorvStatusOutcome outcome);
  std::string itemText() const;
  void render(const yorv::YorvStatus& status, bool loadPageIfNeeded);
  void openLibraryPage();
  void load(const std::string& url, const std::string& token);
  void servicePage(const yorv::YorvStatus& status);
  void attachWaitPage(const yorv::YorvStatus& status);
  std::optional<yorv::YorvPGStartFailure> startFailure(const yorv::YorvStatus& status);
  void silentPage(const std::string& reason, bool settled);
  std::optional<std::string> refusalRecord() const;
  void showNativePage(const RecoveryPage::Content& content, const std::optional<std::string>& confirmTitle,
                      bool waitsForHelper);
  void record(const std::string& headline, const std::string& detail, bool healthy);
  void tickRecovery();

  // Repair and the hold release.
  bool helperBuildMatches(const yorv::YorvStatus& status);
  void healed(const StartupRegistrationResult& result);
  void releaseUpdateHoldIfMine(const yorv::YorvStatus& status, const std::string& shellBuild);

  // Commands.
  void tick(const std::string& text, bool busy);
  void showBrowserFailure(const std::string& text);
  // No default browser took the page, or the default browser failed (it
  // could not start, or ended with an error): said as such, with where to
  // choose one, the desktop's default applications settings one button away
  // where it has them.
  void showNoBrowser();
  void showBrowserFailed(const BrowserTrouble& trouble);
  void showChooseBrowser(const std::string& text);
  // Open in Browser: the sign-in page handed to the browser, its link
  // offered to copy beside it, both watched until the page goes.
  void handOff(const std::string& link);
  void watchHandoff();
  // Asks the web process whether the browser has used the link handed over;
  // `then` gets its answer (nothing when it did not say) on the main queue,
  // and only while that hand-over is still the one offered.
  void askWhetherSignInLinkUsed(std::function<void(std::optional<bool> used)> then);
  // The browser used the link: the page and the offer go.
  void signInLinkUsed();

  // What every part reads: what the window was made with, its remembered
  // state and its navigation.
  Ports ports_;
  Flows flows_;
  ShellState state_;
  std::shared_ptr<WindowNavigation> navigation_;
  std::optional<BundlePlace> bundlePlace_;

  // Start-up and the poll's rhythm.
  bool observing_ = false;
  // The helper's page of the running web process, asked while the window
  // shows none of the library's pages, with the port it was asked for.
  struct HelperPage {
    int port = 0;
    HealthPage page;
  };
  std::optional<HelperPage> helperPage_;
  bool helperPageAsked_ = false;
  std::optional<int> webPort() const;
  void askHelperPage();
  double lastPollAt_ = 0;
  bool ticking_ = false;  // a tick runs (its refresh may wait for a reading)
  bool readingItem_ = false;  // a poll's background-item reading is under way
  // Runs `then` once a new background-item reading is kept: at most one
  // reading at a time. False, and `then` never runs, when one is under way.
  bool withNewReading(std::function<void()> then);

  // Refresh and page choice: the last answer's traces, the unanswered
  // requests in a row, the splash hold and the page's own bookkeeping.
  StatusPresentationClock clock_;
  std::optional<std::string> lastFailure_;
  std::optional<yorv::YorvDiskSpace::Reading> lastDisk_;
  yorv::YorvBackgroundItem lastBackgroundItem_ = yorv::YorvBackgroundItem::unknown;
  std::optional<bool> serviceManagerRuns_;
  // Whether a user service manager answers, asked once.
  bool serviceManagerRuns();
  // The background item's state as the pages speak of it: nothing to say of
  // a missing item where no user service manager runs.
  std::optional<yorv::YorvBackgroundItem> itemForPages();
  HelperSilence helperSilence_;
  // The app is removing itself: the poll leaves the window alone.
  bool uninstalling_ = false;
  SplashHold splashHold_;
  bool splashHoldScheduled_ = false;
  std::optional<double> untouchedSince_;
  std::optional<std::string> lastHeadline_;
  std::optional<std::string> loggedTransport_;
  struct StartFailureCache {
    std::string key;
    std::optional<yorv::YorvPGStartFailure> failure;
  };
  std::optional<StartFailureCache> startFailureCache_;
  // The person stopped the library from the menu: its stopped page waits on
  // them without asking for anything, until they start it again.
  bool stoppedByPerson_ = false;

  // Repair: one registration repair at a time.
  bool healInFlight_ = false;

  // Commands and page messages: the recovery page's "check now" of an
  // attached library, and the posts refused while one page is loaded.
  bool attachCheckInFlight_ = false;
  RefusalTally refusedPosts_;

  MainTimer pollTimer_;
  MainTimer splashHoldTimer_;
  static constexpr double handoffCheckInterval = 0.5;
  std::unique_ptr<BrowserHandoff> browserHandoff_;
  MainTimer handoffTimer_;
  // Counts hand-overs, so that an answer about an earlier one is dropped.
  std::uint64_t handoffGeneration_ = 0;
  // A question whether the link was used is on its way.
  bool handoffAsking_ = false;
};

}  // namespace shell
