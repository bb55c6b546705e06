/*
 * Reads and writes the Topics switch file, and turns the helper's report into the controls and
 * status line of the Topics section. decode accepts both forms encode writes and does not look at
 * the version. make works from a report alone and returns at the first case that fits: no report,
 * a library that is not managed, an unreadable switch, switched off, then the download phase.
 * Later cases rely on the earlier ones having returned, so their order matters.
 */
#include "YorvEntities.hpp"
#include "YorvJSON.hpp"

#include <cmath>

namespace yorv {

YorvEntitiesSetting YorvEntitiesSetting::decode(const std::optional<std::string>& data) {
  if (!data) return on();
  // The size is tested before parsing, so an oversized file never reaches the parser; exactly
  // 65536 bytes still passes.
  if (data->size() > maximumBytes) return unreadable(notJSON);
  auto j = parseJson(*data);
  if (!j || !j->is_object()) return unreadable(notJSON);
  auto enabled = j->find("enabled");
  // A missing or non-boolean switch becomes unreadable, not on, so allowsWork stays false until a
  // choice can be read.
  if (enabled == j->end() || !enabled->is_boolean()) return unreadable(noSwitch);
  std::optional<double> changedAt;
  auto at = j->find("changed_at");
  // The time is optional: if it is absent, not a number, zero or negative, just the time is
  // dropped and the switch still counts.
  if (at != j->end() && at->is_number()) {
    double d = at->get<double>();
    if (d > 0) changedAt = d;
  }
  return enabled->get<bool>() ? on(changedAt) : off(changedAt);
}

std::string YorvEntitiesSetting::encode(bool enabled, double changedAt) {
  const char* word = enabled ? "true" : "false";
  // JSON has no way to write NaN or infinity, so the time is left out.
  if (!std::isfinite(changedAt)) return std::string("{\"enabled\":") + word + "}\n";
  return "{\"changed_at\":" + formatNumberShortest(changedAt) + ",\"enabled\":" + word + ",\"version\":1}\n";
}

YorvEntitiesPaneState YorvEntitiesPaneState::make(const std::optional<YorvEntitiesReport>& report,
                                                  const std::optional<std::string>& unreachable) {
  if (!report) {
    if (!unreachable) return {false, false, false, false, "Checking\u2026"};
    return {false, false, false, false, "Could not read the Topics setting: " + *unreachable};
  }
  const YorvEntitiesReport& r = *report;
  // A report without a library mode also ends here, since an empty optional never equals managed.
  if (r.libraryMode != YorvLibraryMode::managed) return {false, false, false, false, YorvEntitiesCopy::notManaged};
  // The toggle shows off but stays usable, so that a new choice can be made.
  if (!r.enabled)
    return {false, true, false, false,
            "The Topics setting could not be read (" + r.settingError.value_or("unknown") +
                "), so Topics are off. Choose again to set it."};
  if (!*r.enabled) {
    std::string line = "Off: nothing is downloaded or extracted.";
    if (r.modelOnDisk) {
      std::string size = r.modelBytes ? std::to_string(*r.modelBytes / 1000000) + " MB" : "some space";
      line += " The downloaded model uses " + size + " here.";
    }
    // Deleting is offered only here, with Topics off, the model on disk and nothing running.
    return {false, true, false, r.modelOnDisk && !r.running, line};
  }
  const std::string phase = r.phase.value_or("");
  auto errorLead = [&](const std::string& otherwise) { return r.error ? *r.error + ". " : otherwise; };
  if (r.phase && phase == "downloading") {
    std::int64_t n = r.bytes ? *r.bytes / 1000000 : 0;
    // Without a total, 400 stands in, the same figure downloadMB gives for 400658291 bytes.
    // Amounts are cut to whole megabytes, so 1999999 bytes shows as 1.
    std::int64_t m = r.total ? *r.total / 1000000 : 400;
    return {true, true, false, false,
            "Downloading the language model: " + std::to_string(n) + " of " + std::to_string(m) + " MB."};
  }
  if (r.phase && phase == "verifying") return {true, true, false, false, "Checking the downloaded language model."};
  if (r.phase && phase == "ready")
    return {true, true, false, false, "On: the language model is installed; topics are extracted once a day."};
  if (r.phase && phase == "failed") {
    // A load failure comes before the stopped case and offers no retry; the two cases below offer
    // one unless a run is in progress.
    if (r.errorKind && *r.errorKind == "load")
      return {true, true, false, false,
              errorLead("This build cannot load the language model. ") + YorvEntitiesCopy::installLatest};
    if (r.stopped)
      return {true, true, !r.running, false,
              errorLead("") +
                  "The app stopped downloading after repeated bad downloads. Click Download Again to try once more."};
    return {true, true, !r.running, false,
            errorLead("The last download failed. ") + "The app tries again by itself, or click Download Again."};
  }
  // Reached with no phase, and also with a phase word none of the tests above knows.
  return {true, true, false, false,
          "On: the app downloads the language model (" + std::to_string(YorvEntitiesCopy::downloadMB) +
              " MB) a few minutes after it starts."};
}

}  // namespace yorv
