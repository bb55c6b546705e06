#include "YorvJSON.hpp"

#include "Crypto.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cstdio>
#include <memory>
#include <new>
#include <set>

namespace yorv {

namespace {

// Lone surrogates travel through nlohmann as a mark: the noncharacter U+FDD0
// followed by the surrogate's four lower-case hex digits, or by "!" for a
// U+FDD0 of the text itself, so every U+FDD0 that reaches the parser or the
// serializer is one of these marks and none is ambiguous.
constexpr std::string_view kMark = "\xEF\xB7\x90";  // U+FDD0 in UTF-8
constexpr std::string_view kMarkEscaped = "\\ufdd0";

// The code unit of "\uXXXX" at `at` (the backslash), or -1.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = platform::hexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::string hex4(unsigned unit) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[(unit >> 12) & 0xF], digits[(unit >> 8) & 0xF], digits[(unit >> 4) & 0xF], digits[unit & 0xF]};
}

// The text with every lone surrogate escape and every U+FDD0 inside a string
// written as a mark; nothing when there is neither. Outside strings nothing
// changes, so a text the parser refuses stays refused.
std::optional<std::string> markedText(std::string_view text) {
  std::string out;
  bool changed = false, inString = false;
  std::size_t copied = 0;
  auto replace = [&](std::size_t at, std::size_t length, const std::string& with) {
    out.append(text.substr(copied, at - copied));
    out += with;
    copied = at + length;
    changed = true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const int unit = escapedUnit(text, i);
      if (unit < 0) {
        ++i;  // the escaped character
        continue;
      }
      if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
        i += 11;  // a pair, as nlohmann reads it
        continue;
      }
      if (isHigh(unit) || isLow(unit)) replace(i, 6, std::string(kMarkEscaped) + hex4(static_cast<unsigned>(unit)));
      else if (unit == 0xFDD0) replace(i, 6, std::string(kMarkEscaped) + "!");
      i += 5;
    } else if (text.substr(i, kMark.size()) == kMark) {
      replace(i, kMark.size(), std::string(kMarkEscaped) + "!");
      i += kMark.size() - 1;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Each mark in `text` back to what it stood for: a U+FDD0, or the lone
// surrogate as its escape (`escaped`, for JSON text) or its three bytes (for
// a string as parsed).
std::string unmarked(std::string_view text, bool escaped) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kMark.size()) != kMark) {
      out.push_back(text[i++]);
      continue;
    }
    i += kMark.size();
    if (i < text.size() && text[i] == '!') {
      out += kMark;
      ++i;
      continue;
    }
    const std::string_view digits = text.substr(i, 4);
    i += digits.size();
    if (escaped) {
      out += "\\u";
      out += digits;
      continue;
    }
    unsigned unit = 0;
    for (char c : digits) unit = unit * 16 + static_cast<unsigned>(platform::hexDigitValue(c));
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
  return out;
}

// A string as parsed from a marked text: each mark back to what it stood for.
void unmarkParsed(std::string& value) {
  if (value.find(kMark) != std::string::npos) value = unmarked(value, false);
}

// The position of the next lone surrogate (three-byte form) in `value`, or npos.
std::size_t nextSurrogate(std::string_view value, std::size_t from = 0) {
  for (std::size_t i = from; i + 2 < value.size(); ++i)
    if (static_cast<unsigned char>(value[i]) == 0xED && (static_cast<unsigned char>(value[i + 1]) & 0xE0) == 0xA0)
      return i;
  return std::string_view::npos;
}

template <class J>
bool holdsSurrogate(const J& value) {
  if (value.is_string()) return nextSurrogate(value.template get_ref<const std::string&>()) != std::string_view::npos;
  if (value.is_array())
    return std::any_of(value.begin(), value.end(), [](const J& inner) { return holdsSurrogate(inner); });
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      if (nextSurrogate(it.key()) != std::string_view::npos || holdsSurrogate(it.value())) return true;
  return false;
}

