// The recovery page as an HTML document, its buttons and the tick script.
#include "recovery/RecoveryPage.hpp"

#include "html/BrandMark.hpp"
#include "html/ShellHTML.hpp"
#include "html/Splash.hpp"
#include "recovery/RecoveryWords.hpp"
#include "web/WebBridge.hpp"

#include "Text.hpp"
#include "TextFields.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace shell {

namespace {

// The family names carry their own double quotes, which suits a style element; pasted into a
// double-quoted style attribute, they would end it early. Each stack falls back to system fonts
// where the named family is not available.
constexpr const char* sans = "\"Geist\",-apple-system,BlinkMacSystemFont,system-ui,sans-serif";
constexpr const char* display = "\"Space Grotesk\",\"Geist\",-apple-system,BlinkMacSystemFont,system-ui,sans-serif";
constexpr const char* mono = "\"JetBrains Mono\",ui-monospace,\"SF Mono\",Menlo,monospace";

// actionFromRaw and rawValue both read this table, so the two directions cannot drift apart.
// html() also writes 'copy' and 'logs' straight into its quiet buttons, so a name changed here has
// to change there too.
constexpr std::pair<RecoveryPage::Action, const char*> actionNames[] = {
    {RecoveryPage::Action::check, "check"},     {RecoveryPage::Action::logs, "logs"},
    {RecoveryPage::Action::copy, "copy"},       {RecoveryPage::Action::confirm, "confirm"},
    {RecoveryPage::Action::reopen, "reopen"}};

// Text between paired backticks as code; an unpaired backtick stays.
std::string inlineCode(const std::string& escaped) {
  // Starts with one empty span and opens another at each backtick, so n backticks give n + 1 spans
  // and the odd indexes lie between a pair: "run `ls` now" becomes "run ", "ls", " now".
  std::vector<std::string> spans{""};
  for (char c : escaped) {
    if (c == '`') spans.emplace_back();
    else spans.back().push_back(c);
  }
  // An even number of spans means an odd number of backticks. The whole text then goes back
  // unchanged, so with three backticks not even the first pair becomes code.
  if (spans.size() % 2 == 0 || spans.size() <= 2) return escaped;
  std::string out;
  // The tags are added to text that is already escaped. Escaping after this step instead would
  // show the tags as words on the page.
  for (std::size_t i = 0; i < spans.size(); ++i) out += i % 2 ? "<code>" + spans[i] + "</code>" : spans[i];
  return out;
}

// Only the title is escaped, so an id must be a plain fixed word that needs no escaping. The click
// handler calls a global send function, which the page script that html() puts last has to
// provide.
std::string button(RecoveryPage::Action action, const std::string& title, const std::optional<std::string>& id,
                   std::optional<RecoveryPage::Action> primary) {
  // Comparing an empty optional with an action is false, so on a page without a primary action
  // this yields the plain class.
  std::string out = std::string("<button class=\"") + (primary == action ? "btn primary" : "btn") + "\"";
  if (id) out += " id=\"" + *id + "\"";
  out += " onclick=\"send('" + RecoveryPage::rawValue(action) + "')\">" + ShellHTML::escape(title) + "</button>";
  return out;
}

// html() places these rules after the splash layout and the wordmark rules, so at equal
// specificity the ones here win. The .waiting and .stuck selectors depend on the class html() sets
// on the main element. The live dot pulses only when the system does not ask for reduced motion.
std::string pageCSS() {
  const std::string G = sans, D = display, M = mono;
  return "body{height:auto;min-height:100%;font:400 13.5px/1.55 " + G +
         ";color:#d4dce8;-webkit-font-smoothing:antialiased}\n"
         ".rec{width:min(560px,100%);margin:auto 0}\n"
         ".brand{margin:0 0 30px}\n"
         ".brand .wm{margin-top:0}\n"
         ".tone{display:inline-block;margin:0 0 14px;padding:3px 9px;border-radius:4px;font:500 11px/1.4 " + G +
         ";letter-spacing:.04em}\n"
         ".waiting .tone{color:#f5aa34;background:rgba(245,170,52,.12);border:1px solid rgba(245,170,52,.44)}\n"
         ".stuck .tone{color:#f87171;background:rgba(248,113,113,.12);border:1px solid rgba(248,113,113,.44)}\n"
         "h1{font:500 24px/1.25 " + D + ";letter-spacing:-.02em;color:#f5f8fc;margin:0 0 10px}\n"
         ".reason{font-size:14px;line-height:1.58;color:#8a97ab;margin:0 0 20px;white-space:pre-wrap}\n"
         ".live{display:flex;align-items:center;gap:9px;margin:0 0 18px;min-height:17px;font:400 12px/1.5 " + G +
         ";color:#8a97ab}\n"
         ".live i{width:7px;height:7px;border-radius:50%;background:#38d9f5;flex:none}\n"
         ".card{background:#0c0f16;border:1px solid rgba(255,255,255,.09);border-radius:6px;padding:15px 18px;"
         "margin:0 0 18px}\n"
         ".card h2{font:500 11px/1 " + G + ";letter-spacing:.04em;color:#828ea3;margin:0 0 10px}\n"
         ".card ul{padding-left:18px;display:flex;flex-direction:column;gap:6px;color:#d4dce8}\n"
         "code{font:400 11.5px/1.5 " + M +
         ";padding:1px 5px;border-radius:3px;background:#030406;border:1px solid rgba(255,255,255,.09);"
         "color:#d4dce8}\n"
         ".row{display:flex;gap:8px;flex-wrap:wrap;margin:0 0 16px}\n"
         ".btn{height:32px;padding:0 13px;border-radius:4px;cursor:pointer;font:500 13px/1 " + G +
         ";color:#f5f8fc;background:#121722;border:1px solid rgba(255,255,255,.16)}\n"
         ".btn:hover{border-color:rgba(56,217,245,.42)}\n"
         ".btn.primary{background:#38d9f5;border-color:#38d9f5;color:#020408;font-weight:600}\n"
         ".btn.quiet{background:transparent;border-color:rgba(255,255,255,.09);color:#8a97ab}\n"
         ".btn[disabled]{opacity:.45;cursor:default}\n"
         ".note{font-size:12.5px;color:#828ea3;margin:0 0 14px}\n"
         "details{border-top:1px solid rgba(255,255,255,.09);padding-top:12px;font:400 12px/1.55 " + G +
         ";color:#8a97ab}\n"
         "summary{cursor:pointer;color:#828ea3;margin:0 0 10px}\n"
         "summary:hover{color:#d4dce8}\n"
         ".detail{margin:0 0 12px;padding:10px 12px;border-radius:4px;white-space:pre-wrap;font:400 11px/1.55 " + M +
         ";background:#030406;border:1px solid rgba(255,255,255,.09)}\n"
         ".home{margin:0 0 6px}\n"
         ".home code{display:inline-block;margin-top:4px}\n"
         "@media (prefers-reduced-motion: no-preference){.live i{animation:pulse 1.6s ease-in-out infinite}"
         "@keyframes pulse{0%,100%{opacity:1}50%{opacity:.25}}}\n";
}

}  // namespace

