#include "YorvJSON.hpp"

#include <charconv>
#include <cstdio>

namespace yorv {

std::optional<Json> parseJson(std::string_view bytes) {
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<std::string> dumpJson(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> dumpJsonPretty(const Json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

static bool layoutSpaced(const Json& j, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closePad(static_cast<std::size_t>(depth) * 2, ' ');
  if (j.is_object()) {
    if (j.empty()) {
      out += "{}";
      return true;
    }
    out += "{\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {  // the object keeps its keys sorted
      if (!first) out += ",\n";
      first = false;
      auto key = dumpJson(Json(it.key()));
      if (!key) return false;
      out += pad + *key + " : ";
      if (!layoutSpaced(it.value(), depth + 1, out)) return false;
    }
    out += "\n" + closePad + "}";
    return true;
  }
  if (j.is_array()) {
    if (j.empty()) {
      out += "[]";
      return true;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : j) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      if (!layoutSpaced(e, depth + 1, out)) return false;
    }
    out += "\n" + closePad + "]";
    return true;
  }
  auto scalar = dumpJson(j);
  if (!scalar) return false;
  out += *scalar;
  return true;
}

std::optional<std::string> dumpJsonPrettySpaced(const Json& j) {
  std::string out;
  if (!layoutSpaced(j, 0, out)) return std::nullopt;
  return out;
}

std::string formatNumberShortest(double value) {
  if (!std::isfinite(value)) return "0";
  if (value == 0) return "0";
  // Shortest round-trip digits in scientific form, then laid out positionally.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // value = 0.d1d2d3… × 10^(exponent+1)
  int pointPos = exponent + 1;
  std::string out;
  if (pointPos <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pointPos), '0') + digits;
  } else if (static_cast<std::size_t>(pointPos) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(pointPos) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pointPos)) + "." + digits.substr(static_cast<std::size_t>(pointPos));
  }
  return negative ? "-" + out : out;
}

}  // namespace yorv
