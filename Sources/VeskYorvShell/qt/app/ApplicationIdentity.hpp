// What the application says of itself to the desktop: the product's name,
// which the window manager shows in every window's and dialog's title, and
// the web engine's start-up report kept out of the terminal unless the
// person asks for it through Qt's own logging rules.
#pragma once

namespace shell::qt {

struct ApplicationIdentity {
  // Once, right after the application object exists and before the web
  // engine starts.
  static void apply();
};

}  // namespace shell::qt
