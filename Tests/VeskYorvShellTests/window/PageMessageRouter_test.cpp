/*
 * Runs PageMessageRouter over tables of messages and window states. Where a message goes depends
 * on the handler it names, on the script world, frame and document it came from, and on the page
 * the window shows. The rows spoil these one after another to pin down each check; a refused
 * message must go nowhere and leave a log line. The last test covers the address comparison that
 * decides what counts as the library page.
 */
#include "window/PageMessageRouter.hpp"

#include <gtest/gtest.h>

using namespace shell;
using To = PageRoute::To;

namespace {

// The loaded site. Its path is /today, so a view at this exact address is on the site but not on
// its library page.
const std::string site = "http://localhost:8123/today";

// No site is loaded here. A test sets one flag to say which of the shell's own pages is up.
PageContext shellPage() {
  PageContext c;
  c.viewURL = "about:blank";
  return c;
}

// The view's address is given apart from the loaded site, so a row can pair the right path with
// the wrong port.
PageContext libraryPage(const std::string& at) {
  PageContext c;
  c.viewURL = at;
  c.loadedURL = site;
  return c;
}

}  // namespace

// Each handler belongs to one page, except onboarding, which both the setup and the finish page
// may use. The other pairings in the table must be dropped.
TEST(PageMessageRouterTest, PageWorldHandlersAnswerOnlyTheShellPageThatOwnsThem) {
  auto setup = shellPage();
  setup.setupPageShown = true;
  auto sources = shellPage();
  sources.sourcesPageShown = true;
  auto recovery = shellPage();
  recovery.recoveryPageShown = true;
  auto finish = shellPage();
  finish.finishPageShown = true;
  // The same window state as recovery: the subframe is marked in the message, by the false in its
  // third field, not in the context.
  auto recoveryInFrame = recovery;

  struct Row {
    const char* why;
    PageMessage message;
    PageContext context;
    To to;
  };
  const std::string body = R"({"id":1,"action":"status"})";
  // The last field of a message tells whether it came from the document now shown. It is false
  // only in the two replaced-document rows, whose world, frame and window state would otherwise
  // let them through.
  const Row rows[] = {
      {"setup page, onboarding", {"veskOnboard", PageWorld::page, true, body, true}, setup, To::onboarding},
      {"finish page, onboarding", {"veskOnboard", PageWorld::page, true, body, true}, finish, To::onboarding},
      {"sources page, sources", {"veskSources", PageWorld::page, true, body, true}, sources, To::sources},
      {"recovery page, recover", {"veskRecover", PageWorld::page, true, R"({"action":"reopen"})", true}, recovery,
       To::recovery},
      // The mend: the library page's own scripts cannot reach them.
      {"library page, recover", {"veskRecover", PageWorld::page, true, R"({"action":"reopen"})", true},
       libraryPage(site), To::nowhere},
      {"library page, onboarding", {"veskOnboard", PageWorld::page, true, body, true}, libraryPage(site), To::nowhere},
      {"library page, sources", {"veskSources", PageWorld::page, true, body, true}, libraryPage(site), To::nowhere},
      {"sources page, recover", {"veskRecover", PageWorld::page, true, body, true}, sources, To::nowhere},
      {"recovery page, onboarding", {"veskOnboard", PageWorld::page, true, body, true}, recovery, To::nowhere},
      {"setup page, sources", {"veskSources", PageWorld::page, true, body, true}, setup, To::nowhere},
      {"a subframe of the recovery page", {"veskRecover", PageWorld::page, false, body, true}, recoveryInFrame, To::nowhere},
      {"a private world posting to a page handler", {"veskRecover", PageWorld::linkClicks, true, body, true}, recovery,
       To::nowhere},
      // The page the recovery page replaced, from its unload handlers: the
      // window already shows the recovery page, but the post is not from
      // that page's document.
      {"the replaced page's document, recover", {"veskRecover", PageWorld::page, true, R"({"action":"copy"})", false},
       recovery, To::nowhere},
      {"the replaced page's document, onboarding", {"veskOnboard", PageWorld::page, true, body, false}, setup,
       To::nowhere},
  };
  for (const auto& row : rows) {
    const auto route = PageMessageRouter::route(row.message, row.context);
    EXPECT_EQ(route.to, row.to) << row.why;
    // Refusals here share one sentence with the handler's name filled in, whatever the cause. A
    // routed message must hand on its body unchanged, still as JSON text.
    if (row.to == To::nowhere)
      EXPECT_EQ(route.logLine, "a page message to " + row.message.name + " came from a page that does not own it — dropped")
          << row.why;
    else
      EXPECT_EQ(route.payload, row.message.body) << row.why;
  }
}

