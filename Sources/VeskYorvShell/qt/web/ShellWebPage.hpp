// The page that every window page is shown in: on the shell's named profile,
// with the shell's own HTML pages reported as "about:blank", and the relay
// that carries what a page posts to its message handlers to C++
// (ShellPageRelay, which also tells the shell's page's document from any
// other). A shell page is up from `showShellPage` until the window decides
// on another document (`open`, `loadPlain`) or lets the page or the person
// take the window elsewhere; an address the engine reports changes nothing.
//
// Each of the shell's pages is let through as that load: the navigation the
// engine asks about must carry the very page shown (its data: address holds
// the HTML), so a page shown before the previous one has started loading
// still shows, and no other load can let a data: address through.
//
// The profile keeps no cookie on disk, and a request guard on it lets a
// page's own requests reach only what `requestPolicy` allows (a redirect's
// next hop is asked too); a download the page starts is asked the same and
// cancelled when refused. Its cookie filter lets the session cookie go only
// to the origin `open` set it for while that port is still the window's and
// the window's listener decision holds this user's program to listen there:
// cookies know no ports. Every
// frame loses WebRTC before its scripts run (NoPeerConnectionsScript); the
// engine's switches (EngineSwitches) keep whatever a script gets past that
// from reaching anything.
//
// Library pages load through `open`: every session cookie in the profile's
// store gives way to one fresh cookie, then the request goes out carrying
// the token header. Every navigation asks `navigationPolicy`; a request for
// a new window opens none and is asked as a link with no target frame.
#pragma once
#include "qt/web/ShellPageRelay.hpp"
#include "web/RefusalTally.hpp"

#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;
class QWebEngineProfile;

namespace shell {
class ListenerCheck;
}

namespace shell::qt {

class ShellWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  static constexpr const char* pageWorld = ShellPageRelay::pageWorld;
  static constexpr const char* linkClickWorld = ShellPageRelay::linkClickWorld;
  static constexpr const char* libraryActionWorld = ShellPageRelay::libraryActionWorld;
  // A load that has not finished after this long is stopped and reported as
  // failed.
  static constexpr int loadTimeoutMs = 60000;

  // The window engine's own folder, beside the app home, never in it:
  // "<data home>/<bundle id>.web".
  static QString storageRoot();
  // A named, persistent profile whose storage and cache stay in the user's
  // data and cache folders (or under `storageRoot`, every file of the engine's
  // when that root is below the data home), never in the app home.
  static QWebEngineProfile* makeProfile(const QString& name, QObject* parent, const QString& storageRoot = {});

  // Installs the page's request guard on the profile: one page per profile.
  // `listeners`: the decision the session cookie follows; a page given none
  // checks no listener.
  explicit ShellWebPage(QWebEngineProfile* profile, QObject* parent = nullptr,
                        std::shared_ptr<const ListenerCheck> listeners = {});
  ~ShellWebPage() override;

  // Shows one of the shell's own pages: the HTML with no base address.
  void showShellPage(const QString& html);
  // What the page shows, as the shell reports it: "about:blank" while one of
  // its own pages is up, never a data: address.
  QUrl address() const;

  // Adds one of the shell's scripts to the relay's world, in the main frame
  // at document creation (the library page's click script goes here).
  void addPrivateWorldScript(const QString& name, const QString& source);

  // Loads a library page with the session token: rotates the session cookie
  // (each stale one deleted after the previous deletion was seen, then the
  // fresh one set for the page's own host and port and awaited), then loads the
  // request carrying "X-Vesk-Yorv-Token". `log` takes the rotation's
  // sentence; `then` learns whether the load started. A shell page shown, or
  // another `open` or `loadPlain`, before the load starts makes it stand
  // down (`then` false): the later decision holds the window.
  void open(const QUrl& url, const std::string& token, std::function<void(const std::string&)> log,
            std::function<void(bool)> then);
  // The port the window takes for its web process's now, none while no
  // status confirms one: the session cookie goes to no other (`open` sets
  // the port it loads from).
  void setServingPort(std::optional<int> port);
  // Loads an address with neither header nor cookie rotation.
  void loadPlain(const QUrl& url);
  // The cookies of the profile's store as this page last saw them.
  const QList<QNetworkCookie>& storedCookies() const { return cookies_; }

  // Asked for every navigation; an unset policy allows it. `newWindow`: the
  // page asked for a window of its own (no target frame).
  std::function<bool(const QUrl& url, NavigationType type, bool mainFrame, bool newWindow)> navigationPolicy;
  // Asked for every request a page makes by itself (all but the main
  // frame's own load); a refused one is blocked. An unset policy allows all.
  std::function<bool(const QUrl& url)> requestPolicy;
  // The page's own log lines: the first blocked request of a page load, and
  // how many more there were once the page goes.
  std::function<void(const std::string&)> log;

  bool allowsRequest(const QUrl& url) const;
  // Requests blocked since the page now shown began to load.
  std::uint64_t blockedRequestCount() const { return blockedRequests_.count(); }
  void requestBlocked(const QUrl& url);

 signals:
  // One per post: the handler's name, the world it came from, whether from
  // the main frame, the posted body as JSON text, and whether a page-world
  // post came from the document of the shell's page shown last (never from
  // the page it replaced).
  void scriptMessage(const QString& name, const QString& world, bool mainFrame, const QString& body,
                     bool shellDocument);
  // A main-frame load finished; `httpStatus` is the answer's HTTP status, 0
  // when there was none (the shell's own pages).
  void pageLoaded(const QUrl& url, int httpStatus);
  // A main-frame load ended without a page: cancelled (stopped or replaced
  // by another load) or failed (including the 60-second time-out).
  void pageFailed(const QUrl& url, bool cancelled, const QString& description);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  // The shell's page shown last is over: its document's posts are heard no
  // more and `address` reports the engine's address. Only where a new
  // document is decided, never on an address the engine reports: that may
  // be of a load the shell's page replaced.
  void endShellPage();
  // The shell's page a data: address carries, matched against those shown
  // and not yet let through: true (and the page and any shown before it
  // forgotten) when it is one of them.
  bool letThroughShellPage(const QUrl& url);
  void mirrorCookies();
  void deleteInTurn(QList<QNetworkCookie> stale, std::function<void()> then);
  void awaitCookie(const QNetworkCookie& cookie, bool added, std::function<void()> then);
  void startLoadTimer();

  // Goes with the page's own part, before the engine's: the engine answers
  // a question still running from its part's destructor.
  std::unique_ptr<ShellPageRelay> relay_;
  // The shell's pages shown whose navigation the engine has not asked about
  // yet, oldest first: the HTML each carries. A page replaced before it was
  // asked about is dropped once a later one is let through; at most
  // `pendingShellPagesLimit` are kept.
  std::deque<QByteArray> pendingShellPages_;
  bool timedOut_ = false;
  // Counts the window's decisions on its document (a shell page shown, a
  // load asked for): an `open` whose cookie steps outlive a later decision
  // does not load.
  std::uint64_t generation_ = 0;
  QTimer* loadTimer_ = nullptr;
  QList<QNetworkCookie> cookies_;
  RefusalTally blockedRequests_;
  // The port of the origin the session cookie was last set for; 0 before.
  std::shared_ptr<std::atomic<int>> cookiePort_ = std::make_shared<std::atomic<int>>(0);
};

// The session cookie of SessionCookie::properties as the engine's cookie
// store takes it.
QNetworkCookie sessionCookie(const std::string& token);

}  // namespace shell::qt
