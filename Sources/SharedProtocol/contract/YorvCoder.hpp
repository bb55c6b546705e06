// What a record's header needs of the one JSON layer: the date on the wire,
// the raw texts of enumerations, and the coder's entry points, declared. The
// codec itself lives in YorvJSON.hpp, which only the files that build or read
// JSON include.
//
// Each record's codec is compiled once: its header says
//
//     YORV_RECORD(yorv::YorvThing)
//
// after the record (at namespace scope, outside any class), and its module's
// RecordCodecs.cpp says YORV_RECORD_CODEC(yorv::YorvThing). Files that encode,
// decode or only pass the record along then compile no codec of it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace yorv {

using Json = nlohmann::json;

// ---------------------------------------------------------------- dates
// A date on the wire: seconds, with fraction, since 2001-01-01 00:00:00 UTC.
struct YorvDate {
  double sinceReference = 0;
  static constexpr double referenceUnix = 978307200.0;

  static YorvDate fromUnix(double unixSeconds) { return YorvDate{unixSeconds - referenceUnix}; }
  double unix() const { return sinceReference + referenceUnix; }
  auto operator<=>(const YorvDate&) const = default;
};

// ---------------------------------------------------------------- enums
template <class E>
struct YorvEnumTable;  // specialised by YORV_ENUM

template <class E>
concept YorvEnum = requires { YorvEnumTable<E>::entries; };

template <YorvEnum E>
constexpr std::string_view rawValue(E e) {
  for (const auto& [v, raw] : YorvEnumTable<E>::entries)
    if (v == e) return raw;
  return {};
}

template <YorvEnum E>
constexpr std::optional<E> fromRaw(std::string_view raw) {
  for (const auto& [v, r] : YorvEnumTable<E>::entries)
    if (r == raw) return v;
  return std::nullopt;
}

template <YorvEnum E>
constexpr auto allCases() {
  std::array<E, std::size(YorvEnumTable<E>::entries)> out{};
  std::size_t i = 0;
  for (const auto& [v, raw] : YorvEnumTable<E>::entries) out[i++] = v;
  return out;
}

// YORV_ENUM(Type, {Type::a, "a"}, {Type::b, "b"}) — at namespace yorv scope.
#define YORV_ENUM(E, ...)                                                   \
  template <>                                                               \
  struct YorvEnumTable<E> {                                                 \
    static constexpr std::pair<E, std::string_view> entries[] = {__VA_ARGS__}; \
  };

// ---------------------------------------------------------------- the codec, declared
// Defined in YorvJSON.hpp.
template <class T>
struct JsonCodec;

// A record (a type with `fields(IO&)`) read from and written to one JSON object.
template <class T>
bool readRecord(const Json& j, T& value);
template <class T>
bool writeRecord(Json& j, const T& value);

template <class T>
std::optional<Json> toJson(const T& value);
template <class T>
std::optional<T> fromJson(const Json& j);

// The one JSON encoder and decoder of the envelope and of the helper's JSON
// state files. Encoding never fails; decoding answers nothing for bytes that do
// not decode as the expected type.
struct YorvCoder {
  // What every failed encoding returns: a failed reply of version 7.
  static constexpr std::string_view fallback = R"({"v":7,"ok":false,"error":"encode failed"})";

  template <class T>
  static std::string encode(const T& value);

  template <class T>
  static std::optional<T> decode(std::string_view bytes);
};

static_assert(YorvCoder::fallback.size() == 42);

}  // namespace yorv

// The codec of record T is compiled elsewhere (declares it; next to the record).
#define YORV_RECORD(T)                                                          \
  extern template bool yorv::readRecord<T>(const ::yorv::Json&, T&);           \
  extern template bool yorv::writeRecord<T>(::yorv::Json&, const T&);          \
  extern template std::optional<::yorv::Json> yorv::toJson<T>(const T&);       \
  extern template std::optional<T> yorv::fromJson<T>(const ::yorv::Json&);     \
  extern template std::string yorv::YorvCoder::encode<T>(const T&);            \
  extern template std::optional<T> yorv::YorvCoder::decode<T>(std::string_view);

// The codec of record T is compiled here (in the module's RecordCodecs.cpp,
// after YorvJSON.hpp and the record's header).
#define YORV_RECORD_CODEC(T)                                             \
  template bool yorv::readRecord<T>(const ::yorv::Json&, T&);            \
  template bool yorv::writeRecord<T>(::yorv::Json&, const T&);           \
  template std::optional<::yorv::Json> yorv::toJson<T>(const T&);        \
  template std::optional<T> yorv::fromJson<T>(const ::yorv::Json&);      \
  template std::string yorv::YorvCoder::encode<T>(const T&);             \
  template std::optional<T> yorv::YorvCoder::decode<T>(std::string_view);