// A string for the serializer: each lone surrogate and each U+FDD0 as a mark.
std::string markForDump(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value.substr(i, kMark.size()) == kMark) {
      out += kMark;
      out += '!';
      i += kMark.size();
    } else if (nextSurrogate(value.substr(i, 3)) == 0) {
      const unsigned unit = ((static_cast<unsigned char>(value[i]) & 0x0Fu) << 12) |
                            ((static_cast<unsigned char>(value[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(value[i + 2]) & 0x3Fu);
      out += kMark;
      out += hex4(unit);
      i += 3;
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

template <class J>
nlohmann::ordered_json markedCopy(const J& value) {
  if (value.is_string()) return markForDump(value.template get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& inner : value) out.push_back(markedCopy(inner));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
        out.get_ref<nlohmann::ordered_json::object_t&>());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(markForDump(it.key()), markedCopy(it.value()));
    return out;
  }
  return nlohmann::ordered_json(value);
}

// Builds the value from nlohmann's parse events and refuses the text the
// moment it nests beyond the depth, holds more values than the bound or names
// a key twice in one object. The parser keeps the grammar; this keeps the
// rest, in the same single pass. A builder that only checks (`builds`
// false) keeps nothing but the keys of the objects still open.
template <class J, bool builds = true>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(J* root, JsonBounds bounds) : root_(root), bounds_(bounds) {}

  // Why the text was refused, once an event answered false.
  JsonShapeRefusal refusal;

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(number_integer_t value) { return add(value); }
  bool number_unsigned(number_unsigned_t value) { return add(value); }
  bool number_float(number_float_t value, const string_t&) { return add(value); }
  bool string(string_t& value) {
    if (bounds_.loneSurrogates) unmarkParsed(value);
    return add(std::move(value));
  }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const typename J::exception&) {
    refusal = JsonShapeRefusal{};
    return false;
  }

  // The parser hands over each key with its escapes resolved, so "a" and
  // "\u0061" are the same key.
  bool key(string_t& name) {
    if (bounds_.loneSurrogates) unmarkParsed(name);
    if constexpr (!builds) {
      return open_.back().keys.insert(name).second || duplicate(std::move(name));
    } else if constexpr (keepsOrder) {
      // Gathered in a list of its own rather than in the ordered map: the
      // map's search walks every member, and its list copies every member
      // (each a whole subtree) each time it grows, as its constant keys
      // cannot be moved. Each key is held once, in the list.
      auto& gathered = gathered_[open_.size() - 1];
      gathered.members.emplace_back(std::move(name), J());
      if (!gathered.admitLast()) {
        name = std::move(gathered.members.back().first);
        gathered.members.pop_back();
        return duplicate(std::move(name));
      }
      member_ = &gathered.members.back().second;
      return true;
    } else {
      auto [at, added] = members().try_emplace(std::move(name));  // leaves `name` alone when it is there already
      if (!added) return duplicate(std::move(name));
      member_ = &at->second;
      return true;
    }
  }

 private:
  static constexpr bool keepsOrder = requires { typename J::object_t::Container; };

  // The members of an open object whose keys keep their order, in that
  // order, until it closes; and which keys are taken. A few members are
  // compared one by one; past that the keys are kept in a set as views of
  // the keys in the list, whose members never move while it grows, so no
  // key is copied. One is kept for each depth and used again by the next object
  // there, so an object costs no allocation of its own but its map's.
  struct Gathered {
    static constexpr std::size_t kScanned = 8;
    std::deque<std::pair<string_t, J>> members;
    std::set<std::string_view> taken;

    // Whether the member just added names a key no earlier member names.
    bool admitLast() {
      const std::size_t last = members.size() - 1;
      if (last < kScanned) {
        for (std::size_t i = 0; i < last; ++i)
          if (members[i].first == members[last].first) return false;
        return true;
      }
      if (taken.empty())
        for (std::size_t i = 0; i < last; ++i) taken.insert(members[i].first);
      return taken.insert(members[last].first).second;
    }

    // Ready for the next object at its depth.
    void clear() {
      if (!taken.empty()) taken = {};
      members.clear();
    }
  };

  struct Open {
    J* value = nullptr;
    std::set<string_t> keys;  // the keys so far, where the value cannot tell them
  };

  typename J::object_t& members() { return open_.back().value->template get_ref<typename J::object_t&>(); }

  bool counted() {
    if (++values_ <= bounds_.maxValues) return true;
    refusal = {JsonShapeRefusal::Kind::tooManyValues, {}};
    return false;
  }

  bool duplicate(string_t name) {
    refusal = {JsonShapeRefusal::Kind::duplicateKey, std::move(name)};
    return false;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member the last key named.
  J* slot() {
    if (open_.empty()) return root_;
    J& parent = *open_.back().value;
    if (!parent.is_array()) return member_;
    auto& items = parent.template get_ref<typename J::array_t&>();
    items.emplace_back();
    return &items.back();
  }

  template <class V>
  bool add(V&& value) {
    if (!counted()) return false;
    if constexpr (builds) *slot() = J(std::forward<V>(value));
    return true;
  }

  bool open(J empty) {
    if (!counted()) return false;
    if (open_.size() >= bounds_.maxDepth) {
      refusal = {JsonShapeRefusal::Kind::tooDeep, {}};
      return false;
    }
    J* at = nullptr;
    if constexpr (builds) {
      at = slot();
      *at = std::move(empty);
    }
    open_.push_back(Open{at, {}});
    if constexpr (builds && keepsOrder)
      if (gathered_.size() < open_.size()) gathered_.resize(open_.size());
    return true;
  }

  bool close() {
    if constexpr (builds && keepsOrder) {
      if (J& closed = *open_.back().value; closed.is_object()) {
        auto& gathered = gathered_[open_.size() - 1];
        // With one member to spare: a merge adds at most one to an object,
        // and the list's growth would copy every member it holds.
        auto& inOrder = static_cast<typename J::object_t::Container&>(closed.template get_ref<typename J::object_t&>());
        inOrder.reserve(gathered.members.size() + 1);
        for (auto& [name, value] : gathered.members) inOrder.emplace_back(std::move(name), std::move(value));
        gathered.clear();
      }
    }
    open_.pop_back();
    return true;
  }

  J* root_;
  JsonBounds bounds_;
  std::size_t values_ = 0;
  J* member_ = nullptr;
  std::vector<Open> open_;
  // Each open object's members by depth; a deque, so none moves while in use.
  std::deque<Gathered> gathered_;
};

// Reads the text into `root`, or only checks it when `builds` is false.
template <class J, bool builds>
std::optional<JsonShapeRefusal> read(std::string_view bytes, JsonBounds bounds, J* root) {
  // nlohmann's reader skips a byte order mark and takes a NUL where a token
  // may start for the end of the text; a text here is every one of its
  // bytes and nothing else. A NUL anywhere else it refuses itself, so one
  // after the value is the only one left to refuse here, and every refusal
  // still names the first fault in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return JsonShapeRefusal{};
  try {
    std::optional<std::string> marked;
    if (bounds.loneSurrogates) marked = markedText(bytes);
    // Only a marked text has marks to read back.
    bounds.loneSurrogates = marked.has_value();
    const std::string_view text = marked ? std::string_view(*marked) : bytes;
    StrictBuilder<J, builds> builder(root, bounds);
    if (!J::sax_parse(text.data(), text.data() + text.size(), &builder)) return std::move(builder.refusal);
    if (bytes.find('\0') != std::string_view::npos) return JsonShapeRefusal{};
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return JsonShapeRefusal{JsonShapeRefusal::Kind::noMemory, {}};
  } catch (...) {  // std::length_error: the document does not fit
    return JsonShapeRefusal{JsonShapeRefusal::Kind::tooManyValues, {}};
  }
}

}  // namespace

