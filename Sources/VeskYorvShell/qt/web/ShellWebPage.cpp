#include "qt/web/ShellWebPage.hpp"

#include "web/CookieRotation.hpp"
#include "web/ListenerCheck.hpp"
#include "web/NoPeerConnectionsScript.hpp"
#include "web/SessionCookie.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "System.hpp"
#include "YorvNames.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestInfo>

#include <algorithm>

namespace shell::qt {

namespace {

// How long a cookie store change may take to be seen before the chain goes on.
constexpr int cookieWaitMs = 5000;
// The shell's pages shown and not yet asked about that are remembered: the
// window shows one at a time, a few back to back at most.
constexpr std::size_t pendingShellPagesLimit = 8;

// The engine's cookie database: written only by a build that let session
// cookies reach the disk, and then holding the session token.
constexpr const char* cookieFiles[] = {"Cookies", "Cookies-journal"};

// Every request the window's profile makes passes here: a page may reach
// only the addresses its page's rule allows.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
 public:
  explicit RequestGuard(ShellWebPage* page) : QWebEngineUrlRequestInterceptor(page), page_(page) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // The navigation policy decides what the window shows.
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) return;
    if (page_->allowsRequest(info.requestUrl())) return;
    info.block(true);
    page_->requestBlocked(info.requestUrl());
  }

 private:
  ShellWebPage* page_;
};

// Qt's data location of the application is "<data home>/<organization>/
// <application>", and the engine makes a named profile's folder there, and
// writes its preferences into it, as the profile is made: before any path of
// ours can be set. While the profile is made, the organization's name leads
// from the data home into `root`, so that first folder lies inside `root` too.
// A root that is not below the data home keeps the engine's default.
class DataLocationInside {
 public:
  explicit DataLocationInside(const QString& root) : before_(QCoreApplication::organizationName()) {
    const QString home = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString inside = QDir::cleanPath(root);
    if (home.isEmpty() || !QDir::isAbsolutePath(home) || !inside.startsWith(home + '/')) return;
    QCoreApplication::setOrganizationName(inside.mid(home.size() + 1));
    moved_ = true;
  }
  ~DataLocationInside() {
    if (moved_) QCoreApplication::setOrganizationName(before_);
  }
  DataLocationInside(const DataLocationInside&) = delete;
  DataLocationInside& operator=(const DataLocationInside&) = delete;

 private:
  QString before_;
  bool moved_ = false;
};

}  // namespace

QString ShellWebPage::storageRoot() {
  return QString::fromStdString(platform::applicationSupportDirectory() + "/" + yorv::YorvNames::bundleID() + ".web");
}

QWebEngineProfile* ShellWebPage::makeProfile(const QString& name, QObject* parent, const QString& storageRoot) {
  QWebEngineProfile* profile = nullptr;
  {
    std::optional<DataLocationInside> inside;
    if (!storageRoot.isEmpty()) inside.emplace(storageRoot);
    profile = new QWebEngineProfile(name, parent);
  }
  if (!storageRoot.isEmpty()) {
    profile->setPersistentStoragePath(storageRoot + "/storage");
    profile->setCachePath(storageRoot + "/cache");
  }
  // The session cookie carries the token: it lives in memory for this run
  // only (the engine would write even session cookies to disk otherwise),
  // and a cookie file an earlier build left behind goes.
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  for (const char* file : cookieFiles) QFile::remove(profile->persistentStoragePath() + "/" + file);
  return profile;
}

