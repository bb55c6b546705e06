/*
 * Joins the time, program, bracketed process number and message with plain appends, then closes
 * with one line feed.
 */
#include "YorvLogLine.hpp"

#include "YorvFormat.hpp"

namespace yorv {

std::string logLine(double unixSeconds, std::string_view program, long pid, std::string_view message) {
  std::string out = iso8601(unixSeconds);
  out += " ";
  out.append(program);
  out += "[" + std::to_string(pid) + "] ";
  out.append(message);
  out += "\n";
  return out;
}

}  // namespace yorv
