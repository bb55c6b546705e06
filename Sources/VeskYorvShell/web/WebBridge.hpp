// The one way the shell hands values to a page script: compact JSON text,
// written into the script only as a string literal.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct WebBridge {
  // Compact JSON text of an object or array; none (and a log line) for any
  // other top level or for text that is not valid UTF-8.
  static std::optional<std::string> json(const nlohmann::json& value);
  // The JSON string literal, quotes included, that denotes the text.
  static std::optional<std::string> literal(std::string_view text);
  // function + "(" + the payload's JSON text as one string literal + ");",
  // falling back to an error payload, then to the literal of "{}".
  static std::string call(std::string_view function, const nlohmann::json& payload);
  // Asks a page to show its own load-failure view; false when it has none.
  static std::string failureScript(std::string_view url);
};

}  // namespace shell
