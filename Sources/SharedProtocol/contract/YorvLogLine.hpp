// The line format the programs' own logs share.
#pragma once
#include <string>
#include <string_view>

namespace yorv {

// "<ISO 8601 time> <program>[<pid>] <message>" and a line feed; the message is
// written as it is.
std::string logLine(double unixSeconds, std::string_view program, long pid, std::string_view message);

}  // namespace yorv
