#include "YorvRefusalRecord.hpp"

#include "YorvFormat.hpp"
#include "YorvJSON.hpp"

namespace yorv {

std::optional<std::string> refusalRecordText(int code, std::string_view reason, pid_t pid, double unixNow) {
  // A JSON object keeps its keys sorted, which is the record's fixed order.
  Json j = Json::object();
  j["at"] = iso8601(unixNow);
  j["exit_code"] = code;
  j["pid"] = static_cast<std::int64_t>(pid);
  j["reason"] = std::string(reason);
  return dumpJson(j);
}

}  // namespace yorv
