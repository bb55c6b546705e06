// The product's mark, two interlocking chevrons: its geometry (shared with
// the tray image the Qt layer draws), its inline SVG for the shell's own
// pages, and the CSS of the word mark set beside it.
#pragma once
#include <array>
#include <string>

namespace shell {

struct BrandMark {
  struct Point {
    double x, y;
  };
  // In a box 186 units wide and 100 high, y downwards, in drawing order. The
  // rear chevron is the front one moved 60 units right; around the front one
  // a band 5.5 units wide is cut out of the rear.
  static constexpr std::array<Point, 6> front{{{3, 97}, {63, 3}, {123, 97}, {93, 97}, {63, 50}, {33, 97}}};
  static constexpr std::array<Point, 6> rear{{{63, 97}, {123, 3}, {183, 97}, {153, 97}, {123, 50}, {93, 97}}};
  static constexpr double boxWidth = 186, boxHeight = 100;
  static constexpr double gapStroke = 11;

  enum class Palette { gradient, flat, currentColor };

  // The mark as SVG markup `width` points wide; the gradient and mask ids
  // derive from `id` (inserted as given). With `lockIn`, the classes and the
  // seam line the splash animates.
  static std::string svg(const std::string& id, int width, Palette palette, bool lockIn);
  // Rules for the ".brand" row of mark and word mark.
  static const std::string& wordmarkCSS();
};

}  // namespace shell
