#include "YorvJSON.hpp"

#include <charconv>
#include <cstdio>
#include <set>

namespace yorv {

namespace {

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
  bool string(string_t& value) { return add(std::move(value)); }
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
    if constexpr (!builds) {
      return open_.back().keys.insert(name).second || duplicate(std::move(name));
    } else if constexpr (keepsOrder) {
      // Appended without the ordered map's own search, which walks every
      // member: a file of many keys would cost their square.
      if (!open_.back().keys.insert(name).second) return duplicate(std::move(name));
      auto& inOrder = static_cast<typename J::object_t::Container&>(members());
      inOrder.emplace_back(std::move(name), J());
      member_ = &inOrder.back().second;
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
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  J* root_;
  JsonBounds bounds_;
  std::size_t values_ = 0;
  J* member_ = nullptr;
  std::vector<Open> open_;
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
    StrictBuilder<J, builds> builder(root, bounds);
    if (!J::sax_parse(bytes.data(), bytes.data() + bytes.size(), &builder)) return std::move(builder.refusal);
    if (bytes.find('\0') != std::string_view::npos) return JsonShapeRefusal{};
    return std::nullopt;
  } catch (...) {  // std::bad_alloc: the document does not fit
    return JsonShapeRefusal{JsonShapeRefusal::Kind::tooManyValues, {}};
  }
}

}  // namespace

template <class J>
std::expected<J, JsonShapeRefusal> parseJsonWithin(std::string_view bytes, JsonBounds bounds) {
  J root;
  if (auto refused = read<J, true>(bytes, bounds, &root)) return std::unexpected(std::move(*refused));
  return root;
}

template std::expected<Json, JsonShapeRefusal> parseJsonWithin<Json>(std::string_view, JsonBounds);
template std::expected<nlohmann::ordered_json, JsonShapeRefusal> parseJsonWithin<nlohmann::ordered_json>(
    std::string_view, JsonBounds);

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
