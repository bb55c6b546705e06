// Which of the window's menu commands are enabled, and where the zoom
// commands step to along the zoom ladder.
#pragma once
#include <string>
#include <string_view>

namespace shell {

struct MenuCommand {
  // What validation needs from the window.
  struct Context {
    bool canGoBack = false;
    bool canGoForward = false;
    std::string findQuery;
    double zoom = 1.0;
  };

  // The actions whose state depends on the window: back, forward, find next
  // and previous, zoom in, out and actual size.
  static bool isConditional(std::string_view action);
  // True for any action that is not conditional.
  static bool isEnabled(std::string_view action, const Context& context);

  // The zoom the "zoomIn:" and "zoomOut:" commands move to from `zoom`.
  static double zoomInTarget(double zoom);
  static double zoomOutTarget(double zoom);
};

}  // namespace shell