ShellWebPage::ShellWebPage(QWebEngineProfile* profile, QObject* parent,
                           std::shared_ptr<const ListenerCheck> listeners)
    : QWebEnginePage(profile, parent), relay_(std::make_unique<ShellPageRelay>(this)) {
  relay_->log = [this](const std::string& line) {
    if (log) log(line);
  };
  connect(relay_.get(), &ShellPageRelay::message, this, &ShellWebPage::scriptMessage);
  // In every frame, before the page's own scripts.
  QWebEngineScript noPeers;
  noPeers.setName(QStringLiteral("vesk-no-peer-connections"));
  noPeers.setSourceCode(QString::fromStdString(NoPeerConnectionsScript::source()));
  noPeers.setWorldId(QWebEngineScript::MainWorld);
  noPeers.setInjectionPoint(QWebEngineScript::DocumentCreation);
  noPeers.setRunsOnSubFrames(true);
  scripts().insert(noPeers);
  mirrorCookies();
  profile->setUrlRequestInterceptor(new RequestGuard(this));
  // A download's request does not pass the guard above: it is asked here,
  // as the engine hands it over, and one the guard would refuse goes no
  // further. Its connection goes only where every connection of the page
  // may (EngineSwitches).
  connect(profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    if (allowsRequest(download->url())) return;
    download->cancel();
    requestBlocked(download->url());
  });
  // Cookies are not kept apart by port: the session cookie set for
  // 127.0.0.1 would go with a request to any port there (a redirect the
  // guard sees too late, a request another user's program answers). Only
  // the origin the cookie was set for may read or send it, while the window
  // still takes that port for its web process's (`setServingPort`) and this
  // user's program is held to listen there: the one port value the request
  // guard reads too, let go the moment the helper ends. The filter runs on
  // the engine's network thread: it reads two numbers, nothing more.
  profile->cookieStore()->setCookieFilter(
      [port = cookiePort_, listeners = std::move(listeners)](const QWebEngineCookieStore::FilterRequest& request) {
        const QUrl& origin = request.origin;
        return origin.scheme() == QLatin1String("http") &&
               origin.host() == QLatin1String(WebNavigationPolicy::boundHost) && origin.port() > 0 &&
               origin.port() == port->load() && (!listeners || listeners->isOwn(origin.port()));
      });
  loadTimer_ = new QTimer(this);
  loadTimer_->setSingleShot(true);
  connect(loadTimer_, &QTimer::timeout, this, [this] {
    timedOut_ = true;
    triggerAction(QWebEnginePage::Stop);
  });
  connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
      if (auto line = blockedRequests_.close("requests of the page were blocked"); line && log) log(*line);
      return;
    }
    loadTimer_->stop();
    const bool timedOut = std::exchange(timedOut_, false);
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) relay_->loaded(info.url());
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
      // An HTTP error answer is a page that finished: it shows.
      emit pageLoaded(info.url(), info.errorCode());
      return;
    }
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        emit pageLoaded(info.url(), info.url().scheme().startsWith(QLatin1String("http")) ? 200 : 0);
        break;
      case QWebEngineLoadingInfo::LoadStoppedStatus:
        if (timedOut)
          emit pageFailed(info.url(), false, QStringLiteral("The page did not answer within 60 seconds."));
        else
          emit pageFailed(info.url(), true, info.errorString());
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        // net::ERR_ABORTED: a newer load replaced this one.
        emit pageFailed(info.url(), info.errorCode() == -3 && !timedOut,
                        timedOut ? QStringLiteral("The page did not answer within 60 seconds.") : info.errorString());
        break;
      default:
        break;
    }
  });
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // No window opens: the address is asked about as a link with no target
    // frame, and only the browser may get it.
    if (navigationPolicy) navigationPolicy(request.requestedUrl(), NavigationTypeLinkClicked, false, true);
  });
}

bool ShellWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (isMainFrame && letThroughShellPage(url)) {
    // The shell's own page, shown as "about:blank".
    return navigationPolicy ? navigationPolicy(QUrl(QStringLiteral("about:blank")), type, true, false) : true;
  }
  const bool accepted = navigationPolicy ? navigationPolicy(url, type, isMainFrame, false) : true;
  // The page or the person took the window elsewhere: the shell's page is
  // over. A typed load is one the window started itself, and ended the
  // shell's page (or showed a newer one) as it did; the engine may ask about
  // it after a page shown later.
  if (accepted && isMainFrame && type != NavigationTypeTyped) endShellPage();
  return accepted;
}

void ShellWebPage::endShellPage() { relay_->end(); }

void ShellWebPage::mirrorCookies() {
  // The store reports no completions: the page keeps its own list from the
  // store's signals and learns of its own changes the same way.
  auto* store = profile()->cookieStore();
  connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
    for (auto& known : cookies_)
      if (known.hasSameIdentifier(cookie)) {
        known = cookie;
        return;
      }
    cookies_.append(cookie);
  });
  connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
    cookies_.removeIf([&](const QNetworkCookie& known) { return known.hasSameIdentifier(cookie); });
  });
  store->loadAllCookies();
}

void ShellWebPage::awaitCookie(const QNetworkCookie& cookie, bool added, std::function<void()> then) {
  auto* store = profile()->cookieStore();
  auto done = std::make_shared<bool>(false);
  auto connection = std::make_shared<QMetaObject::Connection>();
  auto finish = [done, connection, then = std::move(then)] {
    if (std::exchange(*done, true)) return;
    QObject::disconnect(*connection);
    then();
  };
  const auto seen = [cookie, finish](const QNetworkCookie& changed) {
    if (changed.hasSameIdentifier(cookie)) finish();
  };
  *connection = added ? connect(store, &QWebEngineCookieStore::cookieAdded, this, seen)
                      : connect(store, &QWebEngineCookieStore::cookieRemoved, this, seen);
  // The chain goes on even when the store never says so.
  QTimer::singleShot(cookieWaitMs, this, finish);
}

void ShellWebPage::deleteInTurn(QList<QNetworkCookie> stale, std::function<void()> then) {
  if (stale.isEmpty()) {
    then();
    return;
  }
  const QNetworkCookie first = stale.takeFirst();
  awaitCookie(first, false, [this, rest = std::move(stale), then = std::move(then)]() mutable {
    deleteInTurn(std::move(rest), std::move(then));
  });
  profile()->cookieStore()->deleteCookie(first);
}

