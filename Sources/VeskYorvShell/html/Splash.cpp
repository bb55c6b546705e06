/*
 * Assembles the splash and the wait page as complete HTML strings. Both take layoutCSS() and
 * block(), which keeps the mark, word mark and beam in the same place; page() adds the one-time
 * entrance, and waitPage() adds the panel below, its script and an endless beam.
 * SplashRecord::take() notes when the splash was painted, and that time, given to waitPage(), lets
 * the second beam carry on where the first would be. Callers of block() escape the text
 * themselves, as page() and waitPage() do.
 */
#include "html/Splash.hpp"

#include "clock/ShellClock.hpp"
#include "html/BrandMark.hpp"
#include "html/ShellHTML.hpp"

#include "Text.hpp"
#include "TextFields.hpp"

#include <cmath>

namespace shell {

namespace {

constexpr const char* displayFonts = "\"Space Grotesk\",\"Geist\",-apple-system,BlinkMacSystemFont,system-ui,sans-serif";
constexpr const char* sansFonts = "\"Geist\",-apple-system,BlinkMacSystemFont,system-ui,sans-serif";
constexpr const char* monoFonts = "\"JetBrains Mono\",ui-monospace,\"SF Mono\",Menlo,monospace";

std::string ms(int value) { return std::to_string(value) + "ms"; }

// The beam is 42% of the track wide, so it starts and ends wholly outside the track, whose
// overflow is hidden. Both pages use the same keyframes, which their matching phase depends on.
std::string sweepKeyframes() { return "@keyframes sweep{from{left:-45%}to{left:105%}}\n"; }

std::string motionCSS() {
  const std::string ease = "var(--ease)";
  // The hidden starting states stand inside the media query together with the animations that end
  // them. Outside it, a reader who prefers reduced motion would be left with an invisible word
  // mark and status line. The seam is about 108 units long, shorter than its 120 unit dash, so
  // offsets of 120 and -120 both hide it and it shows only while passing between them. On the
  // track, fade is listed after settle and so overrides it once it begins, at 6 * 1550 + 660 =
  // 9960 ms.
  return "@media (prefers-reduced-motion: no-preference){\n"
         ".lock-left{animation:lockL 780ms " + ease + " both}\n"
         ".lock-right{animation:lockR 780ms " + ease + " 80ms both}\n"
         ".lock-seam{stroke-dasharray:120;stroke-dashoffset:120;animation:seamFlash 680ms " + ease + " 520ms forwards}\n"
         ".lock-word{opacity:0;transform:translateY(7px);animation:settle 540ms " + ease + " 480ms forwards}\n"
         ".lock-line{opacity:0;animation:settle 420ms " + ease + " " + ms(Splash::beamStartMs) + " forwards}\n"
         ".track{visibility:visible;opacity:0;animation:settle 420ms " + ease + " " + ms(Splash::beamStartMs) +
         " forwards,fade 400ms ease " + ms(Splash::beamStopsAt) + " forwards}\n"
         ".beam{animation:sweep " + ms(Splash::sweepMs) + " cubic-bezier(.4,0,.2,1) " + ms(Splash::beamStartMs) + " " +
         std::to_string(Splash::beamSweeps) + " both}\n"
         "@keyframes lockL{from{opacity:0;transform:translate(-24px,14px) scale(.96)}to{opacity:1;transform:none}}\n"
         "@keyframes lockR{from{opacity:0;transform:translate(24px,-12px) scale(.96)}to{opacity:1;transform:none}}\n"
         "@keyframes seamFlash{0%{stroke-dashoffset:120;opacity:0}35%{opacity:.95}"
         "100%{stroke-dashoffset:-120;opacity:0}}\n"
         "@keyframes settle{to{opacity:1;transform:none}}\n"
         "@keyframes fade{to{opacity:0}}\n" +
         sweepKeyframes() + "}\n";
}

std::string waitCSS() {
  const std::string mono = monoFonts;
  // The panel is positioned absolutely below the splash, so it takes no part in the centring and
  // the mark stays where the splash had it. Without --beam-delay on the root element the beam
  // starts at once.
  return std::string(".after{position:absolute;top:100%;left:50%;transform:translateX(-50%);"
                     "width:min(480px,calc(100vw - 48px));padding-top:16px;text-align:center;font:12px/1.6 ") +
         sansFonts +
         ";color:#828ea3}\n"
         ".after .reason{color:#8a97ab;white-space:pre-wrap}\n"
         ".after .live{margin-top:6px}\n"
         ".after .row{display:flex;gap:8px;justify-content:center;margin-top:14px}\n"
         ".after button{font:500 12px/1 " + sansFonts +
         ";color:#d4dce8;background:#121722;border:1px solid rgba(255,255,255,.09);border-radius:4px;"
         "padding:8px 13px}\n"
         ".after button:hover{border-color:#828ea3}\n"
         ".after button[disabled]{opacity:.45}\n"
         ".after .note{margin-top:14px}\n"
         ".after details{margin-top:10px}\n"
         ".after .detail{white-space:pre-wrap;margin-top:8px;font:11px/1.5 " + mono + ";text-align:left}\n"
         ".after .home{margin-top:8px}\n"
         ".after code{font:11px/1.5 " + mono + "}\n"
         "@media (prefers-reduced-motion: no-preference){\n"
         ".track{visibility:visible}\n"
         ".beam{animation:sweep " + ms(Splash::sweepMs) + " cubic-bezier(.4,0,.2,1) var(--beam-delay,0ms) infinite}\n"
         ".after{animation:rise 320ms var(--ease) both}\n"
         "@keyframes rise{from{opacity:0}to{opacity:1}}\n" +
         sweepKeyframes() + "}\n";
}

std::string documentHead(const std::string& beforeStyle, const std::string& css) {
  // Both arguments go in unescaped. What is passed as beforeStyle comes ahead of the style sheet
  // and the body, so a script there has set its property before the beam exists.
  return "<!doctype html><html lang=\"en\" data-theme=\"dark\"><head>\n<meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n" +
         beforeStyle + "<style>\n" + css + "</style></head><body>\n";
}

}  // namespace

bool SplashRecord::take() {
  if (paintedAtMs_) return false;
  // Rounded down to whole milliseconds, the unit Date.now() uses in the page that later subtracts
  // this value.
  paintedAtMs_ = static_cast<std::int64_t>(std::floor(ShellClock::now() * 1000));
  return true;
}

const std::string& Splash::layoutCSS() {
  // Built on the first call and kept, so the returned reference stays valid. The track is hidden
  // and the seam transparent here; only the motion rules show them, so a still page has neither.
  static const std::string css =
      std::string(":root{color-scheme:dark;--ease:cubic-bezier(.16,1,.3,1)}\n"
                  "*{margin:0;padding:0;box-sizing:border-box}\n"
                  "html,body{height:100%}\n"
                  "body{background:#07090d;color:#8a97ab;font:13px/1.55 ") +
      monoFonts +
      ";display:flex;align-items:center;justify-content:center;padding:40px 24px}\n"
      ".splash{display:flex;flex-direction:column;align-items:center;position:relative}\n"
      ".splash .brand-mark{display:block}\n"
      ".lock-seam{opacity:0}\n"
      ".wm{display:inline-flex;align-items:baseline;gap:10px;margin-top:22px;line-height:1}\n"
      ".wm-main{font-weight:600;font-size:28px;font-family:" + displayFonts +
      ";letter-spacing:.03em;color:#f5f8fc}\n"
      ".wm-sub{font-weight:400;font-size:13.5px;font-family:" + monoFonts +
      ";letter-spacing:.18em;color:#8a97ab;text-transform:uppercase}\n"
      ".track{visibility:hidden;width:224px;height:2px;margin-top:20px;border-radius:1px;"
      "background:rgba(255,255,255,.06);overflow:hidden;position:relative}\n"
      ".beam{position:absolute;top:0;bottom:0;width:42%;left:-45%;"
      "background:linear-gradient(90deg,transparent,#38d9f5,#b8f3ff,transparent)}\n"
      ".line{margin-top:11px;font:11px/1.55 " + monoFonts + ";color:#8a97ab}\n";
  return css;
}

std::string Splash::block(const std::string& line, const std::string& lineTag, const std::string& after) {
  std::string out = "<div class=\"splash\">";
  // The mark and the text carry their lock classes on each page, but only motionCSS() animates
  // them. On the wait page they therefore stand in their final state from the start.
  out += "\n  " + BrandMark::svg("splash", 136, BrandMark::Palette::gradient, true);
  out += "\n  <p class=\"wm lock-word\"><span class=\"wm-main\">Ombrel</span> <span class=\"wm-sub\">Viraro</span></p>";
  out += "\n  <div class=\"track\" aria-hidden=\"true\"><div class=\"beam\"></div></div>";
  out += "\n  <" + lineTag + " class=\"line lock-line\">" + line + "</" + lineTag + ">";
  if (!after.empty()) out += "\n  " + after;
  out += "\n</div>";
  return out;
}

std::string Splash::page(bool motion) {
  // Without motion the page has just the layout rules, so the mark and the status line show at
  // once and no beam runs.
  return documentHead("", layoutCSS() + (motion ? motionCSS() : "")) +
         block(ShellHTML::escape("Starting\u2026"), "p", "") + "\n</body></html>";
}

std::string Splash::pageScript(const std::string& messageName, const std::string& product) {
  // messageName is pasted in as a JavaScript property name and must be a valid identifier; the
  // product name goes through jsString(). The live line is set with textContent, so markup in a
  // message shows as plain text. A tick whose JSON does not parse is dropped, leaving the line and
  // the button as they were.
  return "  function send(action) {\n    try { window.webkit.messageHandlers." + messageName +
         ".postMessage({ action: action }); }\n    catch (e) {\n      var el = document.getElementById('live');\n"
         "      if (el) el.textContent = " +
         ShellHTML::jsString(product + " could not run that button. Quit and reopen " + product + ".") +
         ";\n    }\n  }\n"
         "  // The shell calls this every poll. Text only \u2014 the page never decides\n"
         "  // anything, it draws what the shell measured.\n"
         "  window.__veskRecoverTick = function (json) {\n"
         "    var d; try { d = JSON.parse(json); } catch (e) { return; }\n"
         "    var el = document.getElementById('live');\n"
         "    if (el && d.text) el.textContent = d.text;\n"
         "    var b = document.getElementById('check');\n"
         "    if (b) b.disabled = !!d.busy;\n"
         "  };\n";
}

std::string Splash::waitPage(const std::string& headline, const std::string& reason, const std::string& note,
                             const std::optional<std::string>& detail, const std::optional<std::string>& dataDirectory,
                             const std::string& messageName, const std::string& product,
                             std::optional<std::int64_t> paintedAtMs) {
  std::string detailPart;
  if (detail) {
    // A detail of nothing but white space counts as none, so no empty box appears under Details.
    const std::string trimmed(platform::trimmed(*detail, platform::UnicodeTrim::whitespaceAndNewlines));
    if (!trimmed.empty()) detailPart = "<p class=\"detail\">" + ShellHTML::escape(trimmed) + "</p>";
  }
  std::string folderPart;
  if (dataDirectory)
    folderPart = "<p class=\"home\">Your library folder<br><code>" + ShellHTML::escape(*dataDirectory) + "</code></p>";
  // The delay is worked out in the page when it loads. If the splash was painted 5000 ms ago, it
  // is 660 - 5000 = -4340 ms, and a negative delay starts an animation partway: two sweeps of 1550
  // ms are over and the third is 1240 ms in. Painted only 200 ms ago, the beam still waits 460 ms.
  std::string beamDelay;
  if (paintedAtMs)
    beamDelay = "<script>document.documentElement.style.setProperty('--beam-delay', (" +
                std::to_string(beamStartMs) + " - (Date.now() - " + std::to_string(*paintedAtMs) + ")) + 'ms');</script>\n";
  // pageScript() finds the elements by the ids "live" and "check", so these must match it. The
  // reason, the note and the folder path are escaped here, as block() inserts this part as it is.
  const std::string after =
      "<div class=\"after\">"
      "\n    <p class=\"reason\">" + ShellHTML::escape(reason) + "</p>"
      "\n    <p class=\"live\" id=\"live\">Checking\u2026</p>"
      "\n    <div class=\"row\"><button id=\"check\" onclick=\"send('check')\">Check now</button>"
      "<button onclick=\"send('copy')\">Copy details</button></div>"
      "\n    <p class=\"note\">" + ShellHTML::escape(note) + "</p>"
      "\n    <details><summary>Details</summary>" + detailPart +
      "<div class=\"row\"><button onclick=\"send('logs')\">Open logs</button></div>" + folderPart + "</details>"
      "\n  </div>";
  return documentHead(beamDelay, layoutCSS() + waitCSS()) + block(ShellHTML::escape(headline), "h1", after) +
         "\n<script>\n" + pageScript(messageName, product) + "</script>\n</body></html>";
}

}  // namespace shell
