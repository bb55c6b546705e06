/*
 * Builds shown text from fixed words and run-time values: it fills the marks of a sentence, swaps
 * known status words and closes a reason with punctuation.
 */
#include "product/ShownWords.hpp"

#include <array>
#include <utility>

namespace shell {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStatusWords{{
    {"notRegistered", "not registered"},
    {"requiresApproval", "awaiting approval"},
    {"needsApproval", "needs approval"},
    {"notFound", "not found"},
}};

}  // namespace

std::string ShownWords::fill(Sentence sentence, std::initializer_list<std::string_view> values) {
  const std::string_view words = sentence.words();
  std::string out;
  auto value = values.begin();
  std::size_t at = 0;
  for (;;) {
    const auto mark = words.find("{}", at);
    // Stops when marks or values run out, whichever is first; surplus values are dropped.
    if (mark == std::string_view::npos || value == values.end()) break;
    out.append(words, at, mark - at);
    out.append(*value++);
    // The search goes on in the template, not in the output: "{} of {}" with "{}" and "3" gives
    // "{} of 3".
    at = mark + 2;
  }
  out.append(words.substr(at));
  return out;
}

std::string ShownWords::status(std::string_view word) {
  for (const auto& [from, to] : kStatusWords)
    if (word == from) return std::string(to);
  return std::string(word);
}

std::string ShownWords::sentence(std::string_view reason) {
  std::string out(reason);
  // An empty reason stays empty instead of becoming a lone full stop.
  if (!out.empty() && !out.ends_with('.') && !out.ends_with('?') && !out.ends_with('!')) out += '.';
  return out;
}

}  // namespace shell
