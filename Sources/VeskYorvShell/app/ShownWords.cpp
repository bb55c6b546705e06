/*
 * Rewrites texts for display by running them through fixed tables of phrase pairs. The whole-word
 * replacement at the bottom serves adapt, which adaptSentences applies line by line and fill
 * applies to a sentence before its values go in. Status words have a table of their own, matched
 * as a whole, which connectionFailure uses for the word that ends the transport's sentence.
 */
#include "app/ShownWords.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace shell {

namespace {

// Order matters, since each pair works on the result of the pairs before it. "Show in Finder" must
// come before "in Finder", or the text would become "Show in the file manager"; "the Keychain"
// comes before "Keychain" to get the lower-case form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kReplacements{{
    {"Show in Finder", "Show in File Manager"},
    {"Reveal in Finder", "Show in File Manager"},
    {"in Finder", "in the file manager"},
    {"this Mac's", "this computer's"},
    {"this Mac", "this computer"},
    {"This Mac", "This computer"},
    {"macOS", "Linux"},
    {"login keychain", "keyring"},
    {"the Keychain", "the keyring"},
    {"Keychain", "Keyring"},
    {"launchd", "systemd"},
    {"/Applications", "a folder of its own (for example ~/.local/lib)"},
    // The command key of a shortcut is Ctrl here, as in the menu bar.
    {"\u2318", "Ctrl+"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStatusWords{{
    {"notRegistered", "not registered"},
    {"requiresApproval", "awaiting approval"},
    {"needsApproval", "needs approval"},
    {"notFound", "not found"},
}};

// The transport's sentence when the helper cannot be reached; its status word
// follows.
constexpr std::string_view kUnreachable = "helper unreachable over xpc; background item is ";

bool wordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string replaceWhole(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    const bool startOk = at == 0 || !wordCharacter(from.front()) || !wordCharacter(text[at - 1]);
    const std::size_t end = at + from.size();
    const bool endOk = end >= text.size() || !wordCharacter(from.back()) || !wordCharacter(text[end]);
    if (startOk && endOk) {
      text.replace(at, from.size(), to);
      // Continues after the inserted text, so a replacement is not searched again for the same
      // phrase.
      at += to.size();
    } else {
      at += 1;
    }
  }
  return text;
}

}  // namespace

std::string ShownWords::adapt(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : kReplacements) out = replaceWhole(std::move(out), from, to);
  return out;
}

// Lines indented by four spaces pass through verbatim. Newlines are kept, including a final one:
// the last pass then sees an empty line and stops.
std::string ShownWords::adaptSentences(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    out += line.starts_with("    ") ? std::string(line) : adapt(line);
    if (end == text.size()) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

std::string ShownWords::fill(Sentence sentence, std::initializer_list<std::string_view> values) {
  // The words are adapted before the values are inserted, so a path or name that contains a
  // replaced phrase stays as given. Values without a mark are dropped, and marks without a value
  // stay as "{}".
  const std::string words = adapt(sentence.words());
  std::string out;
  auto value = values.begin();
  std::size_t at = 0;
  for (;;) {
    const auto mark = words.find("{}", at);
    if (mark == std::string::npos || value == values.end()) break;
    out.append(words, at, mark - at);
    out.append(*value++);
    at = mark + 2;
  }
  out.append(words, at, std::string::npos);
  return out;
}

std::string ShownWords::status(std::string_view word) {
  for (const auto& [from, to] : kStatusWords)
    if (word == from) return std::string(to);
  return std::string(word);
}

std::string ShownWords::connectionFailure(std::string_view text) {
  const auto at = text.find(kUnreachable);
  if (at == std::string_view::npos) return std::string(text);
  auto end = at + kUnreachable.size();
  auto wordEnd = end;
  // Takes the status word with any parentheses in it, so "requiresApproval, retry" splits into
  // "awaiting approval" and ", retry". A word outside the status table is shown unchanged.
  while (wordEnd < text.size() && (wordCharacter(text[wordEnd]) || text[wordEnd] == '(' || text[wordEnd] == ')'))
    ++wordEnd;
  return std::string(text.substr(0, at)) + "the helper could not be reached; its background item is " +
         status(text.substr(end, wordEnd - end)) + std::string(text.substr(wordEnd));
}

}  // namespace shell
