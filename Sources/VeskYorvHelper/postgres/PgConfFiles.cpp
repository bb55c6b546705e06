// The two settings files of the data directory that the helper touches:
// the include in postgresql.conf and the app's old lines in postgresql.auto.conf.
#include "postgres/PgConf.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "postgres/PgText.hpp"

namespace helper {

namespace {

// Settings files are small; anything past this is not one.
constexpr std::size_t settingsFileLimit = 16 * 1024 * 1024;

// Gives nothing for a file that is unreadable, over the limit or not valid UTF-8. Lossy decoding
// changes invalid bytes, so a difference from the original reveals them, and such a file is never
// written back altered.
std::optional<std::string> readUTF8(const std::string& path) {
  auto bytes = platform::readFileBounded(path, settingsFileLimit);
  if (!bytes || platform::decodeUTF8Lossy(*bytes) != *bytes) return std::nullopt;
  return bytes;
}

}  // namespace

// An unreadable postgresql.conf is an error here, because without the include the server would not
// read the managed settings. Repeated calls leave the file alone once the include is found.
YorvResult<> PgConf::ensureInclude(const std::string& dataDirectory) {
  const std::string path = dataDirectory + "/postgresql.conf";
  auto text = readUTF8(path);
  if (!text) return yorvFail("cannot read " + path + " to add the app's own settings include");
  auto updated = withInclude(*text);
  if (!updated) return {};
  if (auto r = AppHome::publish(*updated, path, true); !r) return r;
  Log::write("added the vesk-managed.conf include to postgresql.conf");
  return {};
}

// Unlike ensureInclude, this treats an unreadable or absent file as nothing to migrate and
// succeeds.
YorvResult<> PgConf::migrateAutoConf(const std::string& dataDirectory) {
  const std::string path = dataDirectory + "/postgresql.auto.conf";
  auto text = readUTF8(path);
  if (!text) return {};
  // Either marker shows that the app wrote this file, so it is replaced whole with the stock text.
  if (text->find(marker) != std::string::npos || text->find(olderMarker) != std::string::npos) {
    if (auto r = AppHome::publish(stockAutoConf, path, true); !r) return r;
    Log::write(
        "moved this app's settings out of postgresql.auto.conf into vesk-managed.conf \u2014 that file belongs to "
        "ALTER SYSTEM");
    return {};
  }
  // ALTER SYSTEM rewrites this file without its comments, so the app's settings can outlive their
  // marker. They are then picked out line by line and the rest is kept.
  auto separated = withoutOurSettings(*text, dataDirectory);
  if (separated.removed.empty()) return {};
  if (auto r = AppHome::publish(separated.kept, path, true); !r) return r;
  Log::write("took " + std::to_string(separated.removed.size()) +
             " setting(s) this app had written into postgresql.auto.conf back into vesk-managed.conf: " +
             pgtext::join(separated.removed, ", "));
  return {};
}

}  // namespace helper
