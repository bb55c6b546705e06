/*
 * Turns approved_sources.json into up to five folder paths, or into a sentence that says why the
 * file cannot be used. read fetches the bytes and settles whether getting none means a missing or
 * an unreadable file; decode works on those two values alone and does not touch the disk. decode
 * checks the version, then the shape of both lists, then walks the entries in order. The first
 * problem it meets ends the call with Unusable, so folders gathered up to that point are thrown
 * away.
 */
#include "sources/ApprovedSources.hpp"

#include "Files.hpp"
#include "TextFields.hpp"
#include "YorvJSON.hpp"
#include "YorvSources.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace helper {

namespace {

constexpr const char* kApprovedFile = "approved_sources.json";
// The approval file is small; anything near this size is not an approval.
constexpr std::size_t kApprovedReadLimit = 16 * 1048576;

bool isApprovedInteger(const yorv::Json& j) { return j.is_number_integer() || j.is_number_unsigned(); }

bool listOfObjects(const yorv::Json& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j)
    if (!e.is_object()) return false;
  return true;
}

// The folder holding `path`: trailing separators dropped, then the last
// component; "/" for a child of the root, empty for a bare name.
std::string parentFolder(std::string path) {
  // Without this, "/a/b/" would give "/a/b" and not "/a".
  path = std::string(platform::withoutTrailingSlashes(path));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ApprovedSources::Unusable unusable(std::string sentence) { return {std::move(sentence)}; }

}  // namespace

int ApprovedSources::count() const {
  return int(claudeProjectsDir.has_value()) + int(codexHome.has_value()) + int(claudeDesktopDir.has_value()) +
         int(droidSessionsDir.has_value()) + int(agyHome.has_value());
}

ApprovedSources::Read ApprovedSources::read(const std::string& appHome) {
  const std::string path = appHome + "/" + kApprovedFile;
  auto bytes = platform::readFileBounded(path, kApprovedReadLimit);
  struct stat st {};
  // ENOENT alone counts as missing. A stat that fails in another way, such as a denied folder,
  // still reports the file as existing, so decode answers Unusable and not Absent. errno is looked
  // at only after stat has failed.
  const bool exists = bytes || ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  return decode(bytes, exists);
}

ApprovedSources::Read ApprovedSources::decode(const std::optional<std::string>& bytes, bool exists) {
  using yorv::Json;
  if (!bytes) {
    if (!exists) return Absent{};
    return unusable("approved_sources.json could not be read");
  }
  auto parsed = yorv::parseJson(*bytes);
  if (!parsed || !parsed->is_object()) return unusable("approved_sources.json is not a JSON object");
  const Json& doc = *parsed;

  auto version = doc.find("version");
  if (version == doc.end() || !isApprovedInteger(*version)) return unusable("approved_sources.json has no version");
  if (*version != yorv::YorvSourcesSchema::version)
    return unusable("approved_sources.json is version " + version->dump() + ", this build reads version " +
                    std::to_string(yorv::YorvSourcesSchema::version));

  auto roots = doc.find("roots");
  if (roots == doc.end() || !listOfObjects(*roots)) return unusable("approved_sources.json has no roots list");
  Json added = Json::array();
  // The list may be left out, which leaves added empty, but if the key is there its value must be
  // a list of objects.
  if (auto a = doc.find("added_roots"); a != doc.end()) {
    if (!listOfObjects(*a)) return unusable("approved_sources.json has an added_roots that is not a list");
    added = *a;
  }

  struct Entry {
    const Json* object;
    const char* list;
  };
  // The entries point into doc and added, so neither may change while this vector is in use.
  std::vector<Entry> entries;
  for (const auto& e : *roots) entries.push_back({&e, "roots"});
  for (const auto& e : added) entries.push_back({&e, "added_roots"});

  ApprovedSources out;
  for (const auto& [object, list] : entries) {
    const Json& e = *object;
    auto kind = e.find("kind");
    auto path = e.find("path");
    auto enabled = e.find("enabled");
    if (kind == e.end() || !kind->is_string() || path == e.end() || !path->is_string() || enabled == e.end() ||
        !enabled->is_boolean())
      return unusable("approved_sources.json has a root with no kind, path or enabled");
    const std::string kindName = kind->get<std::string>();
    const auto known = yorv::fromRaw<yorv::YorvSourceKind>(kindName);
    // The list check comes before the enabled check, so a disabled root of a known kind in the
    // wrong list still makes the file unusable.
    if (known) {
      const char* belongs = yorv::isAdded(*known) ? "added_roots" : "roots";
      if (std::string_view(belongs) != list)
        return unusable("approved_sources.json puts the source kind " + kindName + " in " + list +
                        "; it belongs in " + belongs);
    }
    // From here on only enabled entries count: a disabled one may name an unknown kind or a
    // relative path.
    if (!enabled->get<bool>()) continue;
    if (!known) return unusable("approved_sources.json names a source kind this build does not know: " + kindName);
    const std::string value = path->get<std::string>();
    if (value.empty() || value.front() != '/')
      return unusable("approved_sources.json has a root whose path is not absolute: " + value);

    switch (*known) {
      case yorv::YorvSourceKind::claude:
        if (!out.claudeProjectsDir) out.claudeProjectsDir = value;
        break;
      case yorv::YorvSourceKind::codex:
        if (!out.codexHome) {
          // A root of "/home/u/.codex/sessions" sets "/home/u/.codex". A root of "/" has no folder
          // above it and sets nothing, which leaves the field open for a later codex root.
          std::string parent = parentFolder(value);
          if (!parent.empty() && parent != value) out.codexHome = parent;
        }
        break;
      case yorv::YorvSourceKind::claudeDesktop:
        if (!out.claudeDesktopDir) out.claudeDesktopDir = value;
        break;
      case yorv::YorvSourceKind::droid:
        if (!out.droidSessionsDir) out.droidSessionsDir = value;
        break;
      case yorv::YorvSourceKind::agy:
        if (!out.agyHome) out.agyHome = value;
        break;
    }
  }
  return out;
}

}  // namespace helper
