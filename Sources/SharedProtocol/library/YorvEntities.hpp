// Topics: the on/off setting file, the report the helper sends, the Topics
// section's state derived from it, and the shared sentences.
#pragma once
#include "YorvCopy.hpp"
#include "YorvCoder.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {

// The user's switch, kept in "entities-setting.json" in the app home.
struct YorvEntitiesSetting {
  static constexpr const char* fileName = "entities-setting.json";
  static constexpr std::size_t maximumBytes = 65536;
  static constexpr const char* notJSON = "entities-setting.json is not readable JSON";
  static constexpr const char* noSwitch = "entities-setting.json does not say on or off";

  enum class Kind { on, off, unreadable };
  Kind kind = Kind::on;
  std::optional<double> changedAt;  // Unix seconds of the last change (on and off)
  std::string reason;               // unreadable only

  static YorvEntitiesSetting on(std::optional<double> changedAt = std::nullopt) { return {Kind::on, changedAt, {}}; }
  static YorvEntitiesSetting off(std::optional<double> changedAt = std::nullopt) { return {Kind::off, changedAt, {}}; }
  static YorvEntitiesSetting unreadable(std::string reason) {
    return {Kind::unreadable, std::nullopt, std::move(reason)};
  }

  bool allowsWork() const { return kind == Kind::on; }

  // The file's content; no data (the file does not exist) reads as on.
  static YorvEntitiesSetting decode(const std::optional<std::string>& data);
  // The file's bytes: {"changed_at":<n>,"enabled":<b>,"version":1} and a line
  // feed; {"enabled":<b>} when the time is not a finite number.
  static std::string encode(bool enabled, double changedAt);

  bool operator==(const YorvEntitiesSetting&) const = default;
};

// The state of the switch and of the model download.
struct YorvEntitiesReport {
  std::optional<YorvLibraryMode> libraryMode;
  std::optional<bool> enabled;
  std::optional<std::string> settingError;
  std::optional<std::string> phase;  // "downloading", "verifying", "ready", "failed"
  std::optional<std::int64_t> bytes;
  std::optional<std::int64_t> total;
  std::optional<std::string> error;
  std::optional<std::string> errorKind;  // "load": this build cannot load the model
  bool stopped = false;
  bool running = false;
  bool modelOnDisk = false;
  std::optional<std::int64_t> modelBytes;
  std::optional<std::string> note;

  template <class IO>
  void fields(IO& io) {
    io("libraryMode", libraryMode);
    io("enabled", enabled);
    io("settingError", settingError);
    io("phase", phase);
    io("bytes", bytes);
    io("total", total);
    io("error", error);
    io("errorKind", errorKind);
    io("stopped", stopped);
    io("running", running);
    io("modelOnDisk", modelOnDisk);
    io("modelBytes", modelBytes);
    io("note", note);
  }
  bool operator==(const YorvEntitiesReport&) const = default;
};
YORV_RECORD(yorv::YorvEntitiesReport)

struct YorvEntitiesCopy {
  static constexpr std::int64_t downloadBytes = 400658291;
  static constexpr std::int64_t downloadMB = downloadBytes / 1000000;
  static constexpr std::int64_t installedMB = 445;
  static constexpr const char* installNeedsGB = "1.1";
  static constexpr const char* place = "Settings \u203a Library \u203a Topics";
  static constexpr const char* notManaged =
      "Topics come from the installation this app reads; it extracts none itself.";
  static constexpr const char* turnOffFirst = "Turn Topics off first, then delete the downloaded model.";
  static constexpr const char* stillStopping = "A topics pass is still stopping. Try again in a minute.";
  static constexpr const char* readOnly =
      "This library is read-only. Choose the app's own library from Library to change Topics.";

  static inline const std::string toggleTitle =
      "Topics (people, tools and projects in your sessions) \u2014 downloads a " + std::to_string(downloadMB) +
      " MB language model once";
  static inline const std::string sizeNote =
      "The model takes about " + std::to_string(installedMB) + " MB on disk, and the download needs about " +
      installNeedsGB +
      " GB free while it installs. It comes from GitHub (the spaCy project's release); nothing from your library is "
      "sent.";
  static inline const std::string installLatest = std::string("Install the latest ") + YorvCopy::product + ".";
};

// The Topics section's controls and status line.
struct YorvEntitiesPaneState {
  bool toggleOn = false;
  bool toggleEnabled = false;
  bool retryEnabled = false;
  bool deleteEnabled = false;
  std::string line;

  // `unreachable`: why no report came (the helper did not answer, refused,
  // or sent none).
  static YorvEntitiesPaneState make(const std::optional<YorvEntitiesReport>& report,
                                    const std::optional<std::string>& unreachable);
  bool operator==(const YorvEntitiesPaneState&) const = default;
};

}  // namespace yorv
