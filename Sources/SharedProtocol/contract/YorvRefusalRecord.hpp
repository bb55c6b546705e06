// The record the helper leaves when it will not start, which the shell's
// window reads to say why.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace yorv {

// The refusal record: compact JSON with the keys in sorted order
// ({"at":…,"exit_code":…,"pid":…,"reason":…}), no trailing line feed. Nothing
// when the reason cannot be written as JSON text.
std::optional<std::string> refusalRecordText(int code, std::string_view reason, pid_t pid, double unixNow);

}  // namespace yorv
