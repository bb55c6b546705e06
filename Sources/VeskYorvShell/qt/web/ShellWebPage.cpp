#include "qt/web/ShellWebPage.hpp"

#include "web/SessionCookie.hpp"

#include "YorvJSON.hpp"

#include <QFile>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace shell::qt {

namespace {

constexpr const char* relayEvent = "vesk-relay";

// The object the relay calls; it lives in the channel, not in the page world.
class Relay : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE void post(const QString& name, const QString& body) { emit posted(name, body); }

 signals:
  void posted(const QString& name, const QString& body);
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

// Posts made before the channel is up wait in a queue.
QString relaySource() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channelScript;
  if (file.open(QIODevice::ReadOnly)) channelScript = QString::fromUtf8(file.readAll());
  return channelScript + QStringLiteral(R"JS(
(function () {
  var names = %1;
  var relay = null, queue = [];
  document.addEventListener('%2', function (event) {
    if (typeof event.detail !== 'string') return;
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (!message || names.indexOf(message.name) < 0 || typeof message.body !== 'string') return;
    if (relay) relay.post(message.name, message.body);
    else queue.push(message);
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    relay = channel.objects.veskRelay;
    queue.forEach(function (message) { relay.post(message.name, message.body); });
    queue = [];
  });
})();
)JS")
                             .arg(handlerNamesArray(), relayEvent);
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

}  // namespace

const QStringList& ShellWebPage::pageHandlerNames() {
  static const QStringList names{QStringLiteral("veskOnboard"), QStringLiteral("veskRecover"),
                                 QStringLiteral("veskSources")};
  return names;
}

QWebEngineProfile* ShellWebPage::makeProfile(const QString& name, QObject* parent, const QString& storageRoot) {
  auto* profile = new QWebEngineProfile(name, parent);
  if (!storageRoot.isEmpty()) {
    profile->setPersistentStoragePath(storageRoot + "/storage");
    profile->setCachePath(storageRoot + "/cache");
  }
  // Session cookies stay session cookies; nothing forces them to disk.
  profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  return profile;
}

ShellWebPage::ShellWebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  installRelay();
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    if (url.scheme() != QLatin1String("data") && url != QUrl(QStringLiteral("about:blank"))) shellPageShown_ = false;
  });
}

void ShellWebPage::installRelay() {
  channel_ = new QWebChannel(this);
  auto* relay = new Relay(channel_);
  channel_->registerObject(QStringLiteral("veskRelay"), relay);
  setWebChannel(channel_, relayWorldId);
  connect(relay, &Relay::posted, this, [this](const QString& name, const QString& body) {
    if (!pageHandlerNames().contains(name)) return;
    // Only text that is JSON is passed on.
    if (!yorv::parseJson(body.toStdString())) return;
    emit scriptMessage(name, QString::fromLatin1(pageWorld), true, body);
  });
  scripts().insert(script(QStringLiteral("vesk-message-handlers"), shimSource(), QWebEngineScript::MainWorld));
  scripts().insert(script(QStringLiteral("vesk-relay"), relaySource(), relayWorldId));
}

void ShellWebPage::showShellPage(const QString& html) {
  shellPageShown_ = true;
  setHtml(html, QUrl());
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
