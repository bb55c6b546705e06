#include "YorvJSON.hpp"

#include <charconv>
#include <cstdio>
#include <set>

namespace yorv {

namespace {

// One forward pass over the text, building nothing but the keys of the objects
// still open: the grammar, the nesting depth, the number of values and
// duplicate keys. Whatever passes it is small enough to build.
class ShapeCheck {
 public:
  ShapeCheck(std::string_view text, JsonBounds bounds) : s_(text), bounds_(bounds) {}

  // Why run() refused the text.
  JsonShapeRefusal refusal;

  bool run() {
    enum class Expect { value, valueOrClose, keyOrClose, key, colon, commaOrClose };
    Expect expect = Expect::value;
    for (;;) {
      skipSpace();
      if (at_ == s_.size()) return false;  // the text ended inside a value
      const char c = s_[at_];
      switch (expect) {
        case Expect::valueOrClose:
          if (c == ']') {
            ++at_;
            if (!close(false)) return false;
            break;
          }
          [[fallthrough]];
        case Expect::value:
          if (!value()) return false;
          break;
        case Expect::keyOrClose:
          if (c == '}') {
            ++at_;
            if (!close(true)) return false;
            break;
          }
          [[fallthrough]];
        case Expect::key: {
          std::string key;
          if (c != '"' || !string(&key)) return false;
          if (auto [at, added] = open_.back().keys.insert(std::move(key)); !added) {
            refusal = {JsonShapeRefusal::Kind::duplicateKey, *at};
            return false;
          }
          expect = Expect::colon;
          continue;
        }
        case Expect::colon:
          if (c != ':') return false;
          ++at_;
          expect = Expect::value;
          continue;
        case Expect::commaOrClose:
          if (c == ',') {
            ++at_;
            expect = open_.back().object ? Expect::key : Expect::value;
            continue;
          }
          if (c != (open_.back().object ? '}' : ']')) return false;
          ++at_;
          if (!close(open_.back().object)) return false;
          break;
      }
      // A value has just ended, or a container has just opened.
      if (opened_) {
        opened_ = false;
        expect = open_.back().object ? Expect::keyOrClose : Expect::valueOrClose;
        continue;
      }
      if (open_.empty()) {
        skipSpace();
        return at_ == s_.size();  // anything after the one value, a NUL too, is an error
      }
      expect = Expect::commaOrClose;
    }
  }

 private:
  struct Open {
    bool object = false;
    std::set<std::string> keys;
  };

  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  bool counted() {
    if (++values_ <= bounds_.maxValues) return true;
    refusal = {JsonShapeRefusal::Kind::tooManyValues, {}};
    return false;
  }

  bool close(bool object) {
    if (open_.empty() || open_.back().object != object) return false;
    open_.pop_back();
    return true;
  }

  bool value() {
    if (!counted()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      if (open_.size() >= bounds_.maxDepth) {
        refusal = {JsonShapeRefusal::Kind::tooDeep, {}};
        return false;
      }
      ++at_;
      open_.push_back(Open{c == '{', {}});
      opened_ = true;
      return true;
    }
    if (c == '"') return string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"})
      if (s_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    return false;
  }

  bool digits() {
    const std::size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool number() {
    if (s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0')
      ++at_;
    else if (!digits())
      return false;
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool unit(std::uint32_t& out) {
    if (at_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(s_[at_++]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string from its opening quote; `decoded` (for keys) receives its text
  // with the escapes resolved, so "a" and "\u0061" are the same key.
  bool string(std::string* decoded) {
    ++at_;
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // a raw control character, NUL among them
      if (c != '\\') {
        if (decoded) decoded->push_back(static_cast<char>(c));
        continue;
      }
      if (at_ == s_.size()) return false;
      const char e = s_[at_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!unit(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (at_ + 2 > s_.size() || s_[at_] != '\\' || s_[at_ + 1] != 'u') return false;
            at_ += 2;
            if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (decoded) appendUtf8(*decoded, cp);
          continue;
        }
        default: return false;
      }
      if (decoded) decoded->push_back(plain);
    }
    return false;
  }

  std::string_view s_;
  JsonBounds bounds_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
  bool opened_ = false;
  std::vector<Open> open_;
};

}  // namespace

std::optional<JsonShapeRefusal> jsonShapeRefusal(std::string_view bytes, JsonBounds bounds) {
  try {
    ShapeCheck check(bytes, bounds);
    if (check.run()) return std::nullopt;
    return check.refusal;
  } catch (...) {  // no memory for the keys: refuse the text, keep the process
    return JsonShapeRefusal{JsonShapeRefusal::Kind::tooManyValues, {}};
  }
}

bool jsonShapeAcceptable(std::string_view bytes) { return !jsonShapeRefusal(bytes, {}); }

std::expected<Json, JsonShapeRefusal> parseJsonWithin(std::string_view bytes, JsonBounds bounds) {
  if (auto refused = jsonShapeRefusal(bytes, bounds)) return std::unexpected(std::move(*refused));
  try {
    Json j = Json::parse(bytes.data(), bytes.data() + bytes.size(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::unexpected(JsonShapeRefusal{});
    return j;
  } catch (...) {  // std::bad_alloc: the document does not fit
    return std::unexpected(JsonShapeRefusal{JsonShapeRefusal::Kind::tooManyValues, {}});
  }
}

std::optional<Json> parseJson(std::string_view bytes) {
  auto parsed = parseJsonWithin(bytes, {});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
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
