// The recovery page's document: its buttons, steps card, details block and
// page script as text, the wait-page shortcut, and the tick script.
#include "recovery/RecoveryPage.hpp"

#include "html/Splash.hpp"
#include "product/ProductName.hpp"

#include <gtest/gtest.h>

using namespace shell;
using Tone = RecoveryPage::Tone;

namespace {

const std::string product = ProductName::visible();
// Built from product, so it has to stay below it: objects at namespace scope in one file are
// initialized in the order they are declared.
const std::string reopenStep = "Quit and reopen " + product + ".";

// Matches the exact characters, spaces and line breaks included, so the expected fragments below
// also pin the layout of the markup.
bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// Fills in the arguments most tests leave alone. The order differs from RecoveryPage::html: here
// detail comes before folder, there folder comes right after tone and detail after waits. Both are
// optional strings, so a swapped pair would still compile and only show up as text in the wrong
// place.
std::string page(std::vector<std::string> steps, Tone tone, std::optional<std::string> confirm, bool waits,
                 std::optional<std::string> detail = std::nullopt, bool rechecks = false,
                 std::optional<std::string> folder = std::nullopt, std::string headline = "Search stopped.") {
  return RecoveryPage::html(headline, "Reopening it starts it fresh.", steps, tone, folder, confirm, waits, detail,
                            rechecks, product);
}

// The raw texts are what the page's buttons pass to send('...'), so the text and the action have
// to convert both ways without loss. The match is exact: "Check" with a capital and the empty text
// give no action instead of a nearest guess.
TEST(RecoveryPageHTML, ActionsHaveLowerCaseRawTexts) {
  for (auto action : {RecoveryPage::Action::check, RecoveryPage::Action::logs, RecoveryPage::Action::copy,
                      RecoveryPage::Action::confirm, RecoveryPage::Action::reopen})
    EXPECT_EQ(RecoveryPage::actionFromRaw(RecoveryPage::rawValue(action)), action);
  EXPECT_EQ(RecoveryPage::rawValue(RecoveryPage::Action::reopen), "reopen");
  EXPECT_EQ(RecoveryPage::actionFromRaw("Check"), std::nullopt);
  EXPECT_EQ(RecoveryPage::actionFromRaw(""), std::nullopt);
}

// Reopen is offered on a stuck page that has no steps, or whose steps mention quitting and
// reopening in upper or lower case; a waiting page does not offer it even with that step. The
// steps card is left out when a waiting page has nothing but the idle, stopping or closing steps.
// One real step beside them brings it back, and an empty list still shows the card.
TEST(RecoveryPageHTML, ReopenAndStepsCardRules) {
  EXPECT_TRUE(RecoveryPage::offersReopen({}, Tone::stuck));
  EXPECT_TRUE(RecoveryPage::offersReopen({"Then QUIT AND REOPEN it."}, Tone::stuck));
  EXPECT_FALSE(RecoveryPage::offersReopen({"Check the disk."}, Tone::stuck));
  EXPECT_FALSE(RecoveryPage::offersReopen({reopenStep}, Tone::waiting));
  EXPECT_FALSE(RecoveryPage::showsStepsCard({RecoveryPage::idleStep, RecoveryPage::stoppingStep}, Tone::waiting));
  EXPECT_FALSE(RecoveryPage::showsStepsCard({RecoveryPage::closingStep}, Tone::waiting));
  EXPECT_TRUE(RecoveryPage::showsStepsCard({}, Tone::waiting));
  EXPECT_TRUE(RecoveryPage::showsStepsCard({RecoveryPage::idleStep}, Tone::stuck));
  EXPECT_TRUE(RecoveryPage::showsStepsCard({RecoveryPage::idleStep, "Check the disk."}, Tone::waiting));
}

// The order is confirm, reopen, check, copy, and the first of the leading three that is present
// gets the primary class. The line of four spaces in the first expected text is the empty place of
// the confirm button, so the layout stays the same with or without it.
TEST(RecoveryPageHTML, TheButtonRowOfAStuckPage) {
  EXPECT_TRUE(has(page({reopenStep}, Tone::stuck, std::nullopt, true),
                  "\n  <div class=\"row\">\n    \n"
                  "    <button class=\"btn primary\" id=\"reopen\" onclick=\"send('reopen')\">Quit and Reopen " + product +
                      "</button>\n"
                      "    <button class=\"btn\" id=\"check\" onclick=\"send('check')\">Check now</button>\n"
                      "    <button class=\"btn quiet\" onclick=\"send('copy')\">Copy details</button>\n  </div>\n  "));
  // With a confirm text that button takes over the primary class, and reopen falls back to a plain
  // button while keeping its id and its action.
  EXPECT_TRUE(has(page({reopenStep}, Tone::stuck, "Make this copy open at login", true),
                  "    <button class=\"btn primary\" onclick=\"send('confirm')\">Make this copy open at login</button>\n"
                  "    <button class=\"btn\" id=\"reopen\" onclick=\"send('reopen')\">Quit and Reopen " + product +
                      "</button>\n"
                      "    <button class=\"btn\" id=\"check\" onclick=\"send('check')\">Check now</button>\n"));
  // Neither confirm nor reopen: "Check now" leads.
  EXPECT_TRUE(has(page({"Check the disk."}, Tone::stuck, std::nullopt, true),
                  "<button class=\"btn primary\" id=\"check\" onclick=\"send('check')\">Check now</button>"));
}

// Backticks in a step become code elements only when they pair up, and the rest of the step is
// escaped as usual, so & turns into &amp;.
TEST(RecoveryPageHTML, StepsCardWithInlineCodeAndTheEmptyStepsItem) {
  EXPECT_TRUE(has(page({"Run `pg_ctl start` & wait", "A lone ` stays"}, Tone::stuck, std::nullopt, false),
                  "<div class=\"card\">\n<h2>What to do</h2>\n<ul><li>Run <code>pg_ctl start</code> &amp; wait</li>"
                  "<li>A lone ` stays</li></ul>\n</div>"));
  // Three backticks do not pair up, so the whole step stays literal: even the complete pair around
  // b is not turned into code.
  EXPECT_TRUE(has(page({"a `b` c `d"}, Tone::stuck, std::nullopt, false), "<li>a `b` c `d</li>"));
  // An empty step list does not give an empty card. A fallback item tells the reader to quit and
  // reopen, which fits the rule that a stuck page without steps offers the reopen button.
  EXPECT_TRUE(has(page({}, Tone::stuck, std::nullopt, false),
                  "<ul><li>Quit and reopen " + product + ". If this comes back, copy the details.</li></ul>"));
  EXPECT_TRUE(has(page({}, Tone::stuck, std::nullopt, false), "id=\"reopen\""));
}

// The detail is trimmed and then escaped: "  a < b\n" becomes "a &lt; b". The order within the
// block is detail, logs button, library folder, and the folder path is escaped too.
TEST(RecoveryPageHTML, TheDetailsBlock) {
  EXPECT_TRUE(has(page({reopenStep}, Tone::stuck, std::nullopt, true, "  a < b\n", false, "/home/x & y"),
                  "<details><summary>Details</summary><p class=\"detail\">a &lt; b</p><div class=\"row\">"
                  "<button class=\"btn quiet\" onclick=\"send('logs')\">Open logs</button></div>"
                  "<p class=\"home\">Your library folder<br><code>/home/x &amp; y</code></p></details>"));
  // A detail of white space only is empty after trimming and gets no paragraph. With waits false
  // and no folder, the logs button and the folder paragraph are gone as well, but the block and
  // its empty row remain.
  EXPECT_TRUE(has(page({reopenStep}, Tone::stuck, std::nullopt, false, " \n "),
                  "<details><summary>Details</summary><div class=\"row\"></div></details>"));
}

// The note about opening by itself on a stuck page needs both waits and rechecks; taking either
// one away removes it. A waiting page has its own sentence and shows it with rechecks left at
// false.
TEST(RecoveryPageHTML, LiveLineAndNotes) {
  // The id is what ties this line to the page script: both the tick function and the error branch
  // of send look up the element called live.
  const std::string live = "<p class=\"live\"><i></i><span id=\"live\">Checking\u2026</span></p>";
  const std::string fixed = "<p class=\"note\">" + product + " opens by itself once this is fixed.</p>";
  EXPECT_TRUE(has(page({reopenStep}, Tone::stuck, std::nullopt, true, std::nullopt, true), live));
  EXPECT_TRUE(has(page({reopenStep}, Tone::stuck, std::nullopt, true, std::nullopt, true), fixed));
  EXPECT_FALSE(has(page({reopenStep}, Tone::stuck, std::nullopt, true, std::nullopt, false), "class=\"note\""));
  EXPECT_FALSE(has(page({reopenStep}, Tone::stuck, std::nullopt, false, std::nullopt, true), fixed));
  EXPECT_TRUE(has(page({"Check the disk."}, Tone::waiting, std::nullopt, true),
                  "<p class=\"note\">" + product + " keeps checking and opens by itself when it is ready.</p>"));
}

// The shortcut needs all of these at once: waiting tone, exactly one idle step, no confirm text,
// and waits set. The checks after the two comparisons break one condition at a time and expect the
// full page instead.
TEST(RecoveryPageHTML, AnIdleWaitingPageIsTheWaitPageOnlyWhenItWaitsForTheHelper) {
  const auto wait = page({RecoveryPage::idleStep}, Tone::waiting, std::nullopt, true);
  // Compared as a whole document, so a difference anywhere between the two pages fails. The
  // handler name is the one the full page's script posts to.
  EXPECT_EQ(wait, Splash::waitPage("Search stopped.", "Reopening it starts it fresh.",
                                   product + " keeps checking and opens by itself when it is ready.", std::nullopt,
                                   std::nullopt, "veskRecover", product, std::nullopt));
  // The splash's painted time carries the beam's phase onto the wait page.
  EXPECT_EQ(RecoveryPage::html("Search stopped.", "Reopening it starts it fresh.", {RecoveryPage::idleStep},
                               Tone::waiting, std::nullopt, std::nullopt, true, std::nullopt, false, product,
                               1'800'000'000'123),
            Splash::waitPage("Search stopped.", "Reopening it starts it fresh.",
                             product + " keeps checking and opens by itself when it is ready.", std::nullopt,
                             std::nullopt, "veskRecover", product, 1'800'000'000'123));
  // Only waits is changed here. The idle step still hides the card, and without waiting there is
  // no live line, note, check button or logs button. Copy details is the one button expected to
  // stay, which also shows that the row was drawn.
  const auto full = page({RecoveryPage::idleStep}, Tone::waiting, std::nullopt, false);
  EXPECT_TRUE(has(full, "<main class=\"rec waiting\">"));
  EXPECT_TRUE(has(full, "<p class=\"tone\">Waiting</p>"));
  EXPECT_FALSE(has(full, "class=\"card\""));
  EXPECT_FALSE(has(full, "id=\"live\""));
  EXPECT_FALSE(has(full, "class=\"note\""));
  EXPECT_FALSE(has(full, "Check now"));
  EXPECT_FALSE(has(full, "Open logs"));
  EXPECT_TRUE(has(full, "Copy details"));
  // A confirm text needs a button to press, so the page cannot be replaced by the splash even
  // though the rest matches.
  EXPECT_FALSE(has(page({RecoveryPage::idleStep}, Tone::waiting, "Confirm", true), "class=\"splash\""));
  EXPECT_FALSE(has(page({RecoveryPage::idleStep, RecoveryPage::idleStep}, Tone::waiting, std::nullopt, true),
                   "class=\"splash\""));
}

// The page's texts arrive in the words shown here, with their values in
// them: the document escapes them and changes nothing else.
TEST(RecoveryPageHTML, TextIsEscapedAndOtherwiseShownAsItCame) {
  // The headline has "this Mac" inside a path and the step says "this computer", so a page that
  // replaced platform words on its own would fail here.
  const auto html = page({"Open /home/u/Applications/lib on this computer."}, Tone::stuck, std::nullopt, false,
                         std::nullopt, false, std::nullopt, "<b>x</b> & /srv/this Mac data");
  EXPECT_TRUE(has(html, "<h1>&lt;b&gt;x&lt;/b&gt; &amp; /srv/this Mac data</h1>"));
  EXPECT_TRUE(has(html, "<p class=\"tone\">Needs you</p>"));
  EXPECT_TRUE(has(html, "<li>Open /home/u/Applications/lib on this computer.</li>"));
}

// The comparison is on the end of the document, so the script has to be the last thing in the
// body. Only the sentence varies. It is shown when posting to the handler throws, and only if the
// page has a live line. In the tick, text that does not parse is ignored, an empty text leaves the
// line as it was, and a missing busy enables the check button again.
TEST(RecoveryPageHTML, ThePageScriptIsVerbatimWithTheProductAsAStringLiteral) {
  auto script = [](const std::string& sentence) {
    return "<script>\n"
           "  function send(action) {\n"
           "    try { window.webkit.messageHandlers.veskRecover.postMessage({ action: action }); }\n"
           "    catch (e) {\n"
           "      var el = document.getElementById('live');\n"
           "      if (el) el.textContent = " + sentence + ";\n"
           "    }\n"
           "  }\n"
           "  // The shell calls this every poll. Text only \u2014 the page never decides\n"
           "  // anything, it draws what the shell measured.\n"
           "  window.__veskRecoverTick = function (json) {\n"
           "    var d; try { d = JSON.parse(json); } catch (e) { return; }\n"
           "    var el = document.getElementById('live');\n"
           "    if (el && d.text) el.textContent = d.text;\n"
           "    var b = document.getElementById('check');\n"
           "    if (b) b.disabled = !!d.busy;\n"
           "  };\n"
           "</script>\n</body></html>";
  };
  // Takes the product name as its own parameter, hiding the one at the top of the file, so that
  // names with quotes and markup can be tried.
  auto html = [](const std::string& product) {
    return RecoveryPage::html("H", "R", {}, Tone::stuck, std::nullopt, std::nullopt, false, std::nullopt, false,
                              product);
  };
  // A quote in the name has to be escaped with a backslash, or it would end the string early and
  // the whole script would fail to parse.
  EXPECT_TRUE(html("A\"B").ends_with(
      script("\"A\\\"B could not run that button. Quit and reopen A\\\"B.\"")));
  EXPECT_TRUE(html("A&B</script>").ends_with(script(
      "\"A\\u0026B\\u003c/script\\u003e could not run that button. Quit and reopen A\\u0026B\\u003c/script\\u003e.\"")));
}

// The text is encoded twice: first as a JSON object, then that object as a string literal for the
// page to parse. The test on the function's name before the call makes the script do nothing on a
// page that does not define it.
TEST(RecoveryPageHTML, TickIsTheJSONObjectAsOneStringLiteral) {
  EXPECT_EQ(RecoveryPage::tick("Checking\u2026", true),
            "window.__veskRecoverTick && window.__veskRecoverTick(\"{\\\"busy\\\":true,\\\"text\\\":\\\"Checking\u2026\\\"}\");");
  // Both layers at work: the quote before b becomes \\" in the JSON and \\\\\\" in the literal,
  // and the line break becomes \\n and then \\\\n.
  EXPECT_EQ(RecoveryPage::tick("a \"b\"\n", false),
            "window.__veskRecoverTick && window.__veskRecoverTick(\"{\\\"busy\\\":false,\\\"text\\\":\\\"a "
            "\\\\\\\"b\\\\\\\"\\\\n\\\"}\");");
  EXPECT_EQ(RecoveryPage::tick("\xff", false), "");  // not UTF-8: nothing to send
}

}  // namespace
