/*
 * Picks the one destination for a posted message from its handler name, the script world and frame
 * it came from, and what the window shows at that moment. The name selects a branch in route, and
 * the branch's own origin checks must pass before the body is looked at or handed on. No state is
 * kept here, so the caller must supply a fresh context with each message. A refusal comes back as
 * To::nowhere with a reason for the caller to log.
 */
#include "window/PageMessageRouter.hpp"

#include "settings/LibraryBridge.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "YorvJSON.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

// The text a JSON string body carries; nothing for any other body.
std::optional<std::string> textBody(const std::string& body) {
  // Broken JSON and valid JSON of another type, such as 5 or {}, both give nothing; the body "" in
  // quotes is a string and passes as empty text.
  const auto json = yorv::parseJson(body);
  if (!json || !json->is_string()) return std::nullopt;
  return json->get<std::string>();
}

// A loaded library address settles it, even while the view still reads about:blank; a view with no
// address yet counts as a shell page.
bool shellPageUp(const PageContext& context) {
  if (context.loadedURL) return false;
  return !context.viewURL || WebNavigationPolicy::scheme(*context.viewURL) == "about";
}

// Three pages share veskOnboard, so one of their flags is enough; the other two names depend on a
// single flag each.
bool ownerUp(const std::string& name, const PageContext& context) {
  if (name == "veskOnboard") return context.setupPageShown || context.onboardingShown || context.finishPageShown;
  if (name == "veskSources") return context.sourcesPageShown;
  if (name == "veskRecover") return context.recoveryPageShown;
  return false;
}

}  // namespace

bool PageMessageRouter::isLibraryPage(const std::optional<std::string>& url, const std::optional<std::string>& base) {
  return LibraryBridge::isLibraryPage(url, base);
}

PageRoute PageMessageRouter::route(const PageMessage& message, const PageContext& context) {
  using To = PageRoute::To;
  const auto& name = message.name;
  if (name == "veskOnboard" || name == "veskRecover" || name == "veskSources") {
    // Library pages show text read from session files: a script there must
    // not attach a database, approve sources or press a recovery button.
    if (message.world != PageWorld::page || !message.mainFrame || !message.shellDocument || !shellPageUp(context) ||
        !ownerUp(name, context))
      return {To::nowhere, {}, "a page message to " + name + " came from a page that does not own it — dropped"};
    // The name is one of three here, so the last choice needs no test. The body goes on as raw
    // JSON, unlike the two branches below, which unwrap their text.
    const To to = name == "veskOnboard" ? To::onboarding : name == "veskRecover" ? To::recovery : To::sources;
    return {to, message.body, std::nullopt};
  }
  // Every message that goes nowhere says why, so a button that does nothing
  // is never a mystery.
  const auto dropped = [](std::string why) { return PageRoute{To::nowhere, {}, std::move(why)}; };
  if (name == "veskLibraryAction") {
    if (message.world != PageWorld::libraryActions || !message.mainFrame)
      return dropped("a library action came from outside the library page's own script — dropped");
    // The right script world is not enough: the view must also be at the library page now. With
    // nothing loaded and the view at about:blank the first reason is given; with a library loaded
    // but the view on another path, the second.
    if (!isLibraryPage(context.viewURL, context.loadedURL))
      return dropped(shellPageUp(context)
                         ? "a library action came while the window shows one of its own pages — dropped"
                         : "a library action came while the window shows no library page — dropped");
    auto text = textBody(message.body);
    if (!text) return dropped("a library action that is not text — dropped");
    return {To::library, std::move(*text), std::nullopt};
  }
  if (name == "veskLinkClick") {
    if (message.world != PageWorld::linkClicks || !message.mainFrame)
      return dropped("a link click came from outside the window's own link script — dropped");
    auto text = textBody(message.body);
    if (!text) return dropped("a link click that is not text — dropped");
    return {To::linkClick, std::move(*text), std::nullopt};
  }
  return dropped("a page message to a handler the window does not know — dropped");
}

}  // namespace shell
