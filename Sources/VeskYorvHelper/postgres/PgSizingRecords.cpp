// What a start learns for the next one: the sizing record, the probes that
// feed it, the preload record and the preload module choice.
#include "postgres/PgSizing.hpp"

#include "postgres/PgText.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace helper {

// Returns the first reason to distrust a record, or nothing. The vector pair is checked first, so
// its fault hides one in the library pair.
std::optional<std::string> PgSizing::implausibility(const Record& r) {
  auto pair = [](const char* key, const std::optional<std::uint64_t>& size,
                 const std::optional<std::string>& at) -> std::optional<std::string> {
    // A time without a size passes: nextRecord() writes just that when the probe found no vector
    // index. The reverse, a size without a readable time, is refused.
    if (!size) return std::nullopt;
    if (*size > ceiling) return std::string(key) + " " + std::to_string(*size) + " is past 1 PiB";
    if (!at || !readISODate(*at)) return std::string(key) + " has no measurement time";
    return std::nullopt;
  };
  if (auto s = pair("vector_index_bytes", r.vectorIndexBytes, r.vectorMeasuredAt)) return s;
  return pair("library_bytes", r.libraryBytes, r.libraryMeasuredAt);
}

// Merges this start's two measurements into the previous record. The vector half and the library
// half move separately, so a failed probe or walk keeps the older figure together with its older
// time.
PgSizing::Record PgSizing::nextRecord(const std::optional<Record>& previous, const VectorProbe& probe,
                                      const Measurement& walk, double now) {
  const std::string stamp = isoDate(now);
  Record next = previous.value_or(Record{});
  switch (probe.kind) {
    case VectorProbe::Kind::measured:
      next.vectorIndexBytes = probe.bytes;
      next.vectorIndex = probe.index;
      next.vectorMeasuredAt = stamp;
      break;
    case VectorProbe::Kind::none:
      // Having no index is an answer, not a failure: the old size and name must go, or a dropped
      // index would go on being counted, and the time says when this was learned.
      next.vectorIndexBytes.reset();
      next.vectorIndex.reset();
      next.vectorMeasuredAt = stamp;
      break;
    case VectorProbe::Kind::failed:
      break;
  }
  // Any other kind of result leaves the previous size and its stamp in place.
  if (walk.kind == Measurement::Kind::measured) {
    next.libraryBytes = walk.bytes;
    next.libraryMeasuredAt = stamp;
  }
  bool unchanged = false;
  if (previous) {
    Record a = next, b = *previous;
    // Taking over the version makes the comparison cover only the other fields. The stamps are
    // among them, so a new measurement with a new stamp counts as a change even when the size is
    // the same.
    a.formulaVersion = b.formulaVersion;
    unchanged = a == b;
  }
  // When the probe and the walk both fail, the previous version stays; when either brings
  // something new, or there was no previous record, the current formulaVersion is written.
  if (unchanged)
    next.formulaVersion = previous->formulaVersion;
  else
    next.formulaVersion = formulaVersion;
  return next;
}

// Accepts exactly one non-blank line, either "none" or an index name and a size. Everything else
// is a failure with a reason, which nextRecord() treats as nothing learned.
PgSizing::VectorProbe PgSizing::parseVectorProbe(int status, std::string_view output) {
  if (status != 0) return VectorProbe::failed("psql exited " + std::to_string(status));
  auto lines = pgtext::answerLines(output);
  if (lines.size() != 1) return VectorProbe::failed("the probe answered " + std::to_string(lines.size()) + " lines");
  if (lines[0] == "none") return VectorProbe::none();
  auto pieces = pgtext::split(lines[0], fieldSeparator);
  // The name must be one of vectorIndexes, so unexpected output cannot enter the record as an
  // index.
  if (pieces.size() == 2 &&
      std::find(std::begin(vectorIndexes), std::end(vectorIndexes), pieces[0]) != std::end(vectorIndexes)) {
    // This is the same ceiling that implausibility() applies, so a size accepted here is not
    // refused for its magnitude when the record is read back.
    if (auto bytes = pgtext::parseDecimal<std::uint64_t>(pieces[1], false); bytes && *bytes <= ceiling)
      return VectorProbe::measured(pieces[0], *bytes);
  }
  return VectorProbe::failed("the probe's answer is not an index and a size");
}

