// The main window's navigation: which navigation loads in the window, which
// goes to the default browser after a trusted click, what a restored page
// that is gone falls back to, and how failed loads are retried and then
// shown. Its fields are the window controller's page bookkeeping; it lives in
// a shared_ptr and its deferred work holds it weakly.
#pragma once
#include "queues/MainTimer.hpp"
#include "location/AppLocation.hpp"
#include "recovery/RecoveryPage.hpp"
#include "state/ShellState.hpp"
#include "web/LinkGrants.hpp"
#include "web/RefusalTally.hpp"
#include "web/WebNavigationPolicy.hpp"
#include "window/WindowPorts.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

// A navigation the web view asks about.
struct NavigationAction {
  enum class Type { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };
  std::optional<std::string> url;
  Type type = Type::other;
  bool mainFrame = true;           // targets the main frame
  bool targetFrameAbsent = false;  // would open a new window
};

class WindowNavigation : public std::enable_shared_from_this<WindowNavigation> {
 public:
  struct Ports {
    WebViewPort* web = nullptr;
    WorkspacePort* workspace = nullptr;
    DialogsPort* dialogs = nullptr;
    std::function<void(const std::string&)> log;
    std::function<double()> now;  // wall-clock seconds, for link grants
    // The failure recorded for the window's status (headline, detail, healthy).
    std::function<void(const std::string&, const std::string&, bool)> recordFailure;
    // The window state changed and is to be written.
    std::function<void()> persistState;
    // The library page finished loading: send it its facts.
    std::function<void()> libraryPageLoaded;
    // A load of a page failed (not cancelled): whose program listens at the
    // port is asked again.
    std::function<void()> loadFailed;
  };

  // Seconds before a failed load of the library page is tried again.
  static constexpr double retryDelay = 2.0;

  WindowNavigation(Ports ports, ShellState& state);

  // Whether the navigation loads in the window. A refused link activation to
  // an outside http(s) address opens in the browser once a trusted click on
  // it is reported within a second.
  bool decideAction(const NavigationAction& action);
  // The shell quits with a page shown: the count of its navigations blocked
  // after the first is logged, as it is when the page goes.
  void quitting();
  // A trusted click the link-click script reported.
  void linkClicked(const std::string& href);
  void openOutward(const std::string& url);

  // A main-frame page finished loading with an HTTP status. True when it was
  // a restored page that is gone and the window moves to Today instead (the
  // page then does not count as finished).
  bool restoredPageAnswered(int httpStatus);
  void pageFinished();
  void pageLoadFailed(const PageLoadError& error);

  // Loads an in-app location of the loaded site (the Go menu).
  void navigate(const AppLocation& location);

  // The port the page and its own requests may reach: the pinned one, but
  // none from the moment the helper stops answering until a status confirms
  // that port again (another user may hold a dead helper's port by then).
  std::optional<int> servingPort() const { return webPortConfirmed ? pinnedWebPort : std::nullopt; }
  // Whether this user's own program listens at a loopback port, as last
  // decided (never asked of the kernel here: a page's requests must not wait
  // for it); unset counts as yes. A page reaches the serving port only while
  // it does: once the web process has gone, anyone may take its port.
  std::function<bool(int port)> listenerIsOwn;
  // The serving port while this user's program is held to listen there: the
  // one port the page's requests and its session cookie may reach.
  std::optional<int> reachablePort() const {
    const auto port = servingPort();
    return port && (!listenerIsOwn || listenerIsOwn(*port)) ? port : std::nullopt;
  }

  // The page bookkeeping the page load and the router read.
  std::optional<int> pinnedWebPort;
  bool webPortConfirmed = true;
  std::optional<std::string> pendingPageURL;
  std::optional<std::string> loadedURL;
  std::optional<std::string> lastToken;
  std::optional<AppLocation> restoringLocation;
  std::optional<AppLocation> launchFallback;
  RestoreCancellation restoreCancellation;
  LinkGrants linkGrants;
  PageLoadRetry pageLoadRetry;

 private:
  void retry(const std::string& url);
  // A main-frame navigation of the page was refused while Today, the
  // fallback for a restored page that is gone, was still to load.
  void reopenFallbackAfterRefusal();
  void log(const std::string& line) const;
  static std::optional<AppLocation> locationOf(const std::string& url);

  Ports ports_;
  ShellState& state_;
  MainTimer retryTimer_;
  // Refused navigations of the page now shown: the first is logged, the
  // rest counted.
  RefusalTally blockedNavigations_;
  // How often the present fallback was asked for again after a refusal.
  int fallbackReopened_ = 0;
};

}  // namespace shell
