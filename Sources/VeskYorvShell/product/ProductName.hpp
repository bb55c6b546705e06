// The application's name as the user sees it, in every sentence that names it.
#pragma once
#include "Bundle.hpp"

#include <optional>
#include <string>

namespace shell {

struct ProductName {
  static constexpr const char* fallback = "Ombrel Viraro";

  // The main bundle's CFBundleName when it has one (even an empty one),
  // otherwise "Ombrel Viraro"; from the bundle as the shell started from it.
  static std::string visible();

  // The same rule for a given bundle.
  static std::string of(const std::optional<platform::BundleInfo>& bundle);
};

}  // namespace shell
