#include "qt/web/QtStatusWindow.hpp"
#include "qt/web/EngineSwitches.hpp"

#include "qt/web/ShellWebPage.hpp"
#include "qt/window/FindBar.hpp"
#include "qt/window/MainWindow.hpp"
#include "qt/window/QtDialogs.hpp"
#include "web/EngineFlags.hpp"
#include "queues/SerialQueue.hpp"
#include "web/ListenerCheck.hpp"
#include "web/WebPortForwarder.hpp"
#include "web/WebNavigationPolicy.hpp"
#include "desktop/workspace/DesktopHandoffs.hpp"

#include "PeerCredentials.hpp"
#include "ChildWatch.hpp"

#include <atomic>
#include <cstdint>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWebEngineFindTextResult>
#include <QWebEngineHistory>
#include <QUrl>
#include <QVariant>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace shell::qt {

namespace {

NavigationAction::Type typeOf(QWebEnginePage::NavigationType type) {
  using Type = NavigationAction::Type;
  switch (type) {
    case QWebEnginePage::NavigationTypeLinkClicked: return Type::linkActivated;
    case QWebEnginePage::NavigationTypeFormSubmitted: return Type::formSubmitted;
    case QWebEnginePage::NavigationTypeBackForward: return Type::backForward;
    case QWebEnginePage::NavigationTypeReload: return Type::reload;
    // Typed, Redirect and Other: nothing the user did in the page.
    default: return Type::other;
  }
}

PageWorld worldOf(const QString& world) {
  if (world == QLatin1String(ShellWebPage::linkClickWorld)) return PageWorld::linkClicks;
  if (world == QLatin1String(ShellWebPage::libraryActionWorld)) return PageWorld::libraryActions;
  return PageWorld::page;
}

std::string text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

}  // namespace

std::optional<std::string> QtWebView::currentURL() const {
  const QUrl url = page_->address();
  if (url.isEmpty()) return std::nullopt;
  return text(url);
}

bool QtWebView::isLoading() const { return loading_; }

void QtWebView::showShellPage(const std::string& html) { page_->showShellPage(QString::fromStdString(html)); }

void QtWebView::open(const std::string& url, const std::string& token, std::function<void(std::string)> log,
                     std::function<void(bool)> then) {
  page_->open(QUrl(QString::fromStdString(url)), token,
              [log = std::move(log)](const std::string& line) {
                if (log) log(line);
              },
              std::move(then));
}

void QtWebView::loadPlain(const std::string& url) { page_->loadPlain(QUrl(QString::fromStdString(url))); }

void QtWebView::evaluate(const std::string& script, std::function<void(bool)> done) {
  page_->runJavaScript(QString::fromStdString(script), [done = std::move(done)](const QVariant& value) {
    if (done) done(value.typeId() == QMetaType::Bool && value.toBool());
  });
}

void QtWebView::setZoom(double zoom) { page_->setZoomFactor(zoom); }

std::optional<std::string> QtWebView::backURL() const {
  if (!page_->history()->canGoBack()) return std::nullopt;
  return text(page_->history()->backItem().url());
}
std::optional<std::string> QtWebView::forwardURL() const {
  if (!page_->history()->canGoForward()) return std::nullopt;
  return text(page_->history()->forwardItem().url());
}
void QtWebView::goBack() { page_->triggerAction(QWebEnginePage::Back); }
void QtWebView::goForward() { page_->triggerAction(QWebEnginePage::Forward); }
void QtWebView::reload() { page_->triggerAction(QWebEnginePage::ReloadAndBypassCache); }

void QtWebView::find(const std::string& text, bool forward, std::function<void(bool)> done) {
  QWebEnginePage::FindFlags flags;
  if (!forward) flags |= QWebEnginePage::FindBackward;
  page_->findText(QString::fromStdString(text), flags, [done = std::move(done)](const QWebEngineFindTextResult& r) {
    if (done) done(r.numberOfMatches() > 0);
  });
}

void QtPasteboard::setText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