void ShellWebPage::open(const QUrl& url, const std::string& token, std::function<void(const std::string&)> log,
                        std::function<void(bool)> then) {
  endShellPage();
  // The window's later decision wins: a shell page shown, or another load
  // asked for, while the cookie steps run makes this load stand down.
  const std::uint64_t mine = ++generation_;
  std::vector<StoredCookie> existing;
  QList<QNetworkCookie> stale;
  for (const auto& cookie : cookies_) {
    existing.push_back({cookie.name().toStdString(), cookie.domain().toStdString(), cookie.path().toStdString()});
    if (cookie.name() == QByteArray(yorv::YorvNames::sessionCookieName)) stale.append(cookie);
  }
  const auto rotation = CookieRotation::of(existing, token);
  if (!rotation) {
    if (log) log("could not build the session cookie — the page will not authenticate");
    if (then) then(false);
    return;
  }
  const auto superseded = [this, mine, log, then] {
    if (generation_ == mine) return false;
    if (log) log("the library page's load stood down: the window showed another page before it could start");
    if (then) then(false);
    return true;
  };
  deleteInTurn(stale, [this, url, token, line = rotation->logLine(), log, then, superseded] {
    if (superseded()) return;
    const QNetworkCookie fresh = sessionCookie(token);
    awaitCookie(fresh, true, [this, url, token, line, log, then, superseded] {
      if (superseded()) return;
      if (log) log(line);
      QWebEngineHttpRequest request(url);
      request.setHeader(QByteArrayLiteral("X-Vesk-Yorv-Token"), QByteArray::fromStdString(token));
      startLoadTimer();
      load(request);
      if (then) then(true);
    });
    QUrl origin;
    origin.setScheme(QStringLiteral("http"));
    origin.setHost(url.host());
    origin.setPort(url.port());
    cookiePort_->store(url.port());
    profile()->cookieStore()->setCookie(fresh, origin);
  });
}

void ShellWebPage::setServingPort(std::optional<int> port) { cookiePort_->store(port.value_or(0)); }

void ShellWebPage::loadPlain(const QUrl& url) {
  ++generation_;
  endShellPage();
  startLoadTimer();
  load(url);
}

void ShellWebPage::startLoadTimer() {
  timedOut_ = false;
  loadTimer_->start(loadTimeoutMs);
}

void ShellWebPage::addPrivateWorldScript(const QString& name, const QString& source) {
  relay_->addPrivateWorldScript(name, source);
}

bool ShellWebPage::letThroughShellPage(const QUrl& url) {
  const auto payload = ShellPageRelay::dataPayload(url);
  if (!payload) return false;
  const auto found = std::find(pendingShellPages_.begin(), pendingShellPages_.end(), *payload);
  if (found == pendingShellPages_.end()) return false;
  // The engine asks in the order the pages were shown: any shown before
  // this one was replaced without being asked about.
  pendingShellPages_.erase(pendingShellPages_.begin(), found + 1);
  return true;
}

bool ShellWebPage::allowsRequest(const QUrl& url) const { return !requestPolicy || requestPolicy(url); }

void ShellWebPage::requestBlocked(const QUrl& url) {
  const auto line = blockedRequests_.refuse("blocked a request of the page to " +
                                            WebNavigationPolicy::describe(url.toString(QUrl::FullyEncoded).toStdString()));
  if (line && log) log(*line);
}

ShellWebPage::~ShellWebPage() {
  if (auto line = blockedRequests_.close("requests of the page were blocked"); line && log) log(*line);
  profile()->setUrlRequestInterceptor(nullptr);
  profile()->cookieStore()->setCookieFilter(nullptr);
}

void ShellWebPage::showShellPage(const QString& html) {
  ++generation_;
  const QString marked = relay_->begin(html);
  const QByteArray page = marked.toUtf8();
  pendingShellPages_.push_back(page);
  if (pendingShellPages_.size() > pendingShellPagesLimit) pendingShellPages_.pop_front();
  loadTimer_->stop();
  setHtml(marked, QUrl());
}

QUrl ShellWebPage::address() const { return relay_->pageUp() ? QUrl(QStringLiteral("about:blank")) : url(); }

QNetworkCookie sessionCookie(const std::string& token) {
  QNetworkCookie cookie;
  for (const auto& [key, value] : SessionCookie::properties(token)) {
    const QByteArray v = QByteArray::fromStdString(value);
    if (key == "Name") cookie.setName(v);
    else if (key == "Value") cookie.setValue(v);
    else if (key == "Domain") cookie.setDomain(QString::fromUtf8(v));
    else if (key == "Path") cookie.setPath(QString::fromUtf8(v));
    else if (key == "HttpOnly") cookie.setHttpOnly(value == "TRUE");
    else if (key == "SameSite" && value == "lax") cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
  }
  // No expiry: a session cookie, dropped when the engine's session ends
  // ("Discard"). Not secure: the library is plain HTTP on loopback.
  return cookie;
}

}  // namespace shell::qt

#include "ShellWebPage.moc"
