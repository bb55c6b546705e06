/*
 * Connects the library flow to a status window: it fills the flow's ports from the window, its
 * controller and the platform, then tells the flow about finished page loads. The flow lives in a
 * shared slot, so the entry callback can be handed out before attach fills it.
 */
#include "qt/web/QtLibraryFlow.hpp"

#include "clock/ShellClock.hpp"
#include "queues/GlobalQueue.hpp"
#include "helperclient/HelperClient.hpp"
#include "log/AppLog.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/QtDialogs.hpp"

#include "System.hpp"

namespace shell::qt {

// The callback holds the slot weakly and looks inside at each message, so it picks up a flow
// attached later and drops messages after this object is gone.
std::function<void(const std::string&)> QtLibraryFlow::entry() const {
  std::weak_ptr<std::shared_ptr<LibraryFlow>> slot = slot_;
  return [slot](const std::string& text) {
    auto held = slot.lock();
    if (held && *held) (*held)->handle(text);
  };
}

void QtLibraryFlow::attach(QtStatusWindow& window, const std::shared_ptr<HelperClient>& client,
                           const std::string& appHome) {
  auto items = client->items();
  attach(
      window,
      [items]() -> LibraryBackupUI::Send {
        // Each call of the factory makes a new client, kept alive by the send function it returns.
        auto own = std::make_shared<HelperClient>(items);
        return [own](const yorv::YorvRequest& request, double timeout) {
          return HelperClient::checkVersion(own->transport(request, timeout));
        };
      },
      appHome);
}

void QtLibraryFlow::attach(QtStatusWindow& window, std::function<LibraryBackupUI::Send()> makeClient,
                           const std::string& appHome) {
  LibraryFlow::Ports ports;
  // Web and dialogs are plain addresses inside the window, so the window must outlive the flow's
  // use of them.
  ports.web = &window.webPort();
  ports.dialogs = &window.dialogs();
  std::weak_ptr<StatusWindowController> controller = window.controller().shared_from_this();
  ports.loadedURL = [controller]() -> std::optional<std::string> {
    auto c = controller.lock();
    return c ? c->pageContext().loadedURL : std::nullopt;
  };
  ports.lastStatus = [controller]() -> std::optional<yorv::YorvStatus> {
    auto c = controller.lock();
    return c ? c->lastStatus : std::nullopt;
  };
  ports.appHome = appHome;
  ports.home = platform::homeDirectory();
  ports.makeClient = std::move(makeClient);
  ports.background = GlobalQueue::userInitiated();
  ports.now = [] { return ShellClock::now(); };
  ports.log = [](const std::string& line) { AppLog::write(line); };
  *slot_ = LibraryFlow::make(std::move(ports));
  // Held weakly, so the connection does not keep a flow alive after a later attach replaces it in
  // the slot.
  std::weak_ptr<LibraryFlow> weak = *slot_;
  QObject::connect(&window.page(), &ShellWebPage::pageLoaded, &window.page(), [weak](const QUrl&, int) {
    if (auto flow = weak.lock()) flow->pageLoaded();
  });
}

}  // namespace shell::qt
