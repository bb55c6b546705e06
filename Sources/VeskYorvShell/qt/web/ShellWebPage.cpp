#include "qt/web/ShellWebPage.hpp"

#include "html/ShellHTML.hpp"
#include "product/ProductName.hpp"
#include "settings/LibraryBridge.hpp"
#include "web/CookieRotation.hpp"
#include "web/LinkClickScript.hpp"
#include "web/ListenerCheck.hpp"
#include "web/NoPeerConnectionsScript.hpp"
#include "web/SessionCookie.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "YorvJSON.hpp"
#include "System.hpp"
#include "YorvNames.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QWebChannel>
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

constexpr const char* relayEvent = "vesk-relay";
// How long a cookie store change may take to be seen before the chain goes on.
constexpr int cookieWaitMs = 5000;
// The shell's pages shown and not yet asked about that are remembered: the
// window shows one at a time, a few back to back at most.
constexpr std::size_t pendingShellPagesLimit = 8;
// Ends each of the shell's pages: the comment names the id that page's
// document alone holds.
constexpr const char* documentMark = "vesk-document ";

// The bytes a data: address carries; none for any other address.
std::optional<QByteArray> dataPayload(const QUrl& url) {
  if (url.scheme() != QLatin1String("data")) return std::nullopt;
  const QByteArray encoded = url.toEncoded();
  const qsizetype comma = encoded.indexOf(',');
  if (comma < 0) return std::nullopt;
  const QByteArray header = encoded.left(comma);
  QByteArray payload = QByteArray::fromPercentEncoding(encoded.mid(comma + 1));
  if (header.endsWith(";base64")) payload = QByteArray::fromBase64(payload);
  return payload;
}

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

// The object the relay calls; it lives in the channel, not in the page world.
class Relay : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // A document that shows one of the shell's pages names the id that page's
  // HTML ends with, once, as its relay starts (and again when the window
  // asks).
  Q_INVOKABLE void claim(const QString& document) { emit claimed(document); }
  // From the page world, through the DOM event on the main document.
  // `document`: the id of the shell's page the posting document shows;
  // empty for any other document.
  Q_INVOKABLE void post(const QString& document, const QString& name, const QString& body) {
    emit posted(name, QString::fromLatin1(ShellWebPage::pageWorld), true, body, document);
  }
  // From the shell's own scripts in the relay's world: the method called,
  // never the message, says which handler and world.
  Q_INVOKABLE void postLinkClick(const QString& body) {
    emit posted(QStringLiteral("veskLinkClick"), QString::fromLatin1(ShellWebPage::linkClickWorld), true, body, {});
  }
  Q_INVOKABLE void postLibraryAction(const QString& body) {
    emit posted(QStringLiteral("veskLibraryAction"), QString::fromLatin1(ShellWebPage::libraryActionWorld), true,
                body, {});
  }

 signals:
  void claimed(const QString& document);
  void posted(const QString& name, const QString& world, bool mainFrame, const QString& body,
              const QString& document);
};

QString handlerNamesArray() {
  QStringList quoted;
  for (const auto& name : ShellWebPage::pageHandlerNames()) quoted << "'" + name + "'";
  return "[" + quoted.join(", ") + "]";
}

// The main world's window.webkit.messageHandlers. The body crosses into the
// relay's world as JSON text: objects do not cross worlds.
QString shimSource() {
  return QStringLiteral(R"JS((function () {
  var handlers = {};
  %1.forEach(function (name) {
    handlers[name] = Object.freeze({ postMessage: function (body) {
      var text = JSON.stringify(body === undefined ? null : body);
      if (typeof text !== 'string') throw new TypeError('the message cannot be sent');
      document.dispatchEvent(new CustomEvent('%2', { detail: JSON.stringify({ name: name, body: text }) }));
    } });
  });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: Object.freeze(handlers) }) });
})();
)JS")
      .arg(handlerNamesArray(), relayEvent);
}

