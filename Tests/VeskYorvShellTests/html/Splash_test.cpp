// The splash and wait pages.
#include "html/Splash.hpp"

#include "clock/ShellClock.hpp"
#include "html/BrandMark.hpp"

#include <gtest/gtest.h>

using namespace shell;

namespace {

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

TEST(Splash, OnlyTheFirstTakePlaysAndRecordsTheWallClock) {
  SplashRecord record;
  EXPECT_FALSE(record.played());
  EXPECT_EQ(record.paintedAtMs(), std::nullopt);
  // The fraction .1239 tells cutting from rounding: the record must hold 123 ms, not 124.
  ShellClock::setNow([] { return 1'800'000'000.1239; });
  const bool first = record.take();
  // A much later time, so that a second take that overwrote the record would show in the painted
  // time.
  ShellClock::setNow([] { return 1'900'000'000.0; });
  const bool second = record.take();
  // The clock override is shared by the whole process, so it is cleared before the checks.
  ShellClock::setNow({});
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(record.played());
  EXPECT_EQ(record.paintedAtMs(), 1'800'000'000'123);
}

TEST(Splash, TheBlockAndThePageWithAndWithoutMotion) {
  // The second argument names the element around the line: a paragraph here, a heading on the wait
  // page.
  EXPECT_EQ(Splash::block("Starting\u2026", "p", ""),
            "<div class=\"splash\">\n  " + BrandMark::svg("splash", 136, BrandMark::Palette::gradient, true) +
                "\n  <p class=\"wm lock-word\"><span class=\"wm-main\">Ombrel</span> <span class=\"wm-sub\">Viraro"
                "</span></p>\n  <div class=\"track\" aria-hidden=\"true\"><div class=\"beam\"></div></div>\n  "
                "<p class=\"line lock-line\">Starting\u2026</p>\n</div>");
  const auto still = Splash::page(false);
  EXPECT_TRUE(still.starts_with("<!doctype html><html lang=\"en\" data-theme=\"dark\"><head>\n<meta charset=\"utf-8\">"));
  EXPECT_TRUE(has(still, "<style>\n" + Splash::layoutCSS() + "</style>"));
  // Without motion the page holds no animation rules at all, rather than relying on the media
  // query. The track is hidden by visibility, which keeps its space in the layout.
  EXPECT_FALSE(has(still, "animation"));
  EXPECT_FALSE(has(still, "@keyframes"));
  EXPECT_TRUE(has(still, ".track{visibility:hidden"));
  EXPECT_TRUE(has(still, "<p class=\"line lock-line\">Starting\u2026</p>"));

  const auto moving = Splash::page(true);
  EXPECT_TRUE(has(moving, "@media (prefers-reduced-motion: no-preference){"));
  // The fade begins as the beam ends: a 660 ms delay plus 6 sweeps of 1550 ms is 9960 ms, the
  // value of beamStopsAt. A change to one of these numbers must be carried to the others.
  EXPECT_TRUE(has(moving, "fade 400ms ease 9960ms forwards"));
  EXPECT_TRUE(has(moving, ".beam{animation:sweep 1550ms cubic-bezier(.4,0,.2,1) 660ms 6 both}"));
  EXPECT_EQ(Splash::beamStopsAt, 9960);
}

TEST(Splash, TheWaitPage) {
  // The title, reason and note go in raw and must come out escaped. A detail of nothing but white
  // space leaves out its paragraph.
  const auto page = Splash::waitPage("<b>Starting</b> & more", "Opening a < b.", "Keeps checking & more.",
                                     std::string("  \n "), std::string(""), "veskRecover", "Ombrel Viraro",
                                     std::nullopt);
  EXPECT_TRUE(has(page, "<h1 class=\"line lock-line\">&lt;b&gt;Starting&lt;/b&gt; &amp; more</h1>"));
  EXPECT_TRUE(has(page, "<p class=\"reason\">Opening a &lt; b.</p>"));
  EXPECT_TRUE(has(page, "<p class=\"note\">Keeps checking &amp; more.</p>"));
  EXPECT_TRUE(has(page, "<p class=\"live\" id=\"live\">Checking\u2026</p>"));
  EXPECT_TRUE(has(page, "<button id=\"check\" onclick=\"send('check')\">Check now</button>"
                        "<button onclick=\"send('copy')\">Copy details</button>"));
  EXPECT_TRUE(has(page, "<details><summary>Details</summary><div class=\"row\"><button onclick=\"send('logs')\">"
                        "Open logs</button></div><p class=\"home\">Your library folder<br><code></code></p></details>"));
  EXPECT_FALSE(has(page, "class=\"detail\""));
  // With no painted time, no script sets the delay, and the style falls back to 0 ms. The beam
  // here repeats without end, unlike the six sweeps of the splash.
  EXPECT_FALSE(has(page, "--beam-delay',"));
  EXPECT_TRUE(has(page, "var(--beam-delay,0ms) infinite"));
  EXPECT_TRUE(has(page, Splash::pageScript("veskRecover", "Ombrel Viraro")));

  // The painted time lets the beam carry on where the splash left it. A page opened 2000 ms after
  // the paint gets 660 - 2000 = -1340 ms, and a negative CSS delay starts an animation part-way
  // through.
  const auto timed = Splash::waitPage("H", "R", "N", std::string(" detail "), std::nullopt, "veskOnboard", "P",
                                      1'800'000'000'123);
  EXPECT_TRUE(has(timed, "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<script>"
                         "document.documentElement.style.setProperty('--beam-delay', (660 - (Date.now() - "
                         "1800000000123)) + 'ms');</script>\n<style>"));
  // The detail is trimmed before it is shown.
  EXPECT_TRUE(has(timed, "<p class=\"detail\">detail</p>"));
  // No library folder was passed, so its whole paragraph is left out.
  EXPECT_FALSE(has(timed, "class=\"home\""));
  // The handler name becomes part of the page's script, so it must match the message handler
  // registered with the web view, or the buttons reach nobody.
  EXPECT_TRUE(has(timed, "window.webkit.messageHandlers.veskOnboard.postMessage"));
}

}  // namespace
