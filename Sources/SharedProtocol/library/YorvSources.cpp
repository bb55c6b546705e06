/*
 * Supplies the wording and defaults of the source kinds, checks an approval document, and turns a
 * discovery report into states, sentences and a proposed approval. Reading a document passes its
 * two root lists through assemble, which joins them and notes a misplaced root; refusal later
 * reports that note along with the other faults. Going the other way, defaultDocument builds a
 * fresh document from the discovered roots.
 */
#include "YorvSources.hpp"

namespace yorv {

std::string_view title(YorvSourceKind kind) {
  // There is no default case, so compilers can warn when a new kind lacks a title. The empty
  // result after the switch is for values outside the enumeration.
  switch (kind) {
    case YorvSourceKind::claude:
      return "Claude Code";
    case YorvSourceKind::codex:
      return "Codex";
    case YorvSourceKind::claudeDesktop:
      return "Claude Desktop";
    case YorvSourceKind::droid:
      return "Droid";
    case YorvSourceKind::agy:
      return "Antigravity CLI";
  }
  return {};
}

std::string_view blurb(YorvSourceKind kind) {
  switch (kind) {
    case YorvSourceKind::claude:
      return "The session transcripts Claude Code writes, one folder per project.";
    case YorvSourceKind::codex:
      return "The session transcripts the Codex CLI writes.";
    case YorvSourceKind::claudeDesktop:
      return "Claude Desktop's agent-mode transcripts. Off unless you tick it.";
    case YorvSourceKind::droid:
      return "The session transcripts Factory's Droid CLI writes.";
    case YorvSourceKind::agy:
      return "The session transcripts Google's Antigravity CLI (agy) writes.";
  }
  return {};
}

bool defaultEnabled(YorvSourceKind kind) {
  return kind == YorvSourceKind::claude || kind == YorvSourceKind::codex || kind == YorvSourceKind::droid;
}

// Writing a document and assembling one both split by this test, so a written document reads back
// without a placement fault.
bool isAdded(YorvSourceKind kind) { return kind == YorvSourceKind::agy; }

// Records just the first misplaced root, looking through the plain list before the added one.
// Unknown kinds pass here and are left for refusal to name.
void YorvSourcesDocument::assemble(std::vector<YorvSourceRoot> plain, std::vector<YorvSourceRoot> added) {
  placement.reset();
  for (std::size_t i = 0; i < plain.size() && !placement; ++i) {
    auto k = plain[i].known();
    if (k && isAdded(*k))
      placement = "roots[" + std::to_string(i) + "].kind \"" + plain[i].kind + "\" belongs in added_roots";
  }
  for (std::size_t i = 0; i < added.size() && !placement; ++i) {
    auto k = added[i].known();
    if (k && !isAdded(*k))
      placement = "added_roots[" + std::to_string(i) + "].kind \"" + added[i].kind + "\" belongs in roots";
  }
  roots = std::move(plain);
  for (auto& r : added) roots.push_back(std::move(r));
}

// The version is tested first, as the other rules describe this version's layout. Roots that are
// switched off are checked too, and an empty list of roots is acceptable.
std::optional<std::string> YorvSourcesDocument::refusal() const {
  if (version != YorvSourcesSchema::version) return "version " + std::to_string(version) + ", expected 1";
  if (placement) return placement;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& r = roots[i];
    const std::string at = "roots[" + std::to_string(i) + "]";
    if (!r.known()) {
      std::string kinds;
      for (auto k : allCases<YorvSourceKind>()) kinds += (kinds.empty() ? "" : ", ") + std::string(rawValue(k));
      return at + ".kind \"" + r.kind + "\" is not one of (" + kinds + ")";
    }
    if (r.path.empty()) return at + ".path is not a non-empty string";
    // Relies on the empty test above, since front() on an empty string is undefined.
    if (r.path.front() != '/') return at + ".path " + r.path + " is not absolute";
  }
  for (std::size_t i = 0; i < excludedProjects.size(); ++i)
    if (excludedProjects[i].empty()) return "excluded_projects[" + std::to_string(i) + "] is not a non-empty string";
  return std::nullopt;
}

YorvDiscoveredRoot::State YorvDiscoveredRoot::state() const {
  // Comes before the existence test because a failed or partial look does not prove the folder
  // absent.
  if (error || partial) return State::unknown;
  if (!exists) return State::absent;
  return readable ? State::ready : State::unknown;
}

std::string YorvDiscoveredRoot::detail() const {
  const std::string refused = YorvSourcesCopy::refusedFolder;
  std::string part = refused;
  const std::string whole = "read this folder";
  // The shared sentence must keep the words "read this folder"; otherwise find returns npos and
  // replace throws.
  part.replace(part.find(whole), whole.size(), "read part of this folder");
  const std::string unlisted = " (this folder could not be listed)";
  if (error) return (partial && readable ? part : refused) + " (" + error->message + ")";
  if (partial) return (readable ? part : refused) + unlisted;
  if (!exists) return "Not on this computer. Nothing to read.";
  if (!readable) return refused + unlisted;
  return fileCount == 1 ? "1 session file" : std::to_string(fileCount) + " session files";
}

YorvSourcesDocument YorvSourcesReport::defaultDocument() const {
  std::vector<YorvSourceRoot> out;
  for (const auto& d : roots) {
    // A missing folder is listed but off. Recorded choices beat the defaults: a Codex folder the
    // user switched off stays off when the state is "moved".
    bool on = !d.exists ? false : recordsChoices() ? d.enabled : defaultEnabled(d.kind);
    out.push_back(YorvSourceRoot::make(d.kind, d.real, on, d.real));
  }
  return YorvSourcesDocument::make(std::move(out), excludedProjects);
}

}  // namespace yorv
