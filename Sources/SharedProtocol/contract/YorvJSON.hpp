// The one strict JSON layer that every record of the shared module is read and
// written through.
//
// A record describes its fields once, in a member template:
//
//     struct YorvThing {
//       std::string name;
//       std::optional<std::int64_t> count;
//       template <class IO> void fields(IO& io) { io("name", name); io("count", count); }
//     };
//
// and the same description drives both directions:
//   - a required field (any non-optional type) is always written; reading it
//     fails when it is missing, null or of the wrong type;
//   - a std::optional field is written only when it holds a value (or as null
//     when the writer is asked to write absent values as null); missing or
//     null read as absent;
//   - unknown keys are ignored at every level; a key given twice in one
//     object makes the text unreadable;
//   - any failure makes the whole document undecodable.
// Enumerations register their raw texts with YORV_ENUM; an unknown raw text is
// a failure. Booleans are never numbers and numbers never booleans. Integer
// fields take JSON numbers without a fraction. Non-finite floating-point
// values cannot be written.
//
// Only the files that build or read JSON include this header; a record's own
// header includes YorvCoder.hpp, and its codec is compiled once (YORV_RECORD).
#pragma once

#include "YorvCoder.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace yorv {

// ---------------------------------------------------------------- release
// Empties `value` from its leaves up, so that destroying it needs no memory:
// nlohmann's destructor takes room to flatten a value that holds others, and
// a destructor that cannot have it ends the process. Every value this layer
// builds is released so on every way out, when memory runs out half way
// included. The depth is the bound of whatever built the value.
template <class J>
void releaseJson(J& value) noexcept {
  if (value.is_object()) {
    auto& members = value.template get_ref<typename J::object_t&>();
    for (auto& member : members) releaseJson(member.second);
    members.clear();
  } else if (value.is_array()) {
    auto& items = value.template get_ref<typename J::array_t&>();
    for (auto& item : items) releaseJson(item);
    items.clear();
  }
}

// Releases a value as its scope ends, however it ends: one moved away is
// left alone (moved from, it holds nothing).
template <class J>
struct JsonRelease {
  J& value;
  ~JsonRelease() { releaseJson(value); }
};

// ---------------------------------------------------------------- value codecs
// JsonCodec<T>: read(const Json&, T&) -> bool ; write(Json&, const T&) -> bool

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <>
struct JsonCodec<bool> {
  static bool read(const Json& j, bool& v) {
    if (!j.is_boolean()) return false;
    v = j.get<bool>();
    return true;
  }
  static bool write(Json& j, const bool& v) {
    j = v;
    return true;
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct JsonCodec<I> {
  static bool read(const Json& j, I& v) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
      v = static_cast<I>(u);
      return true;
    }
    if (j.is_number_integer()) {
      auto s = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) return false;
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
          return false;
      }
      v = static_cast<I>(s);
      return true;
    }
    if (j.is_number_float()) {
      // Only a whole number in range (1e3, 12.0); never a fraction.
      double d = j.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return false;
      if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
          d >= static_cast<double>(std::numeric_limits<I>::max()))
        return false;
      v = static_cast<I>(d);
      return true;
    }
    return false;
  }
  static bool write(Json& j, const I& v) {
    j = v;
    return true;
  }
};

template <>
struct JsonCodec<double> {
  static bool read(const Json& j, double& v) {
    if (!j.is_number()) return false;
    v = j.get<double>();
    return true;
  }
  static bool write(Json& j, const double& v) {
    if (!std::isfinite(v)) return false;
    j = v;
    return true;
  }
};

template <>
struct JsonCodec<std::string> {
  static bool read(const Json& j, std::string& v) {
    if (!j.is_string()) return false;
    v = j.get<std::string>();
    return true;
  }
  static bool write(Json& j, const std::string& v) {
    j = v;
    return true;
  }
};

template <>
struct JsonCodec<YorvDate> {
  static bool read(const Json& j, YorvDate& v) { return JsonCodec<double>::read(j, v.sinceReference); }
  static bool write(Json& j, const YorvDate& v) { return JsonCodec<double>::write(j, v.sinceReference); }
};

// Raw JSON passes through untouched.
template <>
struct JsonCodec<Json> {
  static bool read(const Json& j, Json& v) {
    v = j;
    return true;
  }
  static bool write(Json& j, const Json& v) {
    j = v;
    return true;
  }
};

