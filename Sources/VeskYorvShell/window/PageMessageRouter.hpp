// Where a message a page posted goes. The three page-world handlers take
// messages only from the main frame of the committed document of one of the
// shell's own pages while the page that owns the handler is up; the link-click and library-action
// handlers only from the shell's own scripts in their private worlds.
#pragma once
#include <optional>
#include <string>

namespace shell {

// Which of the shell's scripts posted a message: the loaded page's own
// scripts, the link-click script, or the library page's click script.
enum class PageWorld { page, linkClicks, libraryActions };

// One post to a handler, as the web layer hands it over.
struct PageMessage {
  std::string name;
  PageWorld world = PageWorld::page;
  bool mainFrame = true;
  std::string body;  // JSON text
  // The post came from the document of the shell's own page that the
  // window committed last, not from a page it replaced (whose unload
  // handlers still run after the window has moved on).
  bool shellDocument = false;
};

// What the window shows when a message arrives.
struct PageContext {
  std::optional<std::string> viewURL;    // the web view's address; "about:blank" for the shell's pages
  std::optional<std::string> loadedURL;  // the library page address last opened
  bool setupPageShown = false;
  bool onboardingShown = false;
  bool finishPageShown = false;
  bool sourcesPageShown = false;
  bool recoveryPageShown = false;  // lastRecoveryPage is set
};

struct PageRoute {
  enum class To { onboarding, recovery, sources, library, linkClick, nowhere };
  To to = To::nowhere;
  // For the page-world handlers the JSON body; for the library action and
  // the link click the text it carried.
  std::string payload;
  // Why the message was dropped, to log; none when it is routed.
  std::optional<std::string> logLine;
};

struct PageMessageRouter {
  static PageRoute route(const PageMessage& message, const PageContext& context);
  // Whether an address is the library page of the loaded site: same scheme,
  // host and port as the base, path "/library".
  static bool isLibraryPage(const std::optional<std::string>& url, const std::optional<std::string>& base);
};

}  // namespace shell
