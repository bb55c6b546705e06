// The frame every first-run page shares: the dark palette, the brand line,
// and the few script helpers through which the pages write text (never
// markup) and post to their handler. A page loads nothing beyond itself.
#pragma once
#include <string>
#include <string_view>

namespace shell {

struct FirstRunPage {
  struct Palette {
    bool deepBackground = false;  // --bg-0
    bool warn = false;            // --warn
    bool focusRing = false;       // --accent-ghost
  };
  // The whole document: `css` after the shared rules, `body` inside the
  // frame after the brand line, `script` after the helpers.
  static std::string document(const std::string& title, Palette palette, const std::string& css,
                              const std::string& body, const std::string& script);
  // A fixed text as element content, escaped.
  static std::string text(std::string_view words);
  // The same as a script string literal.
  static std::string literal(std::string_view words);
  // The sentence a page shows when its handler cannot be reached.
  static constexpr const char* cannotRun = "Ombrel Viraro could not run that button.";
  static constexpr const char* quitAndReopen = "Quit and reopen Ombrel Viraro.";
};

}  // namespace shell
