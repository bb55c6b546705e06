/*
 * Pins the SVG text that BrandMark::svg builds from an id prefix, a width, a palette and the
 * lock-in flag. One test compares the whole string, so that any change to the drawing shows, and
 * the others check its start, its end or how often a piece occurs. The prefix matters because the
 * gradient and mask ids are made from it and the url(#...) references must name the same ids.
 */
#include "html/BrandMark.hpp"

#include <gtest/gtest.h>

using shell::BrandMark;

namespace {

// Counts matches that do not overlap, since each search resumes after the last match: "aa" occurs
// twice in "aaaa". The part must not be empty, or the search would never move on.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(BrandMark, HeightRoundsHalvesAwayFromZero) {
  // The height follows the 186 by 100 view box: 136 * 100 / 186 is 73.1, giving 73, and 34 gives
  // 18.3, so 18.
  for (auto [width, height] : {std::pair{30, 16}, std::pair{34, 18}, std::pair{136, 73}, std::pair{186, 100},
                               std::pair{93, 50}, std::pair{0, 0}}) {
    const auto svg = BrandMark::svg("bm", width, BrandMark::Palette::gradient, false);
    EXPECT_TRUE(svg.starts_with("<svg class=\"brand-mark\" width=\"" + std::to_string(width) + "\" height=\"" +
                                std::to_string(height) +
                                "\" viewBox=\"0 0 186 100\" fill=\"none\" aria-hidden=\"true\" "
                                "style=\"overflow:visible\"><defs>"))
        << width;
  }
}

TEST(BrandMark, WithoutLockInTheMarkHasBothGradientsAMaskAndNoHooks) {
  // The right shape is painted first, through a mask that blacks out the left shape and its
  // outline. Half of the 11-wide stroke falls outside the path, which leaves a gap of 5.5 units
  // where the two cross. The white rectangle reaches 30 units past the view box on each side, so
  // the mask cuts nothing else.
  const auto svg = BrandMark::svg("bm", 30, BrandMark::Palette::gradient, false);
  EXPECT_EQ(svg,
            "<svg class=\"brand-mark\" width=\"30\" height=\"16\" viewBox=\"0 0 186 100\" fill=\"none\" "
            "aria-hidden=\"true\" style=\"overflow:visible\"><defs>"
            "<linearGradient id=\"bm-L\" x1=\"4\" y1=\"97\" x2=\"108\" y2=\"14\" gradientUnits=\"userSpaceOnUse\">"
            "<stop offset=\"0%\" stop-color=\"#8fa3be\"/><stop offset=\"52%\" stop-color=\"#cbd6e6\"/>"
            "<stop offset=\"100%\" stop-color=\"#f5f8fc\"/></linearGradient>"
            "<linearGradient id=\"bm-R\" x1=\"64\" y1=\"97\" x2=\"178\" y2=\"12\" gradientUnits=\"userSpaceOnUse\">"
            "<stop offset=\"0%\" stop-color=\"#0e9ab8\"/><stop offset=\"52%\" stop-color=\"#22bfe0\"/>"
            "<stop offset=\"100%\" stop-color=\"#38d9f5\"/></linearGradient>"
            "<mask id=\"bm-m\"><rect x=\"-30\" y=\"-30\" width=\"246\" height=\"160\" fill=\"white\"/>"
            "<path d=\"M 3 97 L 63 3 L 123 97 L 93 97 L 63 50 L 33 97 Z\" fill=\"black\" stroke=\"black\" "
            "stroke-width=\"11\" stroke-linejoin=\"miter\"/></mask></defs>"
            "<path d=\"M 63 97 L 123 3 L 183 97 L 153 97 L 123 50 L 93 97 Z\" fill=\"url(#bm-R)\" "
            "mask=\"url(#bm-m)\"/>"
            "<path d=\"M 3 97 L 63 3 L 123 97 L 93 97 L 63 50 L 33 97 Z\" fill=\"url(#bm-L)\"/></svg>");
}

TEST(BrandMark, LockInAddsTheSplashHooksAndPalettesOnlyChangeThePaint) {
  const auto svg = BrandMark::svg("splash", 136, BrandMark::Palette::gradient, true);
  EXPECT_EQ(occurrences(svg, "class=\"lock-left\""), 2u);
  EXPECT_EQ(occurrences(svg, "class=\"lock-right\""), 1u);
  EXPECT_EQ(occurrences(svg, "class=\"lock-seam\""), 1u);
  EXPECT_TRUE(svg.ends_with("<line class=\"lock-seam\" x1=\"65\" y1=\"6\" x2=\"124\" y2=\"96\" stroke=\"#b8f3ff\" "
                            "stroke-width=\"2.4\" stroke-linecap=\"round\"/></svg>"));
  // Two gradients and one mask, all named from the prefix "splash".
  EXPECT_EQ(occurrences(svg, "id=\"splash-"), 3u);

  // The flat palette still writes both gradients but fills with plain colours, and the right shape
  // keeps its mask.
  const auto flat = BrandMark::svg("bm", 30, BrandMark::Palette::flat, false);
  EXPECT_EQ(occurrences(flat, "<linearGradient"), 2u);
  EXPECT_EQ(occurrences(flat, "fill=\"#0a89a3\" mask=\"url(#bm-m)\""), 1u);
  EXPECT_TRUE(flat.ends_with("fill=\"#0a0e14\"/></svg>"));
  // Both shapes take the CSS text colour of whatever surrounds the mark.
  const auto mono = BrandMark::svg("bm", 30, BrandMark::Palette::currentColor, false);
  EXPECT_EQ(occurrences(mono, "fill=\"currentColor\""), 2u);
}

}  // namespace
