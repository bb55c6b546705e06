// The main window's one controller: paints the splash before any helper
// call, makes the start-up registration choice, polls the helper every two
// seconds, turns each answer into a status outcome and chooses the page: the
// library's loopback web interface or one of the shell's own pages. It
// routes what pages post and owns the page bookkeeping its navigation reads.
// See README.md in this folder for who owns what and which queue runs it.
#pragma once
#include "html/Splash.hpp"
#include "recovery/RecoveryPage.hpp"
#include "state/ShellState.hpp"
#include "status/StatusPresentationClock.hpp"
#include "window/PageMessageRouter.hpp"
#include "window/WindowNavigation.hpp"
#include "window/WindowPorts.hpp"

#include "YorvBackgroundItem.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class StatusWindowController : public std::enable_shared_from_this<StatusWindowController> {
 public:
  using Reply = std::expected<yorv::YorvResponse, std::string>;

  struct Ports {
    WebViewPort* web = nullptr;
    WorkspacePort* workspace = nullptr;
    DialogsPort* dialogs = nullptr;
    PasteboardPort* pasteboard = nullptr;
    std::function<void(const std::string&)> log;
    // Shows the window, key and in front; answers whether it is visible.
    std::function<bool()> presentWindow;
    std::function<bool()> windowIsKey;
    // The start-up registration choice: with a service manager the launch
    // registration and first connection, without one the helper started
    // the way the manager would. Runs once, after the splash was painted.
    std::function<void()> startHelper;
    // One request through the controller's helper client, version checked.
    std::function<Reply(const yorv::YorvRequest&, double timeout)> send;
    std::function<yorv::YorvBackgroundItem()> backgroundItem;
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
    // Every outcome the poll computes (the status item takes it).
    std::function<void(const YorvStatusOutcome&)> onStatus;
    // The app home, for the window state, the refusal record and the disk.
    std::string appHome;
    std::string bundleId;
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
  static constexpr double silenceSettlesAfter = 10.0;
  static constexpr int silenceSettlesAtCount = 2;

  static std::shared_ptr<StatusWindowController> make(Ports ports, Flows flows = {});

  // Paints the splash and logs so before any helper call, then, on the next
  // turn of the main queue, starts the helper, refreshes and polls.
  void begin();
  void refresh(bool loadPageIfNeeded);
  // Shows the window, key and in front.
  void raise() {
    if (ports_.presentWindow) ports_.presentWindow();
  }
  // Every 2 s: refreshes while a native page shows, the window is key, the
  // library is not ready, or 30 s have passed.
  void pollTick();
  // A message a page posted.
  void receive(const PageMessage& message);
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

  WindowNavigation& navigation() { return *navigation_; }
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

 private:
  StatusWindowController(Ports ports, Flows flows);
  void log(const std::string& line) const;
  void beginAfterFirstPaint();
  void render(const yorv::YorvStatus& status, bool loadPageIfNeeded);
  void silentPage(const std::string& reason);
  void openLibraryPage();
  void load(const std::string& url, const std::string& token);
  void servicePage(const yorv::YorvStatus& status);
  void attachWaitPage(const yorv::YorvStatus& status);
  void showNativePage(const RecoveryPage::Content& content, const std::optional<std::string>& confirmTitle,
                      bool waitsForHelper);
  void record(const std::string& headline, const std::string& detail, bool healthy);
  void publish(YorvStatusOutcome outcome);
  void tickRecovery();
  std::optional<std::string> refusalRecord() const;
  void showBrowserFailure(const std::string& text);
  void tick(const std::string& text, bool busy);
  bool attachCheckInFlight_ = false;
  std::string itemText() const;

  Ports ports_;
  Flows flows_;
  ShellState state_;
  std::shared_ptr<WindowNavigation> navigation_;
  StatusPresentationClock clock_;
  std::optional<std::string> lastFailure_;
  std::optional<yorv::YorvDiskSpace::Reading> lastDisk_;
  yorv::YorvBackgroundItem lastBackgroundItem_ = yorv::YorvBackgroundItem::unknown;
  struct {
    std::optional<double> since;
    int count = 0;
  } helperSilence_;
  SplashHold splashHold_;
  bool splashHoldScheduled_ = false;
  bool firstFramePresented_ = false;
  std::optional<double> untouchedSince_;
  std::optional<std::string> lastHeadline_;
  std::optional<std::string> loggedTransport_;
  double lastPollAt_ = 0;
  MainTimer pollTimer_;
  MainTimer splashHoldTimer_;
};

}  // namespace shell
