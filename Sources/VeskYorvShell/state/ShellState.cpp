/*
 * Turns the window's remembered location and zoom into JSON text and back, and replaces state
 * files on disk. Reading is forgiving: text that is no JSON object gives the whole default state,
 * while a bad field falls back by itself. Encoding and writing are separate steps: `encode` just
 * returns text, and `publish` writes whatever bytes it is given, opening the parent folder and
 * leaving the rest to `publishAt`.
 */
#include "ShellState.hpp"
#include "YorvJSON.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "FileReplace.hpp"
#include "Files.hpp"
#include "YorvSafeWrite.hpp"
#include "log/AppLog.hpp"

namespace shell {

namespace {

// A state file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kStateFileLimit = 1 << 20;

}  // namespace

// The finite test comes first because NaN fails both comparisons and would be returned as it is.
// 0.2 gives 0.5 and 7 gives 3.0, while 1.3 is kept although it is no step of the ladder.
double ShellState::clampedZoom(double zoom) {
  if (!std::isfinite(zoom)) return 1.0;
  if (zoom <= 0.5) return 0.5;
  if (zoom > 3.0) return 3.0;
  return zoom;
}

ShellState ShellStateStore::load(const std::string& root) {
  const std::string path = root + "/state/shell.json";
  auto data = platform::readPlainFile(path, kStateFileLimit, /*followLinks=*/false);
  if (!data) {
    // A missing file is an ordinary case and goes unlogged; another refusal leaves a line in the
    // log. Both give the default state.
    if (data.error() != platform::ReadRefusal::missing)
      AppLog::write("shell state: " + path + " " + std::string(platform::describe(data.error())) +
                    "; using the default state");
    return ShellState{};
  }
  return decode(*data);
}

ShellState ShellStateStore::decode(std::string_view data) {
  auto json = yorv::parseJson(data);
  if (!json || !json->is_object()) return ShellState{};
  ShellState state;
  // Location and zoom are read independently, so a rejected path does not lose a good zoom.
  state.location = location(*json);
  auto zoom = json->find("zoom");
  state.zoom = ShellState::clampedZoom(zoom != json->end() && zoom->is_number() ? zoom->get<double>() : 1.0);
  return state;
}

// A "path" key decides alone: once it is present, a flaw in it or in its query gives the default
// location, and "surface" is not consulted. "surface" counts just for objects without a path.
AppLocation ShellStateStore::location(const yorv::Json& object) {
  const AppLocation fallback = AppLocation::defaultLocation();
  auto path = object.find("path");
  if (path != object.end()) {
    if (!path->is_string()) return fallback;
    std::optional<std::string> query;
    auto q = object.find("query");
    if (q != object.end()) {
      if (!q->is_string()) return fallback;
      query = q->get<std::string>();
    }
    const auto& p = path->get_ref<const std::string&>();
    if (!AppLocation::valid(p) || !AppLocation::recognises(p)) return fallback;
    auto cleaned = AppLocation::cleaned(query ? std::optional<std::string_view>(*query) : std::nullopt);
    if (!cleaned) return fallback;
    AppLocation out{p, std::nullopt};
    // A query that is empty after cleaning is stored as no query, so both forms compare equal.
    if (!cleaned->empty()) out.query = *cleaned;
    return out;
  }
  AppSurface surface = AppSurface::today;
  auto s = object.find("surface");
  if (s != object.end() && s->is_string())
    surface = AppSurfaces::fromRaw(s->get_ref<const std::string&>()).value_or(AppSurface::today);
  auto surfacePath = AppSurfaces::path(surface);
  if (AppLocation::valid(surfacePath) && AppLocation::recognises(surfacePath)) return AppLocation{surfacePath, std::nullopt};
  return fallback;
}

std::string ShellStateStore::encode(const ShellState& state) {
  yorv::Json object = yorv::Json::object();
  object["path"] = state.location.path;
  // Derived from the path, so the two keys cannot disagree; a path that belongs to no surface is
  // written as today.
  object["surface"] = std::string(AppSurfaces::rawValue(AppSurfaces::of(state.location.path).value_or(AppSurface::today)));
  object["theme"] = "dark";
  object["zoom"] = ShellState::clampedZoom(state.zoom);
  if (state.location.query) object["query"] = *state.location.query;
  return yorv::dumpJsonPretty(object).value_or("{}");
}

bool ShellStateStore::publish(std::string_view data, const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  // "/shell.json" has its slash at 0, where the substring would be empty, so the root is named
  // outright.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // Checked before the folders are made, so a refused name creates nothing on disk.
  if (!yorv::YorvSafeWrite::isOneComponent(name)) return false;
  (void)platform::makeDirectories(parent);
  // This open is the real test that the folder is there, which is why the result of making it is
  // dropped.
  yorv::YorvDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  return publishAt(data, folder.get(), name);
}

bool ShellStateStore::publishAt(std::string_view data, int folder, const std::string& name) {
  // Repeated here because this method can be called directly, and the name also goes into the
  // unlink below.
  if (!yorv::YorvSafeWrite::isOneComponent(name)) return false;
  // Earlier builds staged this file under ".<name>.<pid>" and removed whatever
  // stood there first: a file or a link left at that name goes, unfollowed.
  ::unlinkat(folder, ("." + name + "." + std::to_string(::getpid())).c_str(), 0);
  return platform::replaceFile(folder, name, data, {.mode = 0600}).has_value();
}

}  // namespace shell