QtStatusWindow::QtStatusWindow(StatusWindowController::Ports ports, StatusWindowController::Flows flows,
                               const QString& storageRoot, WorkspacePort* workspace) {
  const auto writeLog = ports.log;
  // Whose program listens at the web port is asked of the kernel on a queue
  // of its own; the session cookie follows each decision.
  if (!ports.listeners)
    ports.listeners = ListenerCheck::make(platform::loopbackListenerIsOwn,
                                          std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.listeners"));
  listeners_ = ports.listeners;
  listeners_->log = writeLog;
  // The pages' connections reach the web port only while the decision holds
  // it this user's, and only when the socket that takes each one is.
  if (const int socket = EngineSwitches::forwardingSocket(); socket >= 0)
    forwarder_ = std::make_unique<WebPortForwarder>(
        socket,
        [weak = std::weak_ptr<const ListenerCheck>(listeners_)] {
          const auto check = weak.lock();
          return check ? check->ownPort() : 0;
        },
        [writeLog, alive = std::weak_ptr<int>(alive_)](const std::string& line) {
          if (writeLog)
            MainQueue::post([writeLog, alive, line] {
              if (alive.lock()) writeLog(line);
            });
        });
  profile_ = ShellWebPage::makeProfile(QStringLiteral("vesk-main"), nullptr, storageRoot);
  page_ = new ShellWebPage(profile_, nullptr, listeners_);
  // Dark from the first frame: the page view paints the splash's background
  // before the splash is there.
  page_->setBackgroundColor(MainWindow::background());
  view_ = new QWebEngineView;
  view_->setPage(page_);
  QPalette dark = view_->palette();
  dark.setColor(QPalette::Window, MainWindow::background());
  dark.setColor(QPalette::Base, MainWindow::background());
  view_->setPalette(dark);
  view_->setAutoFillBackground(true);
  window_ = new MainWindow(view_);
  web_ = std::make_unique<QtWebView>(page_);
  workspace_ = std::make_unique<DesktopWorkspace>();
  pasteboard_ = std::make_unique<QtPasteboard>();
  dialogs_ = std::make_unique<QtDialogs>(window_);

  // What the engine runs with, said once: the person's switches it was not
  // given, and whether its block on peer connections holds.
  ports.engineUnguarded = EngineSwitches::unguarded();
  if (writeLog) {
    if (const auto line = EngineFlags::leftOutLine(EngineSwitches::leftOut()); !line.empty()) writeLog(line);
    if (ports.engineUnguarded)
      writeLog("the web engine runs without its block on peer connections (" + *ports.engineUnguarded +
               "); no library page is shown");
  }
  ports.web = web_.get();
  ports.workspace = workspace ? workspace : workspace_.get();
  ports.dialogs = dialogs_.get();
  ports.pasteboard = pasteboard_.get();
  ports.findText = [this]() -> std::optional<std::string> { return window_->findBar()->field()->text().toStdString(); };
  ports.showFindBar = [this] { window_->showFindBar(); };
  ports.setFindOutcome = [this](const std::string& outcome) {
    window_->findBar()->countLabel()->setText(QString::fromStdString(outcome));
  };
  ports.presentWindow = [this] {
    // The one way the window is brought back, from wherever it is: show(),
    // raise() and activation all leave a minimized window iconic, so the
    // minimized state goes first (a maximized window stays maximized), and
    // a hidden one is shown in the state it had.
    if (const auto state = window_->windowState(); state & Qt::WindowMinimized)
      window_->setWindowState(state & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    view_->setFocus();
    return window_->isVisible();
  };
  ports.windowIsKey = [this] { return window_->isActiveWindow(); };
  ports.windowIsShown = [this] { return window_->onScreen(); };
  ports.offerSignInLink = [this](bool shown) { window_->showSignInLine(shown); };
  ports.signInLinkCopied = [this] { window_->signInLinkCopied(); };
  // The web process a decision is about is watched: the moment it ends, its
  // port is anyone's to take, and the decision goes, before any status says
  // so.
  webProcessWatch_ = std::make_unique<platform::ChildWatch>(
      [weak = std::weak_ptr<ListenerCheck>(listeners_)](platform::ProcessKey process) {
        MainQueue::post([weak, pid = process.pid] {
          if (const auto check = weak.lock()) check->ended(pid);
        });
      });
  // The web process a status names had started by the time its reply came
  // (the tick of the latest reply of any request is kept, which can only
  // widen that bound): the process holding the number when the window keys
  // it is that one only if it had started by then too; the watch opens its
  // descriptor and checks the key again, so what it holds is that process.
  // One started later holds the number of one that has ended, and the
  // decision about it goes.
  auto repliedAt = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (ports.send)
    ports.send = [send = std::move(ports.send), repliedAt](const yorv::YorvRequest& request, double timeout) {
      auto reply = send(request, timeout);
      const std::uint64_t now = platform::startTickNow();
      for (auto seen = repliedAt->load(); seen < now && !repliedAt->compare_exchange_weak(seen, now);) {
      }
      return reply;
    };
  listeners_->watchProcess = [watch = webProcessWatch_.get(), repliedAt,
                              weak = std::weak_ptr<ListenerCheck>(listeners_)](std::int64_t pid) {
    const auto process = pid > 0 ? platform::processKey(static_cast<pid_t>(pid)) : std::nullopt;
    const std::uint64_t by = repliedAt->load();
    const bool later = process && by > 0 && process->startTicks > by;
    (void)watch->watch(process && !later ? std::vector<platform::ProcessKey>{*process}
                                         : std::vector<platform::ProcessKey>{});
    if (later)
      MainQueue::post([weak, pid] {
        if (const auto check = weak.lock()) check->ended(pid);
      });
  };
  // Each status says whether the web port still counts as the web
  // process's: the session cookie follows it.
  ports.onStatus = [this, onStatus = std::move(ports.onStatus)](const YorvStatusOutcome& outcome) {
    if (controller_) page_->setServingPort(controller_->navigation().servingPort());
    if (onStatus) onStatus(outcome);
  };
  controller_ = StatusWindowController::make(std::move(ports), std::move(flows));
  window_->onCopySignInLink = [weak = std::weak_ptr<StatusWindowController>(controller_)] {
    if (const auto controller = weak.lock()) controller->copySignInLink();
  };
  window_->findBar()->onSearch = [weak = std::weak_ptr<StatusWindowController>(controller_)](const std::string& text,
                                                                                        bool forward) {
    if (const auto controller = weak.lock()) controller->runFind(text, forward);
  };

  std::weak_ptr<StatusWindowController> weak = controller_;
  // The observers: the application coming forward, the window becoming key.
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QObject::connect(application, &QGuiApplication::applicationStateChanged, page_, [weak](Qt::ApplicationState state) {
      if (const auto controller = weak.lock(); controller && state == Qt::ApplicationActive)
        controller->applicationBecameActive();
    });
  window_->onActivated = [weak] {
    if (const auto controller = weak.lock()) controller->windowBecameKey();
  };
  window_->onShown = [weak] {
    if (const auto controller = weak.lock()) controller->windowShown();
  };
  page_->navigationPolicy = [weak](const QUrl& url, QWebEnginePage::NavigationType type, bool mainFrame,
                                   bool newWindow) {
    const auto controller = weak.lock();
    if (!controller) return false;
    NavigationAction action;
    if (!url.isEmpty()) action.url = text(url);
    action.type = newWindow ? NavigationAction::Type::linkActivated : typeOf(type);
    action.mainFrame = mainFrame;
    action.targetFrameAbsent = newWindow;
    return controller->navigation().decideAction(action);
  };
  page_->requestPolicy = [weak](const QUrl& url) {
    const auto controller = weak.lock();
    if (!controller) return false;
    const auto& navigation = controller->navigation();
    const auto port = navigation.servingPort();
    // A request to the serving port goes only while this user's program is
    // held to listen there (the decision kept, never the kernel asked now).
    return WebNavigationPolicy::allowsSubresource(text(url), port) &&
           (!port || url.port() != *port || navigation.reachablePort() == port);
  };
  page_->log = writeLog;
  QObject::connect(page_, &ShellWebPage::scriptMessage, page_,
                   [weak](const QString& name, const QString& world, bool mainFrame, const QString& body,
                          bool shellDocument) {
                     if (const auto controller = weak.lock())
                       controller->receive(
                           {name.toStdString(), worldOf(world), mainFrame, body.toStdString(), shellDocument});
                   });
  QObject::connect(page_, &QWebEnginePage::loadStarted, page_, [this, weak] {
    web_->loading_ = true;
    if (const auto controller = weak.lock()) controller->pageLoadStarted();
  });
  QObject::connect(page_, &ShellWebPage::pageLoaded, page_, [this, weak](const QUrl&, int httpStatus) {
    web_->loading_ = false;
    const auto controller = weak.lock();
    if (!controller) return;
    if (httpStatus >= 400 && controller->navigation().restoredPageAnswered(httpStatus)) return;
    controller->navigation().pageFinished();
  });
  QObject::connect(page_, &ShellWebPage::pageFailed, page_,
                   [this, weak](const QUrl&, bool cancelled, const QString& description) {
                     web_->loading_ = false;
                     if (const auto controller = weak.lock())
                       controller->navigation().pageLoadFailed(
                           {cancelled ? PageLoadError::Kind::cancelled : PageLoadError::Kind::other,
                            description.toStdString()});
                   });
}

QtStatusWindow::~QtStatusWindow() {
  listeners_->watchProcess = {};
  forwarder_.reset();
  controller_.reset();
  delete window_;  // and the view
  delete page_;
  delete profile_;
}

}  // namespace shell::qt
