// The one JSON encoder and decoder of the envelope and of the helper's JSON
// state files. Encoding never fails; decoding answers nothing for bytes that do
// not decode as the expected type.
#pragma once
#include "YorvJSON.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace yorv {

struct YorvCoder {
  // What every failed encoding returns: a failed reply of version 7.
  static constexpr std::string_view fallback = R"({"v":7,"ok":false,"error":"encode failed"})";

  template <class T>
  static std::string encode(const T& value) {
    auto j = toJson(value);
    if (!j) return std::string(fallback);
    auto text = dumpJson(*j);
    if (!text) return std::string(fallback);
    return *text;
  }

  template <class T>
  static std::optional<T> decode(std::string_view bytes) {
    auto j = parseJson(bytes);
    if (!j) return std::nullopt;
    return fromJson<T>(*j);
  }
};

static_assert(YorvCoder::fallback.size() == 42);

}  // namespace yorv