// Here the payload is the decoded text, not the raw body: "export" with its JSON quotes comes out
// as export. A refusal has an empty payload and a log line that names its cause.
TEST(PageMessageRouterTest, LinkClicksAndLibraryActionsComeOnlyFromTheShellsScriptsWithATextBody) {
  const auto library = libraryPage("http://localhost:8123/library");
  struct Row {
    const char* why;
    PageMessage message;
    PageContext context;
    To to;
    std::string payload;
    std::optional<std::string> logLine;  // why it was dropped
  };
  const std::string outsideLibraryScript = "a library action came from outside the library page's own script — dropped";
  const std::string outsideLinkScript = "a link click came from outside the window's own link script — dropped";
  const std::string noLibraryPage = "a library action came while the window shows no library page — dropped";
  // The object with href and the number 7 are valid JSON but not strings, so they fail on type
  // although their origin is right. Port 9999 has the library path but is not the loaded site on
  // 8123.
  const Row rows[] = {
      {"link click", {"veskLinkClick", PageWorld::linkClicks, true, R"("https://example.com/")"}, libraryPage(site),
       To::linkClick, "https://example.com/", std::nullopt},
      {"link click forged by the page", {"veskLinkClick", PageWorld::page, true, R"("https://example.com/")"},
       libraryPage(site), To::nowhere, "", outsideLinkScript},
      {"link click from a subframe", {"veskLinkClick", PageWorld::linkClicks, false, R"("https://example.com/")"},
       libraryPage(site), To::nowhere, "", outsideLinkScript},
      {"link click that is no text", {"veskLinkClick", PageWorld::linkClicks, true, R"({"href":"x"})"},
       libraryPage(site), To::nowhere, "", "a link click that is not text — dropped"},
      {"library action", {"veskLibraryAction", PageWorld::libraryActions, true, R"("export")"}, library, To::library,
       "export", std::nullopt},
      {"library action off the library page", {"veskLibraryAction", PageWorld::libraryActions, true, R"("export")"},
       libraryPage(site), To::nowhere, "", noLibraryPage},
      {"library action on another port's library",
       {"veskLibraryAction", PageWorld::libraryActions, true, R"("export")"},
       libraryPage("http://localhost:9999/library"), To::nowhere, "", noLibraryPage},
      {"library action while a shell page is up", {"veskLibraryAction", PageWorld::libraryActions, true, R"("backup")"},
       shellPage(), To::nowhere, "", "a library action came while the window shows one of its own pages — dropped"},
      {"library action forged by the page", {"veskLibraryAction", PageWorld::page, true, R"("export")"}, library,
       To::nowhere, "", outsideLibraryScript},
      {"library action in the link world", {"veskLibraryAction", PageWorld::linkClicks, true, R"("export")"}, library,
       To::nowhere, "", outsideLibraryScript},
      {"library action that is a number", {"veskLibraryAction", PageWorld::libraryActions, true, "7"}, library,
       To::nowhere, "", "a library action that is not text — dropped"},
      {"unknown handler", {"veskSomething", PageWorld::page, true, "{}"}, shellPage(), To::nowhere, "",
       "a page message to a handler the window does not know — dropped"},
  };
  for (const auto& row : rows) {
    const auto route = PageMessageRouter::route(row.message, row.context);
    EXPECT_EQ(route.to, row.to) << row.why;
    EXPECT_EQ(route.payload, row.payload) << row.why;
    // Comparing the optional itself also catches a routed message that logs something, since
    // nullopt is expected there.
    EXPECT_EQ(route.logLine, row.logLine) << row.why << ": a message dropped says why, one routed says nothing";
  }
}

// Both addresses must be present, and host, port and path must agree. The query is ignored, so
// ?tab=backup still counts.
TEST(PageMessageRouterTest, TheLibraryPageIsTheLoadedSitesLibraryPath) {
  EXPECT_TRUE(PageMessageRouter::isLibraryPage("http://localhost:8123/library", site));
  EXPECT_TRUE(PageMessageRouter::isLibraryPage("http://localhost:8123/library?tab=backup", site));
  // A longer path is another page, so matching on the prefix /library would be too loose.
  EXPECT_FALSE(PageMessageRouter::isLibraryPage("http://localhost:8123/library/x", site));
  EXPECT_FALSE(PageMessageRouter::isLibraryPage("http://127.0.0.1:8123/library", site));
  EXPECT_FALSE(PageMessageRouter::isLibraryPage("http://localhost:8123/library", std::nullopt));
  EXPECT_FALSE(PageMessageRouter::isLibraryPage(std::nullopt, site));
}
