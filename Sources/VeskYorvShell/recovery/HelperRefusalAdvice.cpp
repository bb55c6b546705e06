/*
 * Picks the single step for a helper's refusal by searching its lowercased text for known phrases
 * and taking the first match.
 */
#include "recovery/HelperRefusalAdvice.hpp"

#include "product/ProductName.hpp"
#include "recovery/RecoveryWords.hpp"

namespace shell {

std::vector<std::string> HelperRefusalAdvice::steps(const std::string& reason) {
  const std::string text = lowerCased(reason);
  auto has = [&](const char* words) { return text.find(words) != std::string::npos; };
  const std::string p = ProductName::visible();
  // Update wording is tested first: a refusal that mentions both a build and a read-only library
  // gets the update step.
  if (has("build") || has("unknown op") || has("unsupported"))
    return {"Quit and reopen " + p + " to finish the update. If this comes back, install " + p + " again."};
  if (has("read-only") || has("read only"))
    return {p + " only reads this library, so it cannot change it. To use a library of its own, open Settings > "
                "Library."};
  return {"Quit and reopen " + p + ". If this comes back, copy the details."};
}

}  // namespace shell