template <class J>
std::expected<J, JsonShapeRefusal> parseJsonWithin(std::string_view bytes, JsonBounds bounds) {
  J root;
  JsonRelease<J> release{root};
  if (auto refused = read<J, true>(bytes, bounds, &root)) return std::unexpected(std::move(*refused));
  return root;
}

template std::expected<Json, JsonShapeRefusal> parseJsonWithin<Json>(std::string_view, JsonBounds);
template std::expected<nlohmann::ordered_json, JsonShapeRefusal> parseJsonWithin<nlohmann::ordered_json>(
    std::string_view, JsonBounds);

template <class J>
std::optional<nlohmann::ordered_json> markLoneSurrogates(const J& value) {
  if (!holdsSurrogate(value)) return std::nullopt;
  return markedCopy(value);
}

template std::optional<nlohmann::ordered_json> markLoneSurrogates<Json>(const Json&);
template std::optional<nlohmann::ordered_json> markLoneSurrogates<nlohmann::ordered_json>(
    const nlohmann::ordered_json&);

std::string unmarkLoneSurrogates(std::string_view text) { return unmarked(text, true); }

std::optional<JsonShapeRefusal> jsonShapeRefusal(std::string_view bytes, JsonBounds bounds) {
  return read<Json, false>(bytes, bounds, nullptr);
}

