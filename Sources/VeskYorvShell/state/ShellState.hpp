// What the main window remembers across launches (its page, theme and zoom) as
// `state/shell.json`, and the shell's one crash-safe writer for its state files.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "YorvCoder.hpp"
#include "location/AppLocation.hpp"

namespace shell {


struct ShellState {
  AppLocation location = AppLocation::defaultLocation();
  double zoom = 1.0;

  // Paths, queries and zooms equal.
  bool operator==(const ShellState& other) const {
    return location == other.location && zoom == other.zoom;
  }

  // The steps of the zoom commands.
  static constexpr std::array<double, 13> zoomLadder = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                        1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
  // Not finite → 1.0, at or below 0.5 → 0.5, above 3.0 → 3.0, else as it is.
  static double clampedZoom(double zoom);
};

struct ShellStateStore {
  // `<root>/state/shell.json`; any problem gives the default state.
  static ShellState load(const std::string& root);
  static ShellState decode(std::string_view data);
  static AppLocation location(const yorv::Json& object);
  // Pretty JSON with sorted keys; "{}" should encoding fail.
  static std::string encode(const ShellState& state);

  // Replaces the file at `path` with `data` through a private temporary file in
  // the same folder (0600; the folder made 0700 when missing), flushed to disk
  // and renamed over it. True when the file now holds exactly the data; the old
  // file is left whole otherwise. Writes of one path must not overlap.
  static bool publish(std::string_view data, const std::string& path);
  // The same for the file `name` in the open folder `folder`, never leaving it.
  static bool publishAt(std::string_view data, int folder, const std::string& name);
};

}  // namespace shell