// The match is exact and case-sensitive; a word that is not in the table gives nothing rather than
// a default action.
std::optional<RecoveryPage::Action> RecoveryPage::actionFromRaw(const std::string& raw) {
  for (const auto& [action, name] : actionNames)
    if (raw == name) return action;
  return std::nullopt;
}

std::string RecoveryPage::rawValue(Action action) {
  for (const auto& [a, name] : actionNames)
    if (a == action) return name;
  // Reached only for an action without a row in the table. A new enumerator needs its row, or its
  // button would post an empty name.
  return "";
}

// The button follows the wording of the steps: one containing "quit and reopen" in any letter case
// is enough, so rewording such a step can remove the button. No steps counts as yes, because
// html() then writes a quit-and-reopen step of its own.
bool RecoveryPage::offersReopen(const std::vector<std::string>& steps, Tone tone) {
  if (tone != Tone::stuck) return false;
  if (steps.empty()) return true;
  return std::any_of(steps.begin(), steps.end(),
                     [](const std::string& step) { return lowerCased(step).find("quit and reopen") != std::string::npos; });
}

bool RecoveryPage::showsStepsCard(const std::vector<std::string>& steps, Tone tone) {
  // all_of is true for an empty list, which is why the return also tests for emptiness: without
  // that, a waiting page with no steps would lose the card holding the fallback step. A stuck page
  // keeps its card even when its steps are idle ones.
  const bool allIdle = std::all_of(steps.begin(), steps.end(), [](const auto& s) { return idleSteps().contains(s); });
  return !(tone == Tone::waiting && !steps.empty() && allIdle);
}