bool jsonShapeAcceptable(std::string_view bytes) { return !jsonShapeRefusal(bytes, {}); }

std::optional<Json> parseJson(std::string_view bytes) {
  auto parsed = parseJsonWithin(bytes, {});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> dumpJson(const Json& j) {
  try {
    return dumpJsonTellingMemory(j);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> dumpJsonTellingMemory(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

namespace {

// The serializer's output: the only use in this tree of nlohmann's interface
// below `dump`, which gives no say over how its text grows.
class ThroughSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  ThroughSink(std::string& out, const std::function<void(std::string&, std::size_t)>& room)
      : out_(out), room_(room) {}
  void write_character(char c) override {
    room_(out_, 1);
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t n) override {
    room_(out_, n);
    out_.append(s, n);
  }

 private:
  std::string& out_;
  const std::function<void(std::string&, std::size_t)>& room_;
};

}  // namespace

template <class J>
void dumpThrough(const J& value, int indent, std::string& out,
                 const std::function<void(std::string& out, std::size_t more)>& room) {
  nlohmann::detail::serializer<J> serializer(std::make_shared<ThroughSink>(out, room), ' ',
                                             J::error_handler_t::strict);
  serializer.dump(value, indent >= 0, false, static_cast<unsigned>(std::max(indent, 0)));
}

template void dumpThrough<Json>(const Json&, int, std::string&,
                                const std::function<void(std::string&, std::size_t)>&);
template void dumpThrough<nlohmann::ordered_json>(const nlohmann::ordered_json&, int, std::string&,
                                                  const std::function<void(std::string&, std::size_t)>&);

std::optional<std::string> dumpSecretJson(const Json& j, std::string_view end) {
  // Grown by hand: a larger buffer takes the text and the one it outgrew is
  // wiped before it is freed.
  const std::function<void(std::string&, std::size_t)> room = [](std::string& out, std::size_t more) {
    if (out.capacity() - out.size() >= more) return;
    std::string bigger;
    bigger.reserve(std::max(out.capacity() * 2, out.size() + more));
    bigger.append(out);
    platform::wipeSecret(out);
    out.swap(bigger);
  };
  std::string out;
  out.reserve(256);
  try {
    dumpThrough(j, -1, out, room);
    room(out, end.size());
    out.append(end);
  } catch (...) {
    platform::wipeSecret(out);
    return std::nullopt;
  }
  return out;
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
