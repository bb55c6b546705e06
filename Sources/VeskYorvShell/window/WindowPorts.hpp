// What the window controller needs of the screen, as interfaces its Qt
// layer implements and its tests fake: the web view here, and the desktop's
// default handlers, dialogs and the clipboard it shares with the panes.
// Every member runs on the main queue.
#pragma once
#include "desktop/DesktopPorts.hpp"

#include <functional>
#include <optional>
#include <string>

namespace shell {

class WebViewPort {
 public:
  virtual ~WebViewPort() = default;
  // The address shown: "about:blank" while one of the shell's pages is up.
  virtual std::optional<std::string> currentURL() const = 0;
  virtual bool isLoading() const = 0;
  // Shows one of the shell's own pages: HTML with no base address.
  virtual void showShellPage(const std::string& html) = 0;
  // Loads a library page with the session token: rotates the session cookie,
  // then loads the address carrying the token header. `log` takes the
  // rotation's sentence; `then` learns whether the load started.
  virtual void open(const std::string& url, const std::string& token, std::function<void(std::string)> log,
                    std::function<void(bool)> then) = 0;
  // Loads an address with neither token header nor cookie rotation.
  virtual void loadPlain(const std::string& url) = 0;
  // Runs a script in the page; `done` gets true only when the script's value
  // is the Boolean true.
  virtual void evaluate(const std::string& script, std::function<void(bool)> done) = 0;
  virtual void setZoom(double zoom) = 0;
  // The address the history's back or forward step would load; none when
  // there is no such step.
  virtual std::optional<std::string> backURL() const = 0;
  virtual std::optional<std::string> forwardURL() const = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  // Reloads from the origin, bypassing the cache.
  virtual void reload() = 0;
  // One case-insensitive, wrapping search; `done` learns whether it matched.
  virtual void find(const std::string& text, bool forward, std::function<void(bool)> done) = 0;
};

}  // namespace shell
