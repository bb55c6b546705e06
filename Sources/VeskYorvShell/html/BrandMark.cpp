/*
 * Builds the mark as one SVG string and keeps the CSS for the row it stands in. svg() writes two
 * gradients and a mask first, then draws the rear chevron through the mask and the front one over
 * it, so the gap between them is truly transparent. Each id in the markup starts with the caller's
 * id, so two marks on one page need different ids.
 */
#include "html/BrandMark.hpp"

#include <cmath>

namespace shell {

namespace {

// The same six points as BrandMark::front, written out as text; a change to one has to be made in
// the other.
constexpr const char* frontPath = "M 3 97 L 63 3 L 123 97 L 93 97 L 63 50 L 33 97 Z";
constexpr const char* rearPath = "M 63 97 L 123 3 L 183 97 L 153 97 L 123 50 L 93 97 Z";

std::string gradient(const std::string& id, const char* x1, const char* y1, const char* x2, const char* y2,
                     const char* stop0, const char* stop52, const char* stop100) {
  return "<linearGradient id=\"" + id + "\" x1=\"" + x1 + "\" y1=\"" + y1 + "\" x2=\"" + x2 + "\" y2=\"" + y2 +
         "\" gradientUnits=\"userSpaceOnUse\"><stop offset=\"0%\" stop-color=\"" + stop0 +
         "\"/><stop offset=\"52%\" stop-color=\"" + stop52 + "\"/><stop offset=\"100%\" stop-color=\"" + stop100 +
         "\"/></linearGradient>";
}

}  // namespace

std::string BrandMark::svg(const std::string& id, int width, Palette palette, bool lockIn) {
  // Keeps the 186 to 100 proportion in whole units: a width of 136 gives 73.1, so 73.
  const auto height = static_cast<long long>(std::round(width * 100.0 / 186.0));
  std::string frontPaint, rearPaint;
  switch (palette) {
    case Palette::gradient:
      frontPaint = "url(#" + id + "-L)";
      rearPaint = "url(#" + id + "-R)";
      break;
    case Palette::flat:
      frontPaint = "#0a0e14";
      rearPaint = "#0a89a3";
      break;
    case Palette::currentColor: frontPaint = rearPaint = "currentColor"; break;
  }
  const std::string leftClass = lockIn ? " class=\"lock-left\"" : "";
  const std::string rightClass = lockIn ? " class=\"lock-right\"" : "";
  std::string out = "<svg class=\"brand-mark\" width=\"" + std::to_string(width) + "\" height=\"" +
                    std::to_string(height) +
                    "\" viewBox=\"0 0 186 100\" fill=\"none\" aria-hidden=\"true\" style=\"overflow:visible\"><defs>";
  out += gradient(id + "-L", "4", "97", "108", "14", "#8fa3be", "#cbd6e6", "#f5f8fc");
  out += gradient(id + "-R", "64", "97", "178", "12", "#0e9ab8", "#22bfe0", "#38d9f5");
  // White keeps and black hides. The 11 unit stroke is centred on the outline, so 5.5 units of it
  // fall outside the front chevron and cut the gap. The mask's path carries the same class as the
  // front chevron, so the cut-out moves with it during the animation.
  out += "<mask id=\"" + id +
         "-m\"><rect x=\"-30\" y=\"-30\" width=\"246\" height=\"160\" fill=\"white\"/><path" + leftClass + " d=\"" +
         frontPath + "\" fill=\"black\" stroke=\"black\" stroke-width=\"11\" stroke-linejoin=\"miter\"/></mask></defs>";
  out += "<path" + rightClass + " d=\"" + rearPath + "\" fill=\"" + rearPaint + "\" mask=\"url(#" + id + "-m)\"/>";
  out += "<path" + leftClass + " d=\"" + frontPath + "\" fill=\"" + frontPaint + "\"/>";
  // Drawn last, so that it lies over both chevrons.
  if (lockIn)
    out += "<line class=\"lock-seam\" x1=\"65\" y1=\"6\" x2=\"124\" y2=\"96\" stroke=\"#b8f3ff\" stroke-width=\"2.4\" "
           "stroke-linecap=\"round\"/>";
  out += "</svg>";
  return out;
}

const std::string& BrandMark::wordmarkCSS() {
  static const std::string css =
      ".brand{display:flex;align-items:center;gap:11px;margin:0 0 28px}\n"
      ".brand .brand-mark{flex:none}\n"
      ".brand .brand-name{display:inline-flex;align-items:baseline;gap:7px}\n"
      ".brand .wm{font-weight:600;font-size:20px;line-height:1;font-family:\"Space Grotesk\",\"Geist\",-apple-system,"
      "BlinkMacSystemFont,system-ui,sans-serif;color:#f5f8fc;letter-spacing:.01em}\n"
      ".brand .wm-sub{font-weight:400;font-size:11px;line-height:1;font-family:\"JetBrains Mono\",ui-monospace,"
      "\"SF Mono\",Menlo,monospace;color:#8a97ab;letter-spacing:.14em;text-transform:uppercase}\n";
  return css;
}

}  // namespace shell
