// The page that every window page is shown in: on the shell's named profile,
// with the shell's own HTML pages reported as "about:blank", and the relay
// that carries what a page posts to its message handlers to C++.
//
// A main-world script gives the page window.webkit.messageHandlers with the
// three page-world handlers (veskOnboard, veskRecover, veskSources). A post
// hands {name, body} as JSON text, in a DOM event, to a relay in a private
// world that holds qwebchannel.js and the only QWebChannel transport; the
// relay calls C++ once per post. The page world cannot reach the channel, and
// the world tag is the relay's, never the message's. Both scripts run in the
// main frame only, so a subframe has no handlers.
#pragma once
#include <QNetworkCookie>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

#include <string>

class QWebChannel;
class QWebEngineProfile;

namespace shell::qt {

class ShellWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  // The world tag of every post the page's own scripts make.
  static constexpr const char* pageWorld = "page";
  // The private world of the relay and the channel.
  static constexpr int relayWorldId = 11;
  static const QStringList& pageHandlerNames();

  // A named, persistent profile whose storage and cache stay in the user's
  // data and cache folders (or under `storageRoot`), never in the app home.
  static QWebEngineProfile* makeProfile(const QString& name, QObject* parent, const QString& storageRoot = {});

  explicit ShellWebPage(QWebEngineProfile* profile, QObject* parent = nullptr);

  // Shows one of the shell's own pages: the HTML with no base address.
  void showShellPage(const QString& html);
  // What the page shows, as the shell reports it: "about:blank" while one of
  // its own pages is up, never a data: address.
  QUrl address() const;

 signals:
  // One per post: the handler's name, the world it came from, whether from
  // the main frame, and the posted body as JSON text.
  void scriptMessage(const QString& name, const QString& world, bool mainFrame, const QString& body);

 private:
  void installRelay();

  QWebChannel* channel_ = nullptr;
  bool shellPageShown_ = false;
};

// The session cookie of SessionCookie::properties as the engine's cookie
// store takes it.
QNetworkCookie sessionCookie(const std::string& token);

}  // namespace shell::qt
