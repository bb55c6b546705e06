/*
 * Turns values into script text in two passes: json makes compact text of the payload, and literal
 * quotes that text so it can stand as a string argument. The page's function therefore receives a
 * string, not an object. A payload that cannot be written is replaced, so call still returns a
 * complete statement.
 */
#include "web/WebBridge.hpp"

#include "log/AppLog.hpp"

#include "YorvJSON.hpp"

namespace shell {

namespace {

std::string typeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::binary: return "binary";
    default: return value.type_name();
  }
}

}  // namespace

std::optional<std::string> WebBridge::json(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) {
    AppLog::write("refusing to send a value to a page that is not a JSON object: " + typeName(value));
    return std::nullopt;
  }
  auto text = yorv::dumpJson(value);
  if (!text) AppLog::write("a payload for a page could not be serialised");
  return text;
}

std::optional<std::string> WebBridge::literal(std::string_view text) {
  // json refuses a bare string, so the text travels in a one-element array whose brackets are cut
  // off again: ["a"] becomes "a".
  nlohmann::json one = nlohmann::json::array();
  one.push_back(std::string(text));
  auto array = json(one);
  if (!array || array->size() < 2) return std::nullopt;
  return array->substr(1, array->size() - 2);
}

std::string WebBridge::call(std::string_view function, const nlohmann::json& payload) {
  auto argumentOf = [](const nlohmann::json& value) -> std::optional<std::string> {
    auto text = json(value);
    return text ? literal(*text) : std::nullopt;
  };
  auto argument = argumentOf(payload);
  // Reached for a bare value or text that cannot be serialised; the page is still called, with an
  // error.
  if (!argument) argument = argumentOf(nlohmann::json{{"error", "this app could not render that answer"}});
  return std::string(function) + "(" + argument.value_or("\"{}\"") + ");";
}

std::string WebBridge::failureScript(std::string_view url) {
  const std::string inner = call("window.veskShell.pageLoadFailed", nlohmann::json{{"url", std::string(url)}});
  // inner already ends in ";", which closes the return statement.
  return "(function(){if (!window.veskShell || !window.veskShell.pageLoadFailed) return false; return " + inner +
         "})()";
}

}  // namespace shell
