// Reading and writing the sizing and preload records, and the machine's memory.
#include "postgres/PgSizing.hpp"
#include "YorvJSON.hpp"

#include "Files.hpp"
#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "postgres/PgText.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace helper {

namespace {

// Both record kinds are written through here. Encoding ends before AppHome::publish is called, so
// a record that cannot be encoded leaves whatever is at the path alone. Errors name only the last
// path component.
template <class T>
YorvResult<> publishRecord(const T& record, const std::string& path) {
  auto j = yorv::toJson(record);
  if (!j) return yorvFail("could not encode " + pgtext::lastComponent(path));
  auto text = yorv::dumpJsonPretty(*j);
  if (!text) return yorvFail("could not encode " + pgtext::lastComponent(path));
  return AppHome::publish(*text, path, true);
}

}  // namespace

// Keeps three outcomes apart: no file, a file that cannot be used, and a record that decoded and
// passed implausibility(). A caller holding a valid record can rely on its sizes being within the
// ceiling and dated.
PgSizing::RecordRead PgSizing::readRecord(const std::string& path) {
  const std::string name = pgtext::lastComponent(path);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. Another error, such as a directory that may not be searched,
    // is invalid, so trouble is not mistaken for a first start.
    if (errno == ENOENT) return RecordRead::absent();
    return RecordRead::invalid("cannot stat " + name + ": " + platform::errnoText(errno));
  }
  auto bytes = AppHome::boundedRead(path, 1048576);
  if (!bytes) return RecordRead::invalid(name + " is not a readable regular file");
  auto record = yorv::YorvCoder::decode<Record>(*bytes);
  if (!record) return RecordRead::invalid(name + " is not a sizing record");
  if (auto why = implausibility(*record)) return RecordRead::invalid(*why);
  return RecordRead::valid(*record);
}

YorvResult<> PgSizing::writeRecord(const Record& record, const std::string& path) { return publishRecord(record, path); }

YorvResult<> PgSizing::writePreloadRecord(const PreloadRecord& record, const std::string& path) {
  return publishRecord(record, path);
}

// Gives the smallest limit found on any level of the process's memory groups, or nothing when no
// level holds a number.
std::optional<std::uint64_t> PgSizing::cgroupMemoryLimit(std::string_view procSelfCgroup, const FileReader& read,
                                                          const std::string& mountRoot) {
  std::optional<std::uint64_t> limit;
  auto consider = [&](const std::string& file) {
    auto text = read(file);
    if (!text) return;
    const auto value = platform::trimmed(*text, platform::asciiWhitespace);
    // A level without a limit reads "max", which is no decimal and so leaves the smallest value so
    // far as it was.
    if (auto n = pgtext::parseDecimal<std::uint64_t>(value, false)) limit = limit ? std::min(*limit, *n) : *n;
  };
  // Every level from the group up to the root bounds the process.
  auto upwards = [&](const std::string& base, std::string group, const char* file) {
    // The loop below ends only at "/". A relative group would shrink to "." and stay there for
    // ever, since parentPath(".") is "." again.
    if (group.empty() || group[0] != '/') return;
    for (;;) {
      // For group "/a/b" this reads base/a/b/file, base/a/file and base/file; the root adds
      // nothing, to avoid a doubled slash.
      consider(base + (group == "/" ? "" : group) + "/" + file);
      if (group == "/") break;
      group = pgtext::parentPath(group);
    }
  };
  for (const auto& line : pgtext::split(procSelfCgroup, '\n')) {
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    // Only the first two colons separate fields, so a group path may itself contain colons.
    auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    // "0::/x" is the unified hierarchy, while "4:memory:/x" leads to the memory controller's own
    // tree. When both occur, the smallest value of either wins.
    if (id == "0" && controllers.empty()) {
      upwards(mountRoot, group, "memory.max");
    } else {
      for (const auto& c : pgtext::split(controllers, ','))
        if (c == "memory") upwards(mountRoot + "/memory", group, "memory.limit_in_bytes");
    }
  }
  return limit;
}

std::optional<std::uint64_t> PgSizing::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return std::nullopt;
  std::uint64_t machine = 0;
  // A product past 64 bits becomes the largest value, so the minimum with a group limit below
  // still works.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize), &machine))
    machine = UINT64_MAX;
  auto cgroupText = platform::readFileBounded("/proc/self/cgroup", 65536);
  if (!cgroupText) return machine;
  auto limit = cgroupMemoryLimit(*cgroupText, [](const std::string& p) { return platform::readFileBounded(p, 4096); });
  // A limit of zero is ignored, and one above the machine's memory changes nothing.
  if (limit && *limit > 0) return std::min(machine, *limit);
  return machine;
}

}  // namespace helper
