// What a window page posts to its message handlers, carried to C++, and the
// id that tells the shell's own page's document from any other.
//
// A main-world script gives the page window.webkit.messageHandlers with the
// three page-world handlers (veskOnboard, veskRecover, veskSources). A post
// hands {name, body} as JSON text, in a DOM event, to a relay in a private
// world that holds qwebchannel.js and the only QWebChannel transport; the
// relay calls C++ once per post. The page world cannot reach the channel, and
// the world tag is the relay's, never the message's. Both scripts run in the
// main frame only, so a subframe has no handlers of its own. A same-origin
// subframe can still reach the main document and its handlers: the relay
// cannot tell its posts from the main frame's, so the window accepts
// page-world posts only while one of its own pages, which have no frames,
// is up.
//
// Each post says which document made it: each shell page's HTML ends with a
// comment naming an id of its own, which its document reads from its own
// data: address (only the window loads one in the main frame) and claims as
// its relay starts; only posts carrying the id of the page shown last are
// the shell page's, and the page it replaced (whose unload handlers still
// run) posts without it. A claim not in by the page's own load is asked for
// again; a document that holds none says so on the page and in the log.
//
// The relay's world has handlers of its own, "veskLinkClick" and
// "veskLibraryAction", reachable only from the shell's scripts in that world
// (the link-click script and the library page's click script): their posts
// carry the world tags "linkClicks" and "libraryActions".
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QUrl;
class QWebEnginePage;

namespace shell::qt {

class ShellPageRelay : public QObject {
  Q_OBJECT

 public:
  // The world tag of every post the page's own scripts make.
  static constexpr const char* pageWorld = "page";
  // The private world of the relay and the channel.
  static constexpr int relayWorldId = 11;
  // The world tags of the relay world's two handlers.
  static constexpr const char* linkClickWorld = "linkClicks";
  static constexpr const char* libraryActionWorld = "libraryActions";
  static const QStringList& pageHandlerNames();
  // The bytes a data: address carries (the HTML of one of the shell's pages);
  // none for any other address.
  static std::optional<QByteArray> dataPayload(const QUrl& url);

  // Installs the channel (owned by `page`) and the scripts on `page`. The
  // relay must go before the engine's part of the page does.
  explicit ShellPageRelay(QWebEnginePage* page);
  ~ShellPageRelay() override;

  // Adds one of the shell's scripts to the relay's world, in the main frame
  // at document creation.
  void addPrivateWorldScript(const QString& name, const QString& source);

  // One of the shell's pages is to be shown: its HTML with the comment
  // naming its new id, as the page is to load it.
  QString begin(const QString& html);
  // The shell's page shown last is over: no post is its document's any more.
  void end();
  // Whether one of the shell's pages is up.
  bool pageUp() const { return !current_.isEmpty(); }
  // A main-frame load finished: when it is the shell's page shown last and
  // its document has not claimed its id, the document is asked once more.
  void loaded(const QUrl& url);

  // The page's own log lines.
  std::function<void(const std::string&)> log;

 signals:
  // One per post: the handler's name, the world it came from, whether from
  // the main frame, the posted body as JSON text, and whether a page-world
  // post came from the document of the shell's page shown last.
  void message(const QString& name, const QString& world, bool mainFrame, const QString& body,
               bool shellDocument);

 private:
  void askForClaim();

  QWebEnginePage* page_;
  // The id of the shell's page shown last, which its document alone holds;
  // empty while none is up.
  QString current_;
  // That page's HTML as its data: address carries it, and whether its
  // document has claimed the id.
  QByteArray shown_;
  bool claimed_ = false;
  quint64 documents_ = 0;
  // Held while the relay lives: the engine answers a question still running
  // as the page is destroyed from its own destructor, after the relay has
  // gone, and such an answer must find it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace shell::qt
