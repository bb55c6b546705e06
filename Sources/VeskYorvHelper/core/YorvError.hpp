// The helper's single error kind: one whole sentence, shown as it is.
#pragma once
#include <expected>
#include <string>

namespace helper {

struct YorvError {
  std::string message;
  // The error number of the system call that failed, when one did; lets a
  // caller tell "already exists" from other failures without reading words.
  int code = 0;

  YorvError() = default;
  explicit YorvError(std::string sentence, int errorNumber = 0)
      : message(std::move(sentence)), code(errorNumber) {}

  const std::string& description() const { return message; }
  bool operator==(const YorvError&) const = default;
};

template <class T = void>
using YorvResult = std::expected<T, YorvError>;

inline std::unexpected<YorvError> yorvFail(std::string sentence, int errorNumber = 0) {
  return std::unexpected(YorvError(std::move(sentence), errorNumber));
}

}  // namespace helper