template <YorvEnum E>
struct JsonCodec<E> {
  static bool read(const Json& j, E& v) {
    if (!j.is_string()) return false;
    auto e = fromRaw<E>(j.get_ref<const std::string&>());
    if (!e) return false;
    v = *e;
    return true;
  }
  static bool write(Json& j, const E& v) {
    auto raw = rawValue(v);
    if (raw.empty() && !fromRaw<E>("")) return false;
    j = std::string(raw);
    return true;
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static bool read(const Json& j, std::vector<T>& v) {
    if (!j.is_array()) return false;
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) {
      T item{};
      if (!JsonCodec<T>::read(e, item)) return false;
      out.push_back(std::move(item));
    }
    v = std::move(out);
    return true;
  }
  static bool write(Json& j, const std::vector<T>& v) {
    j = Json::array();
    for (const auto& e : v) {
      Json item;
      JsonRelease<Json> release{item};
      if (!JsonCodec<T>::write(item, e)) return false;
      j.push_back(std::move(item));
    }
    return true;
  }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static bool read(const Json& j, std::map<std::string, T>& v) {
    if (!j.is_object()) return false;
    std::map<std::string, T> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T item{};
      if (!JsonCodec<T>::read(it.value(), item)) return false;
      out.emplace(it.key(), std::move(item));
    }
    v = std::move(out);
    return true;
  }
  static bool write(Json& j, const std::map<std::string, T>& v) {
    j = Json::object();
    for (const auto& [k, e] : v) {
      Json item;
      JsonRelease<Json> release{item};
      if (!JsonCodec<T>::write(item, e)) return false;
      j[k] = std::move(item);
    }
    return true;
  }
};

// ---------------------------------------------------------------- field walkers
struct FieldReader {
  const Json& object;
  bool ok = true;

  template <class T>
  void operator()(std::string_view key, T& value) {
    if (!ok) return;
    auto it = object.find(key);
    if constexpr (is_optional<T>::value) {
      if (it == object.end() || it->is_null()) {
        value.reset();
        return;
      }
      typename T::value_type inner{};
      if (!JsonCodec<typename T::value_type>::read(*it, inner)) {
        ok = false;
        return;
      }
      value = std::move(inner);
    } else {
      if (it == object.end() || it->is_null() || !JsonCodec<T>::read(*it, value)) ok = false;
    }
  }
  // A field the record reads leniently: a missing, null or ill-typed value
  // leaves `value` as it was instead of failing the record.
  template <class T>
  void lenient(std::string_view key, T& value) {
    if (!ok) return;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return;
    T tmp{};
    if (JsonCodec<T>::read(*it, tmp)) value = std::move(tmp);
  }
  void fail() { ok = false; }
  static constexpr bool reading = true;
};

struct FieldWriter {
  Json object = Json::object();
  bool ok = true;
  bool nullForAbsent = false;  // some payload files write absent values as null
  ~FieldWriter() { releaseJson(object); }

  template <class T>
  void operator()(std::string_view key, const T& value) {
    if (!ok) return;
    if constexpr (is_optional<T>::value) {
      if (!value) {
        if (nullForAbsent) object[std::string(key)] = nullptr;
        return;
      }
      Json j;
      JsonRelease<Json> release{j};
      if (!JsonCodec<typename T::value_type>::write(j, *value)) {
        ok = false;
        return;
      }
      object[std::string(key)] = std::move(j);
    } else {
      Json j;
      JsonRelease<Json> release{j};
      if (!JsonCodec<T>::write(j, value)) {
        ok = false;
        return;
      }
      object[std::string(key)] = std::move(j);
    }
  }
  template <class T>
  void lenient(std::string_view key, const T& value) {
    (*this)(key, value);
  }
  void fail() { ok = false; }
  static constexpr bool reading = false;
};

template <class T>
concept YorvRecord = requires(T& t, FieldReader& r, FieldWriter& w) {
  t.fields(r);
  t.fields(w);
};

template <YorvRecord T>
struct JsonCodec<T> {
  static bool read(const Json& j, T& v) { return readRecord(j, v); }
  static bool write(Json& j, const T& v) { return writeRecord(j, v); }
};

template <class T>
bool readRecord(const Json& j, T& v) {
  if (!j.is_object()) return false;
  FieldReader r{j};
  T tmp{};
  tmp.fields(r);
  if (!r.ok) return false;
  v = std::move(tmp);
  return true;
}

template <class T>
bool writeRecord(Json& j, const T& v) {
  FieldWriter w;
  const_cast<T&>(v).fields(w);
  if (!w.ok) return false;
  j = std::move(w.object);
  return true;
}

// ---------------------------------------------------------------- whole documents
// Bounds on any text read: nesting (objects and arrays inside each other) and
// values in all, far above what any record of the contract needs.
inline constexpr std::size_t kJsonMaxDepth = 64;
inline constexpr std::size_t kJsonMaxValues = 1000000;

// Bounds of one read; the defaults are the ones above.
struct JsonBounds {
  std::size_t maxDepth = kJsonMaxDepth;
  std::size_t maxValues = kJsonMaxValues;
  // Takes an escaped half of a UTF-16 pair standing alone ("\ud83d", valid
  // JSON text that other programs write when they cut text inside an emoji)
  // and keeps it in the string as its three-byte form (WTF-8), so the value
  // can be written back with the same escape (markLoneSurrogates). Off, such
  // a text is refused as nlohmann's grammar refuses it.
  bool loneSurrogates = false;
};

