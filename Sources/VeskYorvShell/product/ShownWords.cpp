#include "product/ShownWords.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace shell {

namespace {

// Advice that names a place or a step of the system the design was written
// for, and the advice that holds here. These go first, whole, so the words
// below never half-translate a step a person could not follow.
constexpr std::pair<std::string_view, std::string_view> kAdvice[] = {
    {"Open System Settings > General > Login Items & Extensions and switch the app back on, or turn the background "
     "item back on in the app's Diagnostics window.",
     "Turn the background item back on in the app's Diagnostics window."},
    {"macOS is waiting for you to allow this background item. Open System Settings > General > Login Items & "
     "Extensions and approve Ombrel Viraro.",
     "The background item is waiting for approval. Turn it on in the app's Diagnostics window."},
    {"The background item is not installed. Move the app to /Applications and open it again; launchd only sees "
     "registered bundles in a stable location.",
     "The background item is not installed: no systemd user unit starts the helper at login. Turn it on in the "
     "app's Diagnostics window; until then the app starts the helper itself while it runs."},
    {"macOS reported a registration state this build does not recognise. Check System Settings > General > Login "
     "Items & Extensions.",
     "systemd reported a state of the helper's user units this build does not recognise. Check the background item "
     "in the app's Diagnostics window."},
    {" is switched on in System Settings > General > Login Items & Extensions.",
     " has its background item on in the app's Diagnostics window."},
    {"off (disabled in System Settings)", "off (its systemd user units are disabled)"},
    {"switch the background item off and on in System Settings > General > Login Items & Extensions.",
     "switch the background item off and on in the app's Diagnostics window."},
    {"Move the app to Applications and open it again.",
     "Turn the background item on below; until then the app starts the helper itself while it runs."},
    {"Open System Settings > General > Login Items & Extensions to check the app.",
     "Turn the background item off and on below."},
    {"macOS starts the helper out of the copy of the app that registered it, and if that copy was moved, renamed, "
     "deleted or ejected,",
     "systemd starts the helper out of the copy of the app that registered it, and if that copy was moved, renamed, "
     "deleted or unmounted,"},
    {"macOS does not gate those folders, so there is nothing to approve in System Settings \u2014 the approval below "
     "is ours, not the system's.",
     "Linux does not gate those folders beyond their file permissions, so there is nothing to approve elsewhere "
     "\u2014 the approval below is ours, not the system's."},
    {"macOS won\u2019t let the app read this folder.",
     "The app may not read this folder: its file permissions keep your account out."},
    {"macOS won\u2019t let the app read part of this folder.",
     "The app may not read part of this folder: its file permissions keep your account out."},
    {"You can grant Full Disk Access in System Settings, or keep sessions in the default location.",
     "Give your account read permission on it (for example chmod -R u+rX in a terminal), or keep sessions in the "
     "default location."},
    {"Let Ombrel Viraro read it in System Settings > Privacy & Security, then try again.",
     "Give your account read permission on it (for example chmod -R u+rX in a terminal), then try again."},
    {"macOS has no default browser to open the page in. Choose one in System Settings > Desktop & Dock, then try "
     "again.",
     "Linux has no default browser to open the page in. Choose one in your desktop's settings (Default "
     "Applications), or with xdg-settings set default-web-browser, then try again."},
    {"To allow notifications, open System Settings \u203a Notifications, choose Ombrel Viraro, and turn on Allow "
     "Notifications.",
     "To allow notifications, turn them on for Ombrel Viraro in your desktop's notification settings."},
    {"because macOS hasn't been asked to allow its notifications yet.",
     "because no notification service has answered it yet."},
    {"Unlock your login Keychain (or check Keychain Access), then click Refresh.",
     "Unlock your keyring (for example in Passwords and Keys), then click Refresh."},
    {"Check the date and time in System Settings, then click Run now.",
     "Check the date and time in your desktop's settings, then click Run now."},
    {"The command keeps it out of Spotlight, Time Machine and iCloud, but it cannot see every sync tool:",
     "The command marks it to be left out of indexing and backups, but it cannot see every sync tool:"},
    {"Run this in Terminal,", "Run this in a terminal,"},
    {"Paste it into Terminal,", "Paste it into a terminal,"},
    {"command in Terminal.", "command in a terminal."},
    {"with ping in Terminal.", "with ping in a terminal."},
    {"In Finder, choose Go \u25B8 Go to Folder, open ", "In the file manager, open "},
    {", and use Get Info \u25B8 Sharing & Permissions to give your account Read & Write.",
     ", and give your account read and write permission on it (for example chmod -R u+rwX in a terminal)."},
    {"In Finder, choose Go \u25B8 Go to Folder, enter ", "In the file manager, open "},
    {"macOS may tell you Ombrel Viraro added a background item: that is the part that keeps saving your sessions "
     "while this window is closed.",
     "Ombrel Viraro adds a background item, a systemd user service: that is the part that keeps saving your "
     "sessions while this window is closed."},
    {"Software Update unavailable \u2014 ", "Updates unavailable \u2014 "},
    {"no YorvUpdateFeedURL in Info.plist \u2014 this build has no update feed configured",
     "this build has no update feed configured"},
    {"no YorvUpdatePublicKey in Info.plist \u2014 refusing to check a feed whose updates cannot be verified",
     "this build has no key to verify updates with, so it does not check for them"},
    {"Open Storage Settings\u2026", "Open Library Folder\u2026"},
    {"Bring All to Front", "Raise Window"},
    {"While the Mac is kept awake,", "While this computer is kept awake,"},
    {"will let the Mac sleep", "will let this computer sleep"},
    {"would leave the Mac unencrypted", "would leave this computer unencrypted"},
};

// Titles that are a word of another text elsewhere ("Zoom In"): replaced
// only where they are the whole text.
constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
    {"Zoom", "Maximize"},
};

constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
    {"Show in Finder", "Show in File Manager"},
    {"Reveal in Finder", "Show in File Manager"},
    {"in Finder", "in the file manager"},
    {"this Mac's", "this computer's"},
    {"this Mac", "this computer"},
    {"This Mac", "This computer"},
    {"another Mac", "another computer"},
    {"that Mac", "that computer"},
    {"your Applications folder", "a folder of its own (for example ~/.local/lib)"},
    {"into Applications", "into a folder of its own (for example ~/.local/lib)"},
    {"to Applications", "to a folder of its own (for example ~/.local/lib)"},
    {"from Applications", "from its folder"},
    {"macOS", "Linux"},
    {"login keychain", "keyring"},
    {"the Keychain", "the keyring"},
    {"Keychain", "Keyring"},
    // The Diagnostics window's line of the secret store's round trip.
    {"keychain:", "keyring:"},
    {"launchd", "systemd"},
    {"/Applications", "a folder of its own (for example ~/.local/lib)"},
    // The command key of a shortcut is Ctrl here, as in the menu bar.
    {"\u2318", "Ctrl+"},
};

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

// A path word ("/Applications") is one only where a path starts, never as
// the middle of a longer one (/home/u/Applications/lib).
bool pathCharacter(char c) { return wordCharacter(c) || c == '/' || c == '.' || c == '-' || c == '~'; }

std::string replaceWhole(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    const bool startOk = at == 0 || (from.front() == '/' ? !pathCharacter(text[at - 1])
                                                         : !wordCharacter(from.front()) || !wordCharacter(text[at - 1]));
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
  for (const auto& [from, to] : kTitles)
    if (text == from) return std::string(to);
  std::string out(text);
  for (const auto& [from, to] : kAdvice) out = replaceWhole(std::move(out), from, to);
  for (const auto& [from, to] : kReplacements) out = replaceWhole(std::move(out), from, to);
  return out;
}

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

std::string ShownWords::adaptKeeping(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = std::string_view::npos, length = 0;
    for (const auto value : values) {
      if (value.empty()) continue;
      const auto found = text.find(value, at);
      if (found < next || (found == next && found != std::string_view::npos && value.size() > length)) {
        next = found;
        length = value.size();
      }
    }
    if (next == std::string_view::npos) break;
    out += adapt(text.substr(at, next - at));
    out.append(text.substr(next, length));
    at = next + length;
  }
  out += adapt(text.substr(std::min(at, text.size())));
  return out;
}

std::string ShownWords::fill(Sentence sentence, std::initializer_list<std::string_view> values) {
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
  while (wordEnd < text.size() && (wordCharacter(text[wordEnd]) || text[wordEnd] == '(' || text[wordEnd] == ')'))
    ++wordEnd;
  return std::string(text.substr(0, at)) + "the helper could not be reached; its background item is " +
         status(text.substr(end, wordEnd - end)) + std::string(text.substr(wordEnd));
}

}  // namespace shell
