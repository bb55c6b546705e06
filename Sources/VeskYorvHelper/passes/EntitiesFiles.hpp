// The topics switch as read from entities-setting.json, the downloaded model's
// folder and the topics report, and deleting the model under the topics lock.
// Nothing here follows a symbolic link inside the app home's model folders.
#pragma once
#include "YorvEntities.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace helper {

struct EntitiesSettingFile {
  // Never fails: problems read as an unreadable setting; no file reads as on.
  static yorv::YorvEntitiesSetting read(const std::string& home);
};

struct EntitiesModelFiles {
  static constexpr const char* modelFolder = "models";
  static constexpr const char* lockFile = ".entities-job.lock";
  static constexpr const char* deletingPrefix = ".models-deleting-";
  static constexpr const char* statusFile = ".entities.json";

  // The bytes of the regular files under a folder, never following a link;
  // nothing when it is not a folder or holds no entry at all.
  static std::optional<std::int64_t> bytes(const std::string& folder);
  static yorv::YorvEntitiesReport report(const std::string& home, yorv::YorvLibraryMode mode, bool running,
                                         const std::optional<std::string>& note);
  // Moves models/ aside and sweeps every moved-aside folder, holding the
  // topics lock without waiting; the sentence for the person either way.
  static std::expected<std::string, std::string> remove(const std::string& home, std::int32_t helperPID, double now);
};

}  // namespace helper