// Posts made before the channel is up wait in a queue, behind the claim.
// A document of one of the shell's own pages (a data: address, which only
// the window can load in the main frame) holds that page's whole HTML in its
// address, and with it the comment naming the id the window gave that page:
// it claims that id as its relay starts and sends it with every page-world
// post. Any other document, the page a shell page replaces among them (whose
// unload handlers still run), holds no id or an earlier one. The world's own
// window.webkit.messageHandlers serve the shell's scripts here.
QString relaySource() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channelScript;
  if (file.open(QIODevice::ReadOnly)) channelScript = QString::fromUtf8(file.readAll());
  return channelScript + QStringLiteral(R"JS(
(function () {
  var names = %1;
  var relay = null, queue = [];
  var documentId = (function () {
    if (location.protocol !== 'data:') return '';
    var href = location.href, comma = href.indexOf(',');
    if (comma < 0) return '';
    var html;
    try {
      html = decodeURIComponent(href.slice(comma + 1));
      if (/;base64$/i.test(href.slice(0, comma))) html = atob(html);
    } catch (e) { return ''; }
    var found = /<!--%3(\d+)-->\s*$/.exec(html.slice(-64));
    return found ? found[1] : '';
  })();
  function send(call) { if (relay) call(relay); else queue.push(call); }
  function claim() {
    if (documentId) send(function (r) { r.claim(documentId); });
    return documentId;
  }
  Object.defineProperty(window, '__veskClaim', { value: claim });
  document.addEventListener('%2', function (event) {
    if (typeof event.detail !== 'string') return;
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (!message || names.indexOf(message.name) < 0 || typeof message.body !== 'string') return;
    send(function (r) { r.post(documentId, message.name, message.body); });
  });
  function handler(method) {
    return Object.freeze({ postMessage: function (body) {
      var text = JSON.stringify(body === undefined ? null : body);
      if (typeof text !== 'string') throw new TypeError('the message cannot be sent');
      send(function (r) { r[method](text); });
    } });
  }
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: Object.freeze({
    veskLinkClick: handler('postLinkClick'),
    veskLibraryAction: handler('postLibraryAction')
  }) }) });
  claim();
  new QWebChannel(qt.webChannelTransport, function (channel) {
    relay = channel.objects.veskRelay;
    queue.forEach(function (call) { call(relay); });
    queue = [];
  });
})();
)JS")
                             .arg(handlerNamesArray(), relayEvent, QLatin1String(documentMark));
}

QWebEngineScript script(const QString& name, const QString& source, quint32 world) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setWorldId(world);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setRunsOnSubFrames(false);
  return s;
}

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

