// The main window on Qt: the window, its page view on ShellWebPage, the
// dialogs and the desktop's browser, handed to the Qt-free controller as its
// ports; the page's navigations, messages and loads go to the controller.
#pragma once
#include "window/StatusWindowController.hpp"

#include <QString>

#include <memory>

class QWebEngineProfile;
class QWebEngineView;

namespace platform {
class ChildWatch;
}

namespace shell {
class WebPortForwarder;
}

namespace shell::qt {

class MainWindow;
class QtDialogs;
class ShellWebPage;

// The web view port over the page.
class QtWebView : public WebViewPort {
 public:
  explicit QtWebView(ShellWebPage* page) : page_(page) {}
  std::optional<std::string> currentURL() const override;
  bool isLoading() const override;
  void showShellPage(const std::string& html) override;
  void open(const std::string& url, const std::string& token, std::function<void(std::string)> log,
            std::function<void(bool)> then) override;
  void loadPlain(const std::string& url) override;
  void evaluate(const std::string& script, std::function<void(bool)> done) override;
  void setZoom(double zoom) override;
  std::optional<std::string> backURL() const override;
  std::optional<std::string> forwardURL() const override;
  void goBack() override;
  void goForward() override;
  void reload() override;
  void find(const std::string& text, bool forward, std::function<void(bool)> done) override;

 private:
  ShellWebPage* page_;
  bool loading_ = false;
  friend class QtStatusWindow;
};

// The clipboard.
class QtPasteboard : public PasteboardPort {
 public:
  void setText(const std::string& text) override;
};

class QtStatusWindow {
 public:
  // `storageRoot`: where the page profile keeps its storage and cache, never
  // inside the app home. The ports the window fills itself (web, workspace,
  // dialogs, window) are replaced; a test may pass its own workspace.
  QtStatusWindow(StatusWindowController::Ports ports, StatusWindowController::Flows flows,
                 const QString& storageRoot, WorkspacePort* workspace = nullptr);
  ~QtStatusWindow();

  StatusWindowController& controller() { return *controller_; }
  MainWindow& window() { return *window_; }
  ShellWebPage& page() { return *page_; }
  QWebEngineView& view() { return *view_; }
  WebViewPort& webPort() { return *web_; }
  QtDialogs& dialogs() { return *dialogs_; }
  // Whose program listens at the web port, as the window last decided.
  ListenerCheck& listeners() { return *listeners_; }

 private:
  QWebEngineProfile* profile_ = nullptr;
  ShellWebPage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  MainWindow* window_ = nullptr;
  std::unique_ptr<QtWebView> web_;
  std::unique_ptr<WorkspacePort> workspace_;
  std::unique_ptr<QtPasteboard> pasteboard_;
  std::unique_ptr<QtDialogs> dialogs_;
  std::shared_ptr<ListenerCheck> listeners_;
  // The road of the pages' connections to the web port.
  std::unique_ptr<WebPortForwarder> forwarder_;
  // The web process the listener decision is about, watched so that its end
  // withdraws the decision at once.
  std::unique_ptr<platform::ChildWatch> webProcessWatch_;
  std::shared_ptr<StatusWindowController> controller_;
  // Held while the window lives: a line the proxy's thread posted to the main
  // queue just before the window closed finds it gone and is dropped, never
  // handed to a log its owner has let go of.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace shell::qt
