#include "app/ShownWords.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace shell {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kReplacements{{
    {"Show in Finder", "Show in File Manager"},
    {"Reveal in Finder", "Show in File Manager"},
    {"in Finder", "in the file manager"},
    {"this Mac's", "this computer's"},
    {"this Mac", "this computer"},
    {"This Mac", "This computer"},
    {"macOS", "Linux"},
    {"the Keychain", "the keyring"},
    {"Keychain", "Keyring"},
    {"launchd", "systemd"},
    {"/Applications", "a folder of its own (for example ~/.local/lib)"},
}};

bool wordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string replaceWhole(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    const bool startOk = at == 0 || !wordCharacter(from.front()) || !wordCharacter(text[at - 1]);
    const std::size_t end = at + from.size();
    const bool endOk = end >= text.size() || !wordCharacter(from.back()) || !wordCharacter(text[end]);
    if (startOk && endOk) {
      text.replace(at, from.size(), to);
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

}  // namespace shell
