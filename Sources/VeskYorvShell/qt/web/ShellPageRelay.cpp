#include "qt/web/ShellPageRelay.hpp"

#include "html/ShellHTML.hpp"
#include "product/ProductName.hpp"
#include "settings/LibraryBridge.hpp"
#include "web/LinkClickScript.hpp"

#include "YorvJSON.hpp"

#include <QFile>
#include <QUrl>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace shell::qt {

namespace {

constexpr const char* relayEvent = "vesk-relay";
// Ends each of the shell's pages: the comment names the id that page's
// document alone holds.
constexpr const char* documentMark = "vesk-document ";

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
    emit posted(name, QString::fromLatin1(ShellPageRelay::pageWorld), true, body, document);
  }
  // From the shell's own scripts in the relay's world: the method called,
  // never the message, says which handler and world.
  Q_INVOKABLE void postLinkClick(const QString& body) {
    emit posted(QStringLiteral("veskLinkClick"), QString::fromLatin1(ShellPageRelay::linkClickWorld), true, body, {});
  }
  Q_INVOKABLE void postLibraryAction(const QString& body) {
    emit posted(QStringLiteral("veskLibraryAction"), QString::fromLatin1(ShellPageRelay::libraryActionWorld), true,
                body, {});
  }

 signals:
  void claimed(const QString& document);
  void posted(const QString& name, const QString& world, bool mainFrame, const QString& body,
              const QString& document);
};

QString handlerNamesArray() {
  QStringList quoted;
  for (const auto& name : ShellPageRelay::pageHandlerNames()) quoted << "'" + name + "'";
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

}  // namespace

const QStringList& ShellPageRelay::pageHandlerNames() {
  static const QStringList names{QStringLiteral("veskOnboard"), QStringLiteral("veskRecover"),
                                 QStringLiteral("veskSources")};
  return names;
}

std::optional<QByteArray> ShellPageRelay::dataPayload(const QUrl& url) {
  if (url.scheme() != QLatin1String("data")) return std::nullopt;
  const QByteArray encoded = url.toEncoded();
  const qsizetype comma = encoded.indexOf(',');
  if (comma < 0) return std::nullopt;
  const QByteArray header = encoded.left(comma);
  QByteArray payload = QByteArray::fromPercentEncoding(encoded.mid(comma + 1));
  if (header.endsWith(";base64")) payload = QByteArray::fromBase64(payload);
  return payload;
}


ShellPageRelay::ShellPageRelay(QWebEnginePage* page) : page_(page) {
  auto* channel = new QWebChannel(page);
  auto* relay = new Relay(channel);
  channel->registerObject(QStringLiteral("veskRelay"), relay);
  page->setWebChannel(channel, relayWorldId);
  connect(relay, &Relay::claimed, this, [this](const QString& document) {
    if (!document.isEmpty() && document == current_) claimed_ = true;
  });
  connect(relay, &Relay::posted, this,
          [this](const QString& name, const QString& world, bool mainFrame, const QString& body,
                 const QString& document) {
            const bool fromPage = world == QLatin1String(pageWorld);
            if (fromPage && !pageHandlerNames().contains(name)) return;
            // Only text that is JSON is passed on.
            if (!yorv::parseJson(body.toStdString())) return;
            emit message(name, world, mainFrame, body, fromPage && !document.isEmpty() && document == current_);
          });
  page->scripts().insert(script(QStringLiteral("vesk-message-handlers"), shimSource(), QWebEngineScript::MainWorld));
  page->scripts().insert(script(QStringLiteral("vesk-relay"), relaySource(), relayWorldId));
  addPrivateWorldScript(QStringLiteral("vesk-link-clicks"), QString::fromStdString(LinkClickScript::source()));
  addPrivateWorldScript(QStringLiteral("vesk-library-actions"), QString::fromStdString(LibraryBridge::clickScript()));
}

ShellPageRelay::~ShellPageRelay() = default;

void ShellPageRelay::addPrivateWorldScript(const QString& name, const QString& source) {
  page_->scripts().insert(script(name, source, relayWorldId));
}

QString ShellPageRelay::begin(const QString& html) {
  // The page's document is known by the id its HTML ends with, whatever the
  // engine reports of its load (a page shown while the one before it still
  // loads is reported under the earlier one's address).
  current_ = QString::number(++documents_);
  claimed_ = false;
  const QString marked =
      html + QStringLiteral("\n<!--") + QLatin1String(documentMark) + current_ + QStringLiteral("-->\n");
  // The engine loads the HTML as UTF-8 in a data: address.
  shown_ = marked.toUtf8();
  return marked;
}

void ShellPageRelay::end() {
  current_.clear();
  shown_.clear();
}

void ShellPageRelay::loaded(const QUrl& url) {
  if (pageUp() && !claimed_ && dataPayload(url) == shown_) askForClaim();
}

void ShellPageRelay::askForClaim() {
  const QString id = current_;
  const QString script = QStringLiteral("typeof window.__veskClaim === 'function' ? window.__veskClaim() : ''");
  page_->runJavaScript(script, relayWorldId, [this, alive = std::weak_ptr<int>(alive_), id](const QVariant& held) {
    if (!alive.lock() || current_ != id || claimed_) return;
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
    page_->runJavaScript(QString::fromStdString(
        "(function () { var note = document.createElement('p'); note.setAttribute('role', 'alert');"
        " note.style.cssText = 'margin:0;padding:12px 16px;background:#5c1f24;color:#fff;font:15px sans-serif';"
        " note.textContent = " +
        ShellHTML::jsString(product + " could not connect this page's buttons. Quit and reopen " + product + ".") +
        "; (document.body || document.documentElement).prepend(note); })()"));
  });
}

}  // namespace shell::qt

#include "ShellPageRelay.moc"
