#include "web/LinkClickScript.hpp"

namespace shell {

const std::string& LinkClickScript::source() {
  // An SVG anchor's href is an animated value, not a text: its attribute is
  // resolved against the document instead.
  static const std::string text = R"JS((function () {
  function report(event) {
    if (!event.isTrusted || !event.target || typeof event.target.closest !== 'function') return;
    var anchor = event.target.closest('a[href]');
    if (!anchor) return;
    var href = anchor.href;
    if (typeof href !== 'string') {
      var raw = anchor.getAttribute('href') || anchor.getAttribute('xlink:href') || '';
      try { href = new URL(raw, document.baseURI).href; } catch (e) { href = ''; }
    }
    try { window.webkit.messageHandlers.veskLinkClick.postMessage(href); } catch (e) {}
  }
  window.addEventListener('click', report, true);
  window.addEventListener('auxclick', report, true);
})();
)JS";
  return text;
}

}  // namespace shell