const QStringList& ShellWebPage::pageHandlerNames() {
  static const QStringList names{QStringLiteral("veskOnboard"), QStringLiteral("veskRecover"),
                                 QStringLiteral("veskSources")};
  return names;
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
    : QWebEnginePage(profile, parent) {
  installRelay();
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
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && shellPageShown_ && !claimed_ &&
        dataPayload(info.url()) == shownPage_)
      askForClaim();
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

void ShellWebPage::endShellPage() {
  shellPageShown_ = false;
  shellDocument_.clear();
}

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
  deleteInTurn(stale, [this, url, token, line = rotation->logLine(), log, then] {
    const QNetworkCookie fresh = sessionCookie(token);
    awaitCookie(fresh, true, [this, url, token, line, log, then] {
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
  endShellPage();
  startLoadTimer();
  load(url);
}

void ShellWebPage::startLoadTimer() {
  timedOut_ = false;
  loadTimer_->start(loadTimeoutMs);
}

void ShellWebPage::addPrivateWorldScript(const QString& name, const QString& source) {
  scripts().insert(script(name, source, relayWorldId));
}

void ShellWebPage::installRelay() {
  channel_ = new QWebChannel(this);
  auto* relay = new Relay(channel_);
  channel_->registerObject(QStringLiteral("veskRelay"), relay);
  setWebChannel(channel_, relayWorldId);
  connect(relay, &Relay::claimed, this, [this](const QString& document) {
    if (!document.isEmpty() && document == shellDocument_) claimed_ = true;
  });
  connect(relay, &Relay::posted, this,
          [this](const QString& name, const QString& world, bool mainFrame, const QString& body,
                 const QString& document) {
            const bool page = world == QLatin1String(pageWorld);
            if (page && !pageHandlerNames().contains(name)) return;
            // Only text that is JSON is passed on.
            if (!yorv::parseJson(body.toStdString())) return;
            emit scriptMessage(name, world, mainFrame, body, page && !document.isEmpty() && document == shellDocument_);
          });
  scripts().insert(script(QStringLiteral("vesk-message-handlers"), shimSource(), QWebEngineScript::MainWorld));
  // In every frame, before the page's own scripts.
  QWebEngineScript noPeers = script(QStringLiteral("vesk-no-peer-connections"),
                                    QString::fromStdString(NoPeerConnectionsScript::source()),
                                    QWebEngineScript::MainWorld);
  noPeers.setRunsOnSubFrames(true);
  scripts().insert(noPeers);
  scripts().insert(script(QStringLiteral("vesk-relay"), relaySource(), relayWorldId));
  addPrivateWorldScript(QStringLiteral("vesk-link-clicks"), QString::fromStdString(LinkClickScript::source()));
  addPrivateWorldScript(QStringLiteral("vesk-library-actions"), QString::fromStdString(LibraryBridge::clickScript()));
}

bool ShellWebPage::letThroughShellPage(const QUrl& url) {
  const auto payload = dataPayload(url);
  if (!payload) return false;
  const auto found = std::find(pendingShellPages_.begin(), pendingShellPages_.end(), *payload);
  if (found == pendingShellPages_.end()) return false;
  // The engine asks in the order the pages were shown: any shown before
  // this one was replaced without being asked about.
  pendingShellPages_.erase(pendingShellPages_.begin(), found + 1);
  return true;
}

void ShellWebPage::askForClaim() {
  const QString id = shellDocument_;
  const QString script = QStringLiteral("typeof window.__veskClaim === 'function' ? window.__veskClaim() : ''");
  runJavaScript(script, relayWorldId, [this, alive = std::weak_ptr<int>(alive_), id](const QVariant& held) {
    if (!alive.lock() || shellDocument_ != id || claimed_) return;
    // The document in place holds the id: its claim was lost, and has been
    // made again.
    if (held.toString() == id) {
      claimed_ = true;
      return;
    }
    // The page's own document is in place and holds no id: nothing it posts
    // can be heard. The person is told so, not left pressing dead buttons.
    if (log) log("the shell's page could not claim its document id; its buttons are not heard");
    const std::string product = ProductName::visible();
    runJavaScript(QString::fromStdString(
        "(function () { var note = document.createElement('p'); note.setAttribute('role', 'alert');"
        " note.style.cssText = 'margin:0;padding:12px 16px;background:#5c1f24;color:#fff;font:15px sans-serif';"
        " note.textContent = " +
        ShellHTML::jsString(product + " could not connect this page's buttons. Quit and reopen " + product + ".") +
        "; (document.body || document.documentElement).prepend(note); })()"));
  });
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
  // The page's document is known by the id its HTML ends with, whatever the
  // engine reports of its load (a page shown while the one before it still
  // loads is reported under the earlier one's address).
  shellDocument_ = QString::number(++documents_);
  const QString marked = html + QStringLiteral("\n<!--") + QLatin1String(documentMark) + shellDocument_ +
                         QStringLiteral("-->\n");
  shellPageShown_ = true;
  // The engine loads the HTML as UTF-8 in a data: address.
  claimed_ = false;
  shownPage_ = marked.toUtf8();
  pendingShellPages_.push_back(shownPage_);
  if (pendingShellPages_.size() > pendingShellPagesLimit) pendingShellPages_.pop_front();
  loadTimer_->stop();
  setHtml(marked, QUrl());
}

QUrl ShellWebPage::address() const { return shellPageShown_ ? QUrl(QStringLiteral("about:blank")) : url(); }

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
