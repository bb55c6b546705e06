/*
 * Answers one topics operation per call and ends, unless it refuses, in a freshly built report. A
 * status request goes straight to the report; the switch and the deletion first pass the
 * library-mode check. The switch changes the schedule and writes the setting file, while deletion
 * insists on the setting being off and no pass being recorded before it touches the model folder.
 */
#include "passes/EntitiesControl.hpp"

#include "passes/EntitiesFiles.hpp"

#include "core/AppHome.hpp"

namespace helper {

std::expected<yorv::YorvEntitiesReport, std::string> EntitiesControl::answer(yorv::YorvOp op,
                                                                            const std::optional<std::string>& value,
                                                                            const Context& c) {
  using yorv::YorvOp;
  const bool running = c.schedule.pid() > 0;
  if (op == YorvOp::entitiesStatus) return EntitiesModelFiles::report(c.home, c.mode, running, std::nullopt);
  if (c.mode == yorv::YorvLibraryMode::existing) return std::unexpected(yorv::YorvEntitiesCopy::readOnly);
  if (op != YorvOp::entitiesSet && op != YorvOp::entitiesDeleteModel)
    return std::unexpected(std::string(yorv::rawValue(op)) + " is not a Topics operation");

  if (op == YorvOp::entitiesDeleteModel) {
    // An unreadable setting is refused here as well as an enabled one, because a pass could start
    // again while the files go.
    if (EntitiesSettingFile::read(c.home).kind != yorv::YorvEntitiesSetting::Kind::off)
      return std::unexpected(yorv::YorvEntitiesCopy::turnOffFirst);
    if (c.schedule.pid() != 0) return std::unexpected(yorv::YorvEntitiesCopy::stillStopping);
    auto removed = EntitiesModelFiles::remove(c.home, c.helperPID, c.now);
    if (!removed) return std::unexpected(removed.error());
    return EntitiesModelFiles::report(c.home, yorv::YorvLibraryMode::managed, c.schedule.pid() > 0, *removed);
  }

  // A missing value differs from both words and is refused here, so the dereference below has a
  // value to read.
  if (value != "on" && value != "off") return std::unexpected(neitherOnNorOff);
  const bool on = *value == "on";
  // Stopping comes before the write, so the file does not say off while this schedule's pass still
  // runs. It can block for up to 13 seconds.
  if (!on) c.schedule.cancel();
  const std::string path = c.home + "/" + yorv::YorvEntitiesSetting::fileName;
  if (auto published = AppHome::publish(yorv::YorvEntitiesSetting::encode(on, c.now), path, true); !published)
    return std::unexpected("The Topics setting could not be saved (" + published.error().description() +
                           "). Open Logs, then click it again.");
  std::string note;
  if (on) {
    // A running pass keeps its course, since finish() sets the next due time itself. With none,
    // now = 1000 gives 1002 instead of the 600 second wait of a first tick.
    if (c.schedule.pid() == 0) c.schedule.setDue(c.now + 2);
    note = "Topics are on. The app downloads the language model (" + std::to_string(yorv::YorvEntitiesCopy::downloadMB) +
           " MB) if it is not here yet.";
  } else {
    note = "Topics are off. Nothing is downloaded or extracted.";
  }
  return EntitiesModelFiles::report(c.home, yorv::YorvLibraryMode::managed, c.schedule.pid() > 0, note);
}

}  // namespace helper
