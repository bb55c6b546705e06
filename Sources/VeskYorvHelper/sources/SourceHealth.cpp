/*
 * Lists the approved folders and turns what it finds into one verdict for the ingest lane. The
 * path probe classifies a single folder by the errno of opendir or readdir; the document probe
 * runs it over the enabled roots and adds the check for a changed real path; SourceRootProbe
 * reduces that list to its first bad root. SourceSupervision::verdict opens no folder: it takes
 * such a summary as input, beside the approval and the gate, and returns the first problem in a
 * fixed order.
 */
#include "sources/SourceHealth.hpp"

#include "Files.hpp"
#include "YorvCopy.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace helper {

// A number outside these five keeps its value in the text, so 5 gives "errno 5".
std::string SourceHealth::errnoName(int number) {
  switch (number) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case ENOTDIR: return "ENOTDIR";
    case ELOOP: return "ELOOP";
    default: return "errno " + std::to_string(number);
  }
}

namespace {

// Only ENOENT counts as Missing; every other number, ENOTDIR included, becomes Refused and keeps
// its code.
SourceHealth::Reading failure(int number) {
  const std::string text = platform::errnoText(number);
  if (number == ENOENT) return SourceHealth::Missing{"ENOENT: " + text};
  const std::string name = SourceHealth::errnoName(number);
  return SourceHealth::Refused{name, number, name + ": " + text};
}

}  // namespace

SourceHealth::Reading SourceHealth::probe(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return failure(errno);
  Reading reading = Readable{};
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      // An empty folder ends here with errno still 0 and stays Readable. The errno is passed on
      // before closedir can overwrite it.
      if (errno != 0) reading = failure(errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    break;
  }
  ::closedir(dir);
  return reading;
}

std::vector<SourceHealth::Verdict> SourceHealth::probe(const yorv::YorvSourcesDocument& document) {
  std::vector<Verdict> out;
  for (const auto& root : document.roots) {
    if (!root.enabled) continue;
    Reading reading = probe(root.path);
    // A root that is missing or refused keeps that reading, and one with no recorded real path is
    // never called moved.
    if (std::holds_alternative<Readable>(reading) && root.real) {
      // If the path cannot be resolved, the path itself is compared instead. With real "/a/one"
      // and a link that now leads to "/a/two", the reading becomes Moved{"/a/one", "/a/two"}.
      std::string resolved = platform::realPath(root.path).value_or(root.path);
      if (resolved != *root.real) reading = Moved{*root.real, resolved};
    }
    out.push_back({root.path, root.kind, std::move(reading)});
  }
  return out;
}

// Every enabled root is probed before the first bad one in document order is picked; with no
// enabled roots the answer is Readable.
SourceHealthVerdict::Value SourceRootProbe::probe(const yorv::YorvSourcesDocument& document) {
  for (const auto& v : SourceHealth::probe(document)) {
    if (auto* m = std::get_if<SourceHealth::Missing>(&v.reading))
      return SourceHealthVerdict::Unreadable{v.path, "ENOENT", m->text};
    if (auto* r = std::get_if<SourceHealth::Refused>(&v.reading))
      return SourceHealthVerdict::Unreadable{v.path, r->code, r->message};
    if (auto* m = std::get_if<SourceHealth::Moved>(&v.reading))
      return SourceHealthVerdict::Moved{v.path, m->from, m->to};
  }
  return SourceHealthVerdict::Readable{};
}

// The order of the checks matters: the first two returns make it valid to dereference the approval
// further down, and an earlier cause hides the later ones.
SourceSupervision::Verdict SourceSupervision::verdict(const Inputs& in) {
  const std::string product = yorv::YorvCopy::product;
  if (!in.approval) {
    const std::string& e = in.approval.error();
    return Degraded{"approval file unreadable: " + e,
                    product +
                        " cannot read the record of what you allowed, so it is not reading anything. Open Settings > "
                        "Sources and choose again.",
                    "source approval unreadable while ingest is running: " + e};
  }
  if (!*in.approval) {
    const std::string& p = in.approvalPath;
    return Degraded{"approval file missing: " + p,
                    "The record of what you allowed is gone, so " + product +
                        " is not reading anything. Open Settings > Sources and choose again.",
                    "source approval missing while ingest is running: " + p};
  }
  bool anyEnabled = false;
  for (const auto& r : (*in.approval)->roots) anyEnabled = anyEnabled || r.enabled;
  // A worker that started with 0 roots has lost nothing, so that case falls through to the gate
  // and probe checks.
  if (!anyEnabled && in.startedWithRoots >= 1)
    return Degraded{"no sources are approved any more, so nothing is being read",
                    "Every source has been unticked. Open Settings > Sources to choose one, or leave it \u2014 nothing "
                    "is read either way.",
                    "every source root was withdrawn while ingest is running"};
  if (in.gateClosed)
    return Degraded{"ingest is not allowed to read anything: " + *in.gateClosed,
                    "Open Settings > Sources and choose what " + product + " may read.",
                    "ingest gate closed while ingest is running: " + *in.gateClosed};
  // An absent probe skips the folder checks, so Healthy can also mean that no folder was looked
  // at.
  if (in.probe) {
    if (auto* m = std::get_if<SourceHealthVerdict::Moved>(&*in.probe))
      return Degraded{m->root + " is not the folder that was approved: it was " + m->from + " and is now " + m->to,
                      "The ingest worker is running, but a folder you approved now points somewhere else, so nothing "
                      "new is arriving from it. Open Settings > Sources and choose again.",
                      "source root moved: " + m->root + ": approved for " + m->from + ", now " + m->to};
    if (auto* u = std::get_if<SourceHealthVerdict::Unreadable>(&*in.probe))
      return Degraded{u->root + " cannot be read: " + u->reason,
                      std::string("The ingest worker is running, but this app cannot read that folder, so nothing new "
                                  "is arriving from it. ") +
                          yorv::YorvSourcesCopy::refusedFolder,
                      "source root unreadable: " + u->root + ": " + u->code + ": " + u->reason};
  }
  return Healthy{};
}

}  // namespace helper
