/*
 * Builds the complete HTML document around an onboarding page. A page passes its own styles,
 * markup and script to document(), which adds the shared colours, base styles, brand line and
 * script helpers. text() and literal() prepare words for markup and for script, and the page must
 * apply them itself before it calls document().
 */
#include "onboarding/FirstRunPage.hpp"

#include "html/BrandMark.hpp"
#include "html/ShellHTML.hpp"

namespace shell {

std::string FirstRunPage::text(std::string_view words) { return ShellHTML::escape(words); }

// Callers place the result directly where a script expression stands, as in KEYRING= on the finish
// page, so they add no quotes of their own.
std::string FirstRunPage::literal(std::string_view words) { return ShellHTML::jsString(words); }

// Only title is escaped here; css, body and script go in as they are.
std::string FirstRunPage::document(const std::string& title, Palette palette, const std::string& css,
                                   const std::string& body, const std::string& script) {
  std::string vars = ":root{";
  if (palette.deepBackground) vars += "--bg-0:#030406;";
  vars +=
      "--bg-1:#07090d;--bg-2:#0c0f16;--bg-3:#121722;--text-0:#f5f8fc;--text-1:#d4dce8;--text-2:#8a97ab;"
      "--text-3:#828ea3;--accent:#38d9f5;";
  if (palette.focusRing) vars += "--accent-ghost:rgba(56,217,245,.18);";
  vars += "--line:rgba(255,255,255,.09);--good:#34d399;";
  // A page whose styles use var(--warn) must set this flag, or those colour declarations have no
  // value to resolve. The finish page does so for its attention and unknown rows.
  if (palette.warn) vars += "--warn:#f5aa34;";
  vars +=
      "--bad:#f87171;--sans:\"Geist\",-apple-system,BlinkMacSystemFont,system-ui,sans-serif;"
      "--mono:\"JetBrains Mono\",ui-monospace,\"SF Mono\",Menlo,monospace;"
      "--display:\"Space Grotesk\",\"Geist\",-apple-system,BlinkMacSystemFont,system-ui,sans-serif;"
      "color-scheme:dark}\n";
  const std::string shared =
      "*,*::before,*::after{box-sizing:border-box;margin:0;padding:0}\n"
      "body{background:var(--bg-1);color:var(--text-1);font:13.5px/1.55 var(--sans);padding:40px 24px;"
      "display:flex;justify-content:center;align-items:flex-start}\n"
      ".frame{width:100%}\n"
      "h1{font:600 30px/1.2 var(--display);color:var(--text-0);margin:18px 0 10px}\n"
      "h2{font:600 15px/1.3 var(--display);color:var(--text-0)}\n"
      ".brand{display:flex;align-items:center;gap:10px}\n"
      ".sr{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}\n"
      "button{font:inherit;color:var(--text-0);background:var(--bg-3);border:1px solid var(--line);border-radius:6px;"
      "padding:6px 14px;cursor:pointer}\n"
      "button.primary{background:var(--accent);color:#03141a;border-color:var(--accent);font-weight:600}\n"
      "button:disabled{opacity:.5;cursor:default}\n"
      ".panel{background:var(--bg-2);border:1px solid var(--line);border-radius:6px;padding:16px 18px;margin:16px 0}\n"
      ".result b{display:block;color:var(--text-0)}\n"
      ".result.ok b{color:var(--good)}.result.bad b{color:var(--bad)}\n";
  // el() sets textContent, so strings from a reply show as text and are not parsed as markup.
  // parse() gives null for bad JSON and for bare values such as 5, so a caller needs just one
  // test.
  const std::string helpers =
      "function $(id){return document.getElementById(id);}\n"
      "function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;"
      "if(text!==undefined)e.textContent=String(text);return e;}\n"
      "function clear(node){while(node.firstChild)node.removeChild(node.firstChild);}\n"
      // Throws when the page is shown without the shell's handlers.
      "function postTo(name,msg){window.webkit.messageHandlers[name].postMessage(msg);}\n"
      "function parse(text){try{var r=JSON.parse(text);return r&&typeof r==='object'?r:null;}catch(e){return null;}}\n";
  // The order matters. The page's css follows the shared rules, so at equal specificity it wins:
  // the finish page's 13px h2 replaces the shared 15px. The script comes after the body, so its
  // elements exist when listeners are attached, and after the helpers it calls. "use strict" must
  // stay the first statement to cover the whole script.
  return "<!doctype html><html lang=\"en\" data-theme=\"dark\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
         text(title) + "</title>\n<style>\n" + vars + shared + BrandMark::wordmarkCSS() + css +
         "</style></head><body>\n<main class=\"frame\">\n<p class=\"brand\">" +
         BrandMark::svg("bm", 30, BrandMark::Palette::gradient, false) +
         "<span class=\"brand-name\"><span class=\"wm\">Ombrel</span> <span class=\"wm-sub\">Viraro</span></span></p>\n" +
         body + "\n</main>\n<script>\n\"use strict\";\n" + helpers + script + "</script>\n</body></html>";
}

}  // namespace shell
