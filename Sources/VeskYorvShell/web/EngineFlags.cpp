#include "web/EngineFlags.hpp"

#include "TextFields.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace shell {

namespace {

// The engine's switches that decide where a connection goes (proxies) and
// which addresses a peer connection may use.
constexpr std::array<std::string_view, 7> windowsSwitches{
    "no-proxy-server",       "proxy-server",      "proxy-pac-url",
    "proxy-auto-detect",     "proxy-bypass-list", "webrtc-ip-handling-policy",
    "force-webrtc-ip-handling-policy"};

bool isMarker(std::string_view argument) {
  const std::string_view marker = EngineFlags::marker;
  return argument.size() == marker.size() &&
         std::ranges::equal(argument, marker, [](unsigned char a, unsigned char b) {
           return std::tolower(a) == std::tolower(b);
         });
}

std::optional<std::string>& started() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::vector<std::string> EngineFlags::split(std::string_view text) {
  // Only a space parts switches: a tab or a line break belongs to the switch
  // it stands in. A double quote, wherever it stands, holds spaces together
  // up to the next one (or to the end), and both go.
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, any = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && c == ' ') {
      if (any) out.push_back(std::exchange(current, {}));
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) out.push_back(current);
  return out;
}

std::string_view EngineFlags::trimmed(std::string_view argument) {
  // The blanks the engine trims from both ends of every argument before it
  // reads it as a switch: space, tab, line feed, vertical tab, form feed
  // and carriage return.
  return platform::trimmed(argument, platform::asciiWhitespace);
}

std::optional<std::string_view> EngineFlags::switchName(std::string_view argument) {
  // The engine trims the argument, then takes "--" or "-" before a name;
  // "--" alone ends the switches and "-" alone is an argument.
  argument = trimmed(argument);
  const std::size_t prefix = argument.starts_with("--") ? 2 : argument.starts_with("-") ? 1 : 0;
  if (prefix == 0 || prefix == argument.size()) return std::nullopt;
  const std::string_view rest = argument.substr(prefix);
  return rest.substr(0, rest.find('='));
}

bool EngineFlags::decidedByTheWindow(std::string_view name) {
  return std::ranges::find(windowsSwitches, name) != windowsSwitches.end();
}

EngineFlags::Arguments EngineFlags::arguments(const std::vector<std::string>& argv,
                                              const std::optional<std::string>& flags,
                                              const std::vector<std::string>& ours) {
  Arguments out;
  std::vector<std::string> persons;
  bool engines = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0 && !engines && isMarker(argv[i])) {
      engines = true;
      continue;
    }
    (engines ? persons : out.arguments).push_back(argv[i]);
  }
  if (flags)
    for (auto& flag : split(*flags)) persons.push_back(std::move(flag));

  out.arguments.emplace_back(marker);
  out.arguments.insert(out.arguments.end(), ours.begin(), ours.end());
  for (auto& argument : persons) {
    const auto name = switchName(argument);
    if (name && decidedByTheWindow(*name)) {
      const std::string_view switch_ = trimmed(argument);
      std::string written(switch_.substr(0, switch_.find('=')));
      if (std::ranges::find(out.leftOut, written) == out.leftOut.end()) out.leftOut.push_back(std::move(written));
      continue;
    }
    out.arguments.push_back(std::move(argument));
  }
  return out;
}

std::vector<std::string> EngineFlags::engineView(const std::vector<std::string>& applicationArguments) {
  const auto first = std::ranges::find_if(applicationArguments.begin() + (applicationArguments.empty() ? 0 : 1),
                                          applicationArguments.end(), isMarker);
  if (first == applicationArguments.end()) return {};
  return {first + 1, applicationArguments.end()};
}

bool EngineFlags::holds(const std::vector<std::string>& view, const std::vector<std::string>& ours) {
  if (ours.empty() || view.size() < ours.size() || !std::equal(ours.begin(), ours.end(), view.begin())) return false;
  return std::ranges::none_of(view.begin() + static_cast<std::ptrdiff_t>(ours.size()), view.end(),
                              [](const std::string& argument) {
                                const auto name = switchName(argument);
                                return name && decidedByTheWindow(*name);
                              });
}

std::string EngineFlags::leftOutLine(const std::vector<std::string>& leftOut) {
  if (leftOut.empty()) return {};
  std::string names;
  for (const auto& name : leftOut) names += (names.empty() ? "" : ", ") + name;
  return "engine switches left out: " + names + " (the window decides proxies and WebRTC's addresses itself)";
}

void EngineFlags::rememberAsStarted(std::optional<std::string> value) { started() = std::move(value); }

const std::optional<std::string>& EngineFlags::asStarted() { return started(); }

}  // namespace shell
