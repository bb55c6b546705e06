// The answers to "entities.status", "entities.set" and "entities.delete-model":
// the topics report, the switch (stopping a running pass before it is turned
// off, pulling the next pass forward when it is turned on) and the model's
// deletion. The caller runs it on the runtime queue, which owns the schedule.
#pragma once
#include "passes/EntitiesSchedule.hpp"

#include "YorvEntities.hpp"
#include "YorvOp.hpp"

#include <expected>
#include <optional>
#include <string>

namespace helper {

struct EntitiesControl {
  struct Context {
    std::string home;  // the app home
    yorv::YorvLibraryMode mode = yorv::YorvLibraryMode::managed;
    EntitiesSchedule& schedule;
    std::int32_t helperPID = 0;
    double now = 0;
  };

  static constexpr const char* neitherOnNorOff = "The Topics switch sent neither on nor off. Click it again.";

  static std::expected<yorv::YorvEntitiesReport, std::string> answer(yorv::YorvOp op,
                                                                    const std::optional<std::string>& value,
                                                                    const Context& context);
};

}  // namespace helper
