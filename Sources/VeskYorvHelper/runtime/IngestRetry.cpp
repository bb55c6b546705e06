/*
 * Turns what is known about the ingest worker into the words used in the roles file: a cause for
 * its failures and a state. It also builds a comparison key from the document. The functions keep
 * no state.
 */
#include "runtime/IngestRetry.hpp"
#include "YorvJSON.hpp"

#include <algorithm>
#include <cctype>

namespace helper {

std::string_view IngestFailureCause::rawValue() const { return kind == Kind::diskFull ? "disk_full" : "crashing"; }

IngestFailureCause IngestFailureCause::classify(const std::optional<std::string>& lastLine,
                                           const std::optional<yorv::YorvDiskSpace::Reading>& disk) {
  if (lastLine) {
    std::string lower = *lastLine;
    // tolower is defined only for unsigned char values and EOF, so the lambda takes its byte
    // unsigned.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* words : {"no space left on device", "errno 28", "enospc"})
      if (lower.find(words) != std::string::npos) return diskFull();
  }
  if (disk)
    if (const auto* measured = std::get_if<yorv::YorvDiskSpace::Measured>(&*disk))
      if (measured->free < yorv::YorvDiskSpace::lowBytes) return diskFull();
  return crashing();
}

std::string RolesFile::ingestState(const std::optional<yorv::YorvLane>& lane,
                                   const std::optional<IngestRetryWait>& wait, bool planned) {
  if (!planned) return "not_run";
  // An active wait outranks the lane: a failed lane reads "retrying", not "restarting".
  if (wait && wait->active()) return "retrying";
  if (!lane) return "waiting";
  switch (lane->health) {
    case yorv::YorvHealth::starting: return "starting";
    case yorv::YorvHealth::ready: return "running";
    case yorv::YorvHealth::failed: return "restarting";
    case yorv::YorvHealth::unknown: break;
  }
  return "waiting";
}

std::string RolesFile::changeKey(const yorv::Json& document) {
  yorv::Json copy = document;
  // Documents that differ only in this field give equal keys.
  if (copy.is_object()) copy.erase("written_at");
  try {
    // Object keys are kept sorted; text that is not UTF-8 is repaired.
    return copy.dump(-1, ' ', false, yorv::Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

}  // namespace helper