// Why a text was refused: its grammar (a NUL or a byte order mark, anything
// after the value too), nesting beyond the depth, more values than the bound,
// a key twice in one object (`key` holds it, escapes resolved), or memory
// that ran out while it was read (the text may be sound: a caller that
// answers for it says that, not that the text is wrong).
struct JsonShapeRefusal {
  enum class Kind { grammar, tooDeep, tooManyValues, duplicateKey, noMemory };
  Kind kind = Kind::grammar;
  std::string key;
};

// Reads exactly `bytes.size()` bytes of JSON text in one pass, without
// throwing: nlohmann's parser for the grammar, with the bounds and the
// duplicate keys checked as each value arrives, so a refused text is never
// built beyond the point where it went wrong. Compiled once, in YorvJSON.cpp,
// for Json and for nlohmann::ordered_json (a client's file whose keys keep
// their order).
template <class J = Json>
std::expected<J, JsonShapeRefusal> parseJsonWithin(std::string_view bytes, JsonBounds bounds);

// Writing back what a read with `loneSurrogates` took: a copy of `value`
// whose strings and keys carry each lone surrogate, and each U+FDD0 of the
// text, in a form nlohmann's serializer writes (keys kept in the value's
// order); nothing when the value holds no lone surrogate.
// `unmarkLoneSurrogates` turns the serializer's text of that copy into JSON
// text with every lone surrogate escaped as "\udXXX" again.
template <class J>
std::optional<nlohmann::ordered_json> markLoneSurrogates(const J& value);
std::string unmarkLoneSurrogates(std::string_view text);

// The same within the default bounds; nothing for malformed text, text over
// the bounds or a duplicate key.
std::optional<Json> parseJson(std::string_view bytes);

// Whether parseJsonWithin takes the text, and why not.
std::optional<JsonShapeRefusal> jsonShapeRefusal(std::string_view bytes, JsonBounds bounds);
// Whether parseJson takes the text: one JSON value (whitespace around it
// only) within the default bounds, with no key twice in any object.
bool jsonShapeAcceptable(std::string_view bytes);

// Compact text ("{"a":1}") without throwing; nothing when the value holds text
// that is not valid UTF-8.
std::optional<std::string> dumpJson(const Json& j);
// The same for a caller that tells memory run out from a value that cannot
// be written: std::bad_alloc is thrown, not answered with nothing.
std::optional<std::string> dumpJsonTellingMemory(const Json& j);

// The compact text of a value that carries a secret, byte for byte as
// dumpJson writes it, followed by `end`. Every buffer the text outgrows on the
// way is wiped (platform::wipeSecret) before it is freed, so the returned text
// is the only one left holding the secret; nothing when dumpJson gives nothing.
std::optional<std::string> dumpSecretJson(const Json& j, std::string_view end = {});

// nlohmann's serializer appending the text of `value` to `out` (indented by
// `indent` spaces, compact when it is below 0), with `room(out, more)` called
// before each append of `more` bytes: the caller grows `out` its own way, or
// throws to stop the text there. Compiled for Json and nlohmann::ordered_json.
template <class J>
void dumpThrough(const J& value, int indent, std::string& out,
                 const std::function<void(std::string& out, std::size_t more)>& room);

// Pretty text with two-space indentation and sorted keys.
std::optional<std::string> dumpJsonPretty(const Json& j, int indent = 2);

// Pretty text in the layout of the files that other readers compare byte for
// byte: keys sorted, two-space indentation, " : " between key and value,
// "," at the end of every member line but the last, no final line break:
//   {
//     "a" : true,
//     "b" : null
//   }
// Empty objects and arrays are "{}" and "[]"; scalars as dumpJson writes them.
std::optional<std::string> dumpJsonPrettySpaced(const Json& j);

template <class T>
std::optional<Json> toJson(const T& value) {
  Json j;
  JsonRelease<Json> release{j};
  if (!JsonCodec<T>::write(j, value)) return std::nullopt;
  return j;
}

template <class T>
std::optional<T> fromJson(const Json& j) {
  T value{};
  if (!JsonCodec<T>::read(j, value)) return std::nullopt;
  return value;
}

template <class T>
std::string YorvCoder::encode(const T& value) {
  auto j = toJson(value);
  if (!j) return std::string(fallback);
  auto text = dumpJson(*j);
  if (!text) return std::string(fallback);
  return *text;
}

template <class T>
std::optional<T> YorvCoder::decode(std::string_view bytes) {
  auto j = parseJson(bytes);
  if (!j) return std::nullopt;
  return fromJson<T>(*j);
}

// The shortest text that reads back as the same double, always in plain
// positional form ("1700000000", "0.25", never "1e+09" and never a trailing ".0").
std::string formatNumberShortest(double value);

}  // namespace yorv
