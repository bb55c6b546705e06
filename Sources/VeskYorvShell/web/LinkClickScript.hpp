// The user script that reports trusted link clicks to "veskLinkClick". It
// runs once per main-frame document in its own world, out of the page's
// reach; it never stops or changes the click.
#pragma once
#include <string>

namespace shell {

struct LinkClickScript {
  // The world the script and its one handler live in.
  static constexpr const char* world = "veskLinkClicks";
  static constexpr const char* handler = "veskLinkClick";
  static const std::string& source();
};

}  // namespace shell