// Builds the record from one answer line of two fields: the list of loaded modules and the
// server's start time. The dropped and absent lists are copied in as the caller gives them.
std::expected<PgSizing::PreloadRecord, std::string> PgSizing::preloadRecord(
    int status, std::string_view output, const std::vector<PreloadDrop>& dropped,
    const std::vector<std::string>& absent, double now) {
  if (status != 0) return std::unexpected("psql exited " + std::to_string(status));
  auto lines = pgtext::answerLines(output);
  if (lines.size() != 1) return std::unexpected("the probe answered " + std::to_string(lines.size()) + " lines");
  auto pieces = pgtext::split(lines[0], fieldSeparator);
  // An empty module list is allowed and gives an empty loaded list; an empty start time is not.
  if (pieces.size() != 2 || pieces[1].empty()) return std::unexpected(std::string("the probe's answer is not two fields"));

  std::vector<std::string> loaded;
  for (const auto& raw : pgtext::split(pieces[0], ',')) {
    if (raw.empty()) continue;
    std::string name(platform::trimmed(raw, platform::spacesAndTabs));
    // Blanks go first, then the quotes around the name: the list "b", a, "a" gives b, a and a,
    // which the sort and unique below turn into a and b.
    auto b = name.find_first_not_of('"');
    auto e = name.find_last_not_of('"');
    // A name made only of quotes has no first other character; without this test substr would
    // throw on npos.
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    if (!name.empty()) loaded.push_back(std::move(name));
  }
  // std::unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(loaded.begin(), loaded.end());
  loaded.erase(std::unique(loaded.begin(), loaded.end()), loaded.end());

  PreloadRecord r;
  r.loaded = std::move(loaded);
  r.dropped = dropped;
  r.absent = absent;
  r.postmasterStart = pieces[1];
  r.recordedAt = isoDate(now);
  return r;
}

// Keeps the modules that have a file in the directory, in the order given. Since lstat does not
// follow links, a symbolic link named like a module does not count as one.
std::vector<std::string> PgSizing::availablePreloads(const std::string& extensionDirectory,
                                                     const std::vector<std::string>& modules) {
  std::vector<std::string> out;
  for (const auto& m : modules) {
    struct stat st{};
    std::string path = extensionDirectory + "/" + m + ".so";
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(m);
  }
  return out;
}

// Searches the log of the last start for a fatal line that blames a library, and returns the first
// such name that is among the preloads. A library that was not asked for is passed over and the
// search goes on.
std::optional<std::string> PgSizing::failedPreload(std::string_view lastStart,
                                                   const std::vector<std::string>& preloads) {
  static constexpr std::string_view markers[] = {"could not load library \"", "incompatible library \"",
                                                 "could not access file \""};
  for (const auto& line : pgtext::split(lastStart, '\n')) {
    if (line.empty()) continue;
    // Lowering ASCII letters keeps every byte in its place, so an offset found in the lowered copy
    // also fits the original line, from which the name is cut with its case intact.
    std::string lower = pgtext::lowerASCII(line);
    if (lower.find("fatal:") == std::string::npos) continue;
    std::size_t from = std::string::npos;
    for (auto m : markers) {
      if (auto at = lower.find(m); at != std::string::npos) {
        from = at + m.size();
        break;
      }
    }
    if (from == std::string::npos) continue;
    auto close = line.find('"', from);
    if (close == std::string::npos) continue;
    // A quoted "/usr/lib/vector.so" and a bare "$libdir/vector" both come down to "vector", the
    // form in which the preloads are compared.
    std::string name = pgtext::lastComponent(std::string_view(line).substr(from, close - from));
    if (pgtext::endsWith(name, ".dylib")) name.resize(name.size() - 6);
    if (pgtext::endsWith(name, ".so")) name.resize(name.size() - 3);
    if (std::find(preloads.begin(), preloads.end(), name) != preloads.end()) return name;
  }
  return std::nullopt;
}

}  // namespace helper