std::string RecoveryPage::html(const std::string& headline, const std::string& reason,
                               const std::vector<std::string>& steps, Tone tone,
                               const std::optional<std::string>& dataDirectory,
                               const std::optional<std::string>& confirmTitle, bool waitsForHelper,
                               const std::optional<std::string>& detail, bool rechecks,
                               const std::string& product, std::optional<std::int64_t> splashPaintedAtMs) {
  // Every text is shown as it arrives, its values as they are: the page only
  // escapes them.
  if (tone == Tone::waiting && steps == std::vector<std::string>{idleStep} && !confirmTitle && waitsForHelper)
    return Splash::waitPage(headline, reason, product + " keeps checking and opens by itself when it is ready.", detail,
                            dataDirectory, messageName, product, splashPaintedAtMs);

  // A waiting page with the idle step still gets this far when it has a confirm button or does not
  // wait for the helper; its card is then left out.
  const bool reopens = offersReopen(steps, tone);
  std::optional<Action> primary;
  // At most one button is highlighted: confirm before reopen, reopen before check. A stuck page
  // with a confirm title and a reopen step shows both buttons, with only confirm as primary.
  if (confirmTitle) primary = Action::confirm;
  else if (reopens) primary = Action::reopen;
  else if (waitsForHelper) primary = Action::check;

  const std::string confirmButton = confirmTitle ? button(Action::confirm, *confirmTitle, std::nullopt, primary) : "";
  const std::string reopenButton =
      reopens ? button(Action::reopen, "Quit and Reopen " + product, std::string("reopen"), primary) : "";
  const std::string checkButton = waitsForHelper ? button(Action::check, "Check now", std::string("check"), primary) : "";
  // This and the logs button are written by hand because button() has no quiet class. Copying is
  // offered on every page built here, while logs depend on waitsForHelper.
  const std::string copyButton = "<button class=\"btn quiet\" onclick=\"send('copy')\">Copy details</button>";
  const std::string logsButton =
      waitsForHelper ? "<button class=\"btn quiet\" onclick=\"send('logs')\">Open logs</button>" : "";

  std::string items;
  // The same empty list makes offersReopen true on a stuck page, so this step and its button
  // appear together there.
  if (steps.empty())
    items = "<li>" + ShellHTML::escape("Quit and reopen " + product + ".") + " If this comes back, copy the details.</li>";
  for (const auto& step : steps) items += "<li>" + inlineCode(ShellHTML::escape(step)) + "</li>";
  const std::string card = showsStepsCard(steps, tone)
                               ? "<div class=\"card\">\n<h2>What to do</h2>\n<ul>" + items + "</ul>\n</div>"
                               : "";
  const std::string live =
      waitsForHelper ? "<p class=\"live\"><i></i><span id=\"live\">Checking\u2026</span></p>" : "";
  std::string note;
  // A waiting page that waits for the helper gets its note whatever rechecks says; a stuck one
  // promises to open by itself only when rechecks is set.
  if (waitsForHelper && tone == Tone::waiting)
    note = "<p class=\"note\">" + ShellHTML::escape(product) + " keeps checking and opens by itself when it is ready.</p>";
  else if (waitsForHelper && rechecks)
    note = "<p class=\"note\">" + ShellHTML::escape(product) + " opens by itself once this is fixed.</p>";
  std::string detailParagraph;
  if (detail) {
    // Detail made only of whitespace counts as none, so no empty box is drawn.
    const std::string trimmed(platform::trimmed(*detail, platform::UnicodeTrim::whitespaceAndNewlines));
    if (!trimmed.empty()) detailParagraph = "<p class=\"detail\">" + ShellHTML::escape(trimmed) + "</p>";
  }
  const std::string folder =
      dataDirectory ? "<p class=\"home\">Your library folder<br><code>" + ShellHTML::escape(*dataDirectory) + "</code></p>"
                    : "";
  const std::string details = "<details><summary>Details</summary>" + detailParagraph + "<div class=\"row\">" +
                              logsButton + "</div>" + folder + "</details>";
  const bool waiting = tone == Tone::waiting;

  // Parts that do not apply are empty strings by now and leave only blank space. The script comes
  // last in the body so that the elements it looks up already exist when it runs.
  return "<!doctype html><html lang=\"en\" data-theme=\"dark\"><head>\n<meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\">\n<style>\n" +
         Splash::layoutCSS() + BrandMark::wordmarkCSS() + pageCSS() + "</style></head><body>\n<main class=\"rec " +
         (waiting ? "waiting" : "stuck") + "\">\n  " + "<p class=\"brand\">" +
         BrandMark::svg("bm", 34, BrandMark::Palette::gradient, false) +
         "<span class=\"brand-name\"><span class=\"wm\">Ombrel</span> <span class=\"wm-sub\">Viraro</span></span></p>" +
         "\n  <p class=\"tone\">" + (waiting ? "Waiting" : "Needs you") + "</p>\n  <h1>" + ShellHTML::escape(headline) +
         "</h1>\n  <p class=\"reason\">" + ShellHTML::escape(reason) + "</p>\n  " + live + "\n  " + card +
         "\n  <div class=\"row\">\n    " + confirmButton + "\n    " + reopenButton + "\n    " + checkButton + "\n    " +
         copyButton + "\n  </div>\n  " + note + "\n  " + details + "\n</main>\n<script>\n" +
         Splash::pageScript(messageName, product) + "</script>\n</body></html>";
}

std::string RecoveryPage::tick(const std::string& text, bool busy) {
  const auto json = WebBridge::json(nlohmann::json{{"text", text}, {"busy", busy}});
  // Either conversion can fail, and both failures give an empty script, so the caller has to be
  // ready for one with nothing to run.
  if (!json) return "";
  const auto literal = WebBridge::literal(*json);
  if (!literal) return "";
  // The guard makes the call do nothing on a page that has not defined the function, where calling
  // it directly would throw.
  return "window.__veskRecoverTick && window.__veskRecoverTick(" + *literal + ");";
}

}  // namespace shell
