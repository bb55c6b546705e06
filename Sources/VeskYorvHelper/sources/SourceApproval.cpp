/*
 * Lists the folders that could be approved, reads and writes the approval file, and answers with
 * its status word. Discovery and status come from running sources.py with the packaged Python and
 * turning its JSON into values. write matches each root against a fresh discovery, then compares
 * digests under a lock, so a caller that names outdated contents gets a conflict and not an
 * overwrite. status shares one cached answer between callers, keyed by a stamp of the file and its
 * folders, and lets one caller run the script while the others wait.
 */
#include "sources/SourceApproval.hpp"
#include "YorvJSON.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "core/Spawn.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "Text.hpp"
#include "YorvLibraryConfig.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

using yorv::Json;

constexpr const char* kSourcesFile = yorv::YorvSourcesSchema::fileName;
constexpr std::size_t kSourcesReadLimit = 16 * 1048576;

// Held by write from the digest comparison to the end, so two threads cannot both pass the
// comparison on the same contents and then overwrite each other.
std::mutex writeLock;

// The status word and what decides when it is asked again. The stamp is taken
// again only when the watch over the approval's folder and the parents of its
// approved folders says something there may have changed (or it is 10 s old,
// for a link higher up that no watch sees); the status script runs only when
// the stamp moved, or to retry a failed run after 10 s. One run at a time: a
// caller that finds a run going waits for its answer.
struct CachedStatus {
  // The stamp this answer was made for; the answer counts only while the current stamp is equal to
  // it.
  std::string key;
  double at = 0;
  SourceApproval::Status value;
  bool failed = false;
};
// The fields are used under lock. The lock is let go while the script runs, and running marks that
// gap for other callers.
struct StatusCache {
  std::mutex lock;
  std::condition_variable ran;
  std::optional<CachedStatus> cached;
  std::string path;  // the approval file the watch and the stamp are for
  std::unique_ptr<platform::FolderWatch> watch;
  // The folders the present watch was made for, compared with those of a new stamp to tell whether
  // the watch must be replaced.
  std::vector<std::string> watched;
  std::optional<std::string> stamp;
  double stampAt = 0;
  bool running = false;
};
StatusCache statusCache;

struct Stamp {
  std::string text;
  std::vector<std::string> folders;  // where a change may move the stamp
};

// Never gives an empty text: "/a" and a bare "a" both yield "/". A trailing slash is not dropped,
// so "/a/b/" yields "/a/b".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Follows links and asks for a regular file, so a folder of that name does not pass.
bool readableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

bool isSourcesInteger(const Json& j) { return j.is_number_integer() || j.is_number_unsigned(); }

// The pointer leads into object and is good only while that stays alive and unchanged. Null means
// the key is missing; a JSON null under the key gives a pointer to it.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type reads the same as a missing key.
std::optional<std::string> stringAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

bool boolAt(const Json& o, const char* key, bool fallback) {
  const Json* v = member(o, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::int64_t intAt(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !isSourcesInteger(*v)) return 0;
  // An unsigned number too large for the result is cut to the largest signed one before the cast,
  // so 18446744073709551615 becomes 9223372036854775807 and not -1.
  return v->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX))
                                 : v->get<std::int64_t>();
}

// The last line with text in the tail of an output.
std::optional<std::string> lastLineOfTail(const std::string& output, std::size_t tail) {
  std::string_view view = output;
  if (view.size() > tail) view.remove_prefix(view.size() - tail);
  return platform::lastLine(view);
}

std::optional<std::string> readBytes(const std::string& path) { return platform::readFileBounded(path, kSourcesReadLimit); }

std::string errorText(const YorvError& e) { return e.description(); }

}  // namespace

std::string SourceApproval::digest(std::string_view bytes) { return platform::sha256Hex(bytes); }

// The word "absent" takes the place of a digest when the file cannot be read. A caller can pass it
// to write as the expected state to say it saw no file, and it cannot equal a hex digest.
std::string SourceApproval::digestOfFile(const std::string& path) {
  auto bytes = readBytes(path);
  return bytes ? digest(*bytes) : "absent";
}

std::string SourceApproval::approvalPath() { return libraryHome() + "/" + kSourcesFile; }

// Both script runs add these arguments, so discover and status name the same alert log.
std::vector<std::string> SourceApproval::alertLogArguments() {
  return {"--alert-log", AppHome::root() + "/logs/source-alerts.log"};
}

// ---------------------------------------------------------------- discovery

SourceApproval::Report SourceApproval::discover(const std::string& python, const std::string& script,
                                                const ChildEnvironment& environment) {
  // Checked before the spawn, so that an incomplete build gives a sentence naming the file it
  // lacks.
  for (const auto* path : {&python, &script})
    if (!readableFile(*path)) return std::unexpected("this build cannot list your sources: " + *path + " is missing");
  std::vector<std::string> arguments{script, "discover"};
  for (auto& a : alertLogArguments()) arguments.push_back(a);
  auto run = Spawn::capture(python, arguments, environment, discoverTimeout);
  if (run.status == Spawn::timedOut)
    return std::unexpected("deadline: listing your session folders did not finish within " +
                           std::to_string(static_cast<int>(discoverTimeout)) + "s");
  if (run.status != 0) {
    // The last line with text in the final 600 bytes of output becomes the message; the exit
    // status is named only when there is no such line.
    if (auto line = lastLineOfTail(run.output, 600)) return std::unexpected(*line);
    return std::unexpected("sources.py discover exited " + std::to_string(run.status));
  }
  return decode(run.output);
}

SourceApproval::Report SourceApproval::discoverSources() {
  const std::string resources = PayloadRoot::url();
  return discover(resources + "/runtime/bin/python3", resources + "/payload/sources.py",
                  childEnvironment(recordedResolution(), AppHome::root()));
}

// A value that is not an object means no error. An object with none of the expected fields still
// counts as one, with the code "unknown" repeated as its message.
std::optional<yorv::YorvSourceError> SourceApproval::error(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  yorv::YorvSourceError e;
  e.code = stringAt(*value, "code").value_or("unknown");
  e.errorNumber = intAt(*value, "errno");
  e.message = stringAt(*value, "message").value_or(e.code);
  return e;
}

// An entry that is not an object or has no dir is left out without failing the report, unlike a
// malformed root in decode, which fails it.
std::vector<yorv::YorvSourceProject> SourceApproval::projects(const Json* value) {
  std::vector<yorv::YorvSourceProject> out;
  if (!value || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (!entry.is_object()) continue;
    auto dir = stringAt(entry, "dir");
    if (!dir || dir->empty()) continue;
    yorv::YorvSourceProject p;
    p.dir = *dir;
    p.displayName = stringAt(entry, "display_name");
    p.namedFromSession = boolAt(entry, "named_from_session", false);
    p.nameVerified = boolAt(entry, "name_verified", false);
    p.sessions = intAt(entry, "sessions");
    p.bytes = intAt(entry, "bytes");
    p.lastModified = stringAt(entry, "last_modified");
    p.readable = boolAt(entry, "readable", false);
    // When the script does not say whether the figures are partial, the presence of an error
    // member decides, even if its value is null.
    p.partial = boolAt(entry, "partial", member(entry, "error") != nullptr);
    p.error = error(member(entry, "error"));
    out.push_back(std::move(p));
  }
  return out;
}

// Strict about the version, the approval's state and each root's kind and path, where a gap fails
// the whole report. Other fields fall back to false, 0 or nothing.
SourceApproval::Report SourceApproval::decode(std::string_view output) {
  auto parsed = yorv::parseJson(output);
  if (!parsed || !parsed->is_object())
    return std::unexpected("sources.py discover printed " + std::to_string(output.size()) + " bytes that are not JSON");
  const Json& top = *parsed;

  const Json* version = member(top, "version");
  if (!version || !isSourcesInteger(*version)) return std::unexpected("the discover report carries no version");
  if (*version != 1) return std::unexpected("the discover report is version " + version->dump() + "; this build reads version 1");

  const Json* approvalMember = member(top, "approval");
  // A missing or malformed approval becomes an empty object, so the state check that follows gives
  // the message for both.
  const Json approval = approvalMember && approvalMember->is_object() ? *approvalMember : Json::object();
  auto state = stringAt(approval, "state");
  if (!state) return std::unexpected("the discover report says nothing about the approval file's state");

  const Json* roots = member(top, "roots");
  bool rootsOK = roots && roots->is_array();
  // An empty list passes: a computer without source folders still gives a valid report.
  if (rootsOK)
    for (const auto& r : *roots) rootsOK = rootsOK && r.is_object();
  if (!rootsOK) return std::unexpected("the discover report carries no roots list");

  yorv::YorvSourcesReport report;
  report.version = 1;
  report.approvalState = *state;
  report.approvalReason = stringAt(approval, "reason");
  report.approvalPath = stringAt(approval, "path").value_or(approvalPath());
  if (const Json* ex = member(approval, "excluded_projects"); ex && ex->is_array()) {
    // The exclusions are taken whole or not at all: one entry that is not text leaves the list
    // empty.
    bool allText = true;
    for (const auto& e : *ex) allText = allText && e.is_string();
    if (allText)
      for (const auto& e : *ex) report.excludedProjects.push_back(e.get<std::string>());
  }
  for (const auto& entry : *roots) {
    auto kindText = stringAt(entry, "kind");
    if (!kindText) return std::unexpected("a root in the discover report has no kind");
    auto kind = yorv::fromRaw<yorv::YorvSourceKind>(*kindText);
    if (!kind) return std::unexpected("the discover report names a source kind this build does not know: " + *kindText);
    auto path = stringAt(entry, "path");
    if (!path || path->empty()) return std::unexpected("the " + *kindText + " root in the discover report has no path");
    const bool hasError = member(entry, "error") != nullptr;
    report.roots.push_back(yorv::YorvDiscoveredRoot::make(
        *kind, *path, stringAt(entry, "real"), boolAt(entry, "exists", false), boolAt(entry, "readable", false),
        intAt(entry, "file_count"), boolAt(entry, "partial", hasError), boolAt(entry, "enabled", false),
        error(member(entry, "error")), projects(member(entry, "projects"))));
  }
  return report;
}

// ---------------------------------------------------------------- reading

std::expected<std::optional<yorv::YorvSourcesDocument>, std::string> SourceApproval::read(const std::string& path) {
  // A missing file gives an empty optional, not an error. A stat that fails in another way is not
  // taken for a missing file, and the read that follows decides.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<yorv::YorvSourcesDocument>{};
  auto bytes = readBytes(path);
  if (!bytes) return std::unexpected(std::string(kSourcesFile) + " is there and could not be read");
  auto parsed = yorv::parseJson(*bytes);
  std::optional<yorv::YorvSourcesDocument> document;
  if (parsed) document = yorv::fromJson<yorv::YorvSourcesDocument>(*parsed);
  if (!document)
    return std::unexpected(std::string(kSourcesFile) + " is " + std::to_string(bytes->size()) +
                           " bytes and is not a version 1 approval");
  // A document can have the right shape and still break the document's own rules, so this check
  // comes after the parse.
  if (auto refusal = document->refusal())
    return std::unexpected(std::string(kSourcesFile) + " is on disk and is not valid: " + *refusal);
  return document;
}

// ---------------------------------------------------------------- writing

std::expected<void, std::string> SourceApproval::writableHere() {
  // If the library cannot be worked out, the answer is no: without its mode there is no telling
  // whether this app may decide what the library reads.
  auto config = AppHome::library();
  std::optional<yorv::YorvLibraryResolution> resolution;
  if (config)
    if (auto r = yorv::YorvLibrary::resolve(*config)) resolution = *r;
  if (!resolution) return std::unexpected("this app cannot tell which library it is on, so it will not record what may be read");
  if (resolution->mode == yorv::YorvLibraryMode::existing)
    return std::unexpected(
        "Ombrel Viraro is reading an installation it does not own, so it does not decide what that installation "
        "reads. Its own watchers keep the sources they already had.");
  return {};
}

// Checks ownership, the document's own rules, a fresh discovery, then each root and each
// exclusion, and writes nothing until these have passed. The lock is taken only after them, so a
// slow discovery does not hold up another writer.
SourceApproval::WriteOutcome SourceApproval::write(const yorv::YorvSourcesDocument& document,
                                                   const std::optional<std::string>& expecting,
                                                   const std::string& path, const Discovery& discovering) {
  if (auto allowed = writableHere(); !allowed) return WriteOutcome::refused(allowed.error());
  if (auto refusal = document.refusal())
    return WriteOutcome::refused(std::string("refusing to write ") + kSourcesFile + ": " + *refusal);
  // A call without a discovery function is refused, since there would be nothing to check the
  // roots against.
  auto report = discovering ? discovering() : Report(std::unexpected(std::string("no discovery")));
  if (!report) return WriteOutcome::refused("cannot check this approval against what is on this computer: " + report.error());

  // The later entry of the listing wins for a pair.
  std::map<std::pair<std::string, std::string>, const yorv::YorvDiscoveredRoot*> byReal, byPath;
  // Both maps point into report->roots, so the report must not change while they are in use.
  for (const auto& root : report->roots) {
    const std::string kind(yorv::rawValue(root.kind));
    byReal[{kind, root.real}] = &root;
    byPath[{kind, root.path}] = &root;
  }

  std::vector<yorv::YorvSourceRoot> stored;
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> excludable;
  for (const auto& root : document.roots) {
    // The resolved path is looked up first, so a root given as a link finds the real folder it
    // leads to; the path as given is the second choice. If it cannot be resolved, the path stands
    // for itself.
    const std::string resolved = platform::realPath(root.path).value_or(root.path);
    const yorv::YorvDiscoveredRoot* found = nullptr;
    if (auto it = byReal.find({root.kind, resolved}); it != byReal.end()) found = it->second;
    else if (auto it2 = byPath.find({root.kind, root.path}); it2 != byPath.end()) found = it2->second;
    if (!found)
      return WriteOutcome::refused("this app will not approve " + root.path +
                                   ": it is not one of the source folders on this computer. The app decides which "
                                   "folders can be offered; it does not take a path.");
    const std::string kind(yorv::rawValue(found->kind));
    // The key is the real path from discovery, so a link and its target listed side by side count
    // as the same folder twice.
    if (!seen.insert({kind, found->real}).second)
      return WriteOutcome::refused(found->real + " appears twice in this approval, so it says two things about one folder");
    // A folder that is gone may stay enabled if discovery reports it as enabled already, but it
    // cannot be newly approved.
    if (root.enabled && !found->exists && !found->enabled)
      return WriteOutcome::refused(found->real + " is not on this computer, so there is nothing to approve there");
    // Only enabled Claude roots add to what may be left out, so an exclusion under a disabled root
    // alone is refused below.
    if (root.enabled && found->kind == yorv::YorvSourceKind::claude)
      for (const auto& p : found->projects) excludable.insert(p.dir);
    // The real path from discovery is stored, not the caller's spelling of it.
    stored.push_back(yorv::YorvSourceRoot::make(found->kind, found->real, root.enabled, found->real));
  }
  for (const auto& project : document.excludedProjects)
    if (!excludable.contains(project))
      return WriteOutcome::refused(project +
                                   " is not a project folder under any approved Claude root, so leaving it out would "
                                   "be a rule about nothing");

  std::vector<std::string> excluded = document.excludedProjects;
  // Sorted, so that the same roots and exclusions give the same bytes, and with them the same
  // digest, whatever order the caller listed the exclusions in.
  std::sort(excluded.begin(), excluded.end());
  auto storedDocument = yorv::YorvSourcesDocument::make(stored, excluded);
  std::optional<std::string> bytes;
  if (auto json = yorv::toJson(storedDocument)) bytes = yorv::dumpJsonPretty(*json);
  if (!bytes) return WriteOutcome::refused("could not encode the approval");

  std::lock_guard<std::mutex> guard(writeLock);
  // Read under the lock, so that no other write in this process can slip in between the comparison
  // and the publish. Without an expected digest the file is replaced whatever it holds.
  const std::string current = digestOfFile(path);
  if (expecting && *expecting != current) {
    auto onDisk = read(path);
    Log::write("sources.write conflict: caller held " + logValue(expecting->substr(0, 12)) + ", file is " +
               current.substr(0, 12));
    WriteOutcome conflict;
    conflict.kind = WriteOutcome::Kind::conflict;
    // The caller gets what is on disk now and can decide again from there. The document stays
    // empty when the file is missing or not valid, while the digest is set either way.
    if (onDisk) conflict.document = *onDisk;
    conflict.digest = current;
    return conflict;
  }
  if (auto published = AppHome::publish(*bytes, path, true); !published)
    return WriteOutcome::refused("could not write " + path + ": " + errorText(published.error()));

  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string marker = folder + "/" + yorv::YorvSourcesSchema::writtenMarker;
  struct stat st {};
  // lstat does not follow links, so even a link that leads nowhere counts as the marker being
  // there. The marker comes after the approval, and failing to write it is only logged, because
  // the approval is already stored by then.
  if (::lstat(marker.c_str(), &st) != 0)
    if (auto made = AppHome::publish("", marker, false); !made)
      Log::write("sources.write: could not write " + marker + ": " + errorText(made.error()));

  std::vector<std::string> kinds;
  for (const auto& r : stored)
    if (r.enabled) kinds.push_back(r.kind);
  // Repeats stay in the line: two Claude roots and one Codex root are logged as
  // "claude+claude+codex".
  std::sort(kinds.begin(), kinds.end());
  std::string joined;
  for (const auto& k : kinds) joined += (joined.empty() ? "" : "+") + k;
  Log::write("sources.write: " + (joined.empty() ? std::string("no") : joined) + " roots enabled, " +
             std::to_string(excluded.size()) + " project folders excluded");

  WriteOutcome done;
  done.kind = WriteOutcome::Kind::stored;
  done.document = storedDocument;
  // The caller can pass this digest as the expected one in its next write.
  done.digest = digest(*bytes);
  return done;
}

// ---------------------------------------------------------------- status

namespace {

// The text holds the file's device, inode, size and modification time, then each root's path,
// where it resolves to and whether its folder can be reached. A link "/a/x" to an existing "/b"
// adds "|/a/x=>/b@true". Moving the link or removing the folder thus changes the stamp although
// the file itself is the same.
Stamp takeStamp(const std::string& path) {
  Stamp out{"absent", {parentOf(path)}};
  struct stat st {};
  // A missing file still names its parent folder, so that the watch can notice the file being
  // created.
  if (::stat(path.c_str(), &st) != 0) return out;
  out.text = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec);
  auto bytes = readBytes(path);
  std::optional<Json> parsed;
  if (bytes) parsed = yorv::parseJson(*bytes);
  std::optional<yorv::YorvSourcesDocument> document;
  if (parsed) document = yorv::fromJson<yorv::YorvSourcesDocument>(*parsed);
  // Contents that do not parse are told apart by the file's own figures alone, and only its parent
  // folder is watched.
  if (!document) return out;
  for (const auto& root : document->roots) {
    struct stat rs {};
    const std::string& probe = root.real ? *root.real : root.path;
    const std::string resolved = platform::realPath(root.path).value_or(root.path);
    out.text += "|" + root.path + "=>" + resolved + "@" + (::stat(probe.c_str(), &rs) == 0 ? "true" : "false");
    // The given path, the recorded real path and the present target can lie in three different
    // folders, and a change in any of them may move the stamp.
    for (const auto* folder : {&root.path, &probe, &resolved}) out.folders.push_back(parentOf(*folder));
  }
  // Sorted and without repeats, so that currentStampLocked can compare the list with the watched
  // one by simple equality.
  std::sort(out.folders.begin(), out.folders.end());
  out.folders.erase(std::unique(out.folders.begin(), out.folders.end()), out.folders.end());
  return out;
}

// Under the cache's lock: the stamp of `path`, taken again only when the watch
// saw a change in one of its folders or the last one is 10 s old.
const std::string& currentStampLocked(StatusCache& c, const std::string& path) {
  const double now = Clock::now();
  // A clock that was set back also forces a look, or a stamp dated in the future would be kept far
  // longer than 10 s.
  bool look = !c.stamp || c.path != path || now - c.stampAt >= SourceApproval::statusCacheSeconds || now < c.stampAt;
  // The watch is asked even when the stamp is taken anyway, so that what it
  // saw before this stamp is not taken for a change after it.
  if (c.watch && c.watch->changed()) look = true;
  // The result refers to the cache itself, so a caller must copy it before letting go of the lock.
  if (!look) return *c.stamp;
  Stamp taken = takeStamp(path);
  if (!c.watch || c.path != path || taken.folders != c.watched) {
    // A new watch reports a change at its first look, so the next caller
    // takes the stamp once more with every folder watched.
    c.watch = std::make_unique<platform::FolderWatch>(taken.folders);
    c.watched = taken.folders;
  }
  c.path = path;
  c.stamp = std::move(taken.text);
  c.stampAt = now;
  return *c.stamp;
}

}  // namespace

std::string SourceApproval::fileStamp(const std::string& path) { return takeStamp(path).text; }

// Runs the script and leaves the cache alone, so status can call it with the lock released.
std::expected<SourceApproval::Status, std::string> SourceApproval::runStatus() {
  const std::string resources = PayloadRoot::url();
  const std::string python = resources + "/runtime/bin/python3", script = resources + "/payload/sources.py";
  for (const auto* path : {&python, &script})
    if (!readableFile(*path)) return std::unexpected("this build cannot read its own approval: " + *path + " is missing");
  std::vector<std::string> arguments{script, "status"};
  for (auto& a : alertLogArguments()) arguments.push_back(a);
  auto run = Spawn::capture(python, arguments, childEnvironment(recordedResolution(), AppHome::root()), statusTimeout);
  if (run.status != 0) {
    if (auto line = lastLineOfTail(run.output, 400)) return std::unexpected(*line);
    return std::unexpected("sources.py status exited " + std::to_string(run.status));
  }
  auto parsed = yorv::parseJson(run.output);
  std::optional<std::string> state;
  if (parsed && parsed->is_object()) state = stringAt(*parsed, "state");
  if (!state) return std::unexpected("sources.py status did not answer with a state");
  // The script's word "invalid" is passed on as "unreadable"; other words go through as they are.
  Status status{*state == "invalid" ? "unreadable" : *state, stringAt(*parsed, "reason")};
  return status;
}

SourceApproval::Status SourceApproval::status() { return status(libraryHome()); }

SourceApproval::Status SourceApproval::status(const std::string& home) {
  StatusCache& c = statusCache;
  std::unique_lock guard(c.lock);
  // Each round returns the cached answer, runs the script, or waits for another caller's run and
  // then looks again if that answer was for a different stamp.
  for (;;) {
    // A copy, because the lock is let go below and another caller may replace the stamp meanwhile.
    const std::string key = currentStampLocked(c, home + "/" + kSourcesFile);
    // A good answer holds as long as the stamp does, whereas a failed one also runs out with time.
    // Taking the absolute difference makes a clock set far back end it too.
    if (c.cached && c.cached->key == key &&
        (!c.cached->failed || std::abs(Clock::now() - c.cached->at) < statusCacheSeconds))
      return c.cached->value;
    if (!c.running) {
      // Set before the lock is released, so that no second caller starts a run in the gap.
      c.running = true;
      guard.unlock();
      auto run = runStatus();
      // A failed run is answered as well, with the state "unknown" and the error as its reason.
      Status value = run ? *run : Status{"unknown", run.error()};
      guard.lock();
      // Filed under the stamp taken before the run. If the file changes while the script works,
      // the next caller finds a different stamp and runs it again.
      c.cached = CachedStatus{key, Clock::now(), value, !run};
      c.running = false;
      c.ran.notify_all();
      return value;
    }
    // Someone else's run answers for this stamp too unless the stamp moves
    // again meanwhile, which the next look sees.
    c.ran.wait(guard, [&] { return !c.running; });
    // A failed answer is accepted here too, so callers that waited do not each run a failing
    // script again.
    if (c.cached && c.cached->key == key) return c.cached->value;
  }
}

void SourceApproval::resetStatusCacheForTesting() {
  std::lock_guard guard(statusCache.lock);
  statusCache.cached.reset();
  // An empty stamp alone forces a new look, so the path and the time of the old one may stay.
  statusCache.stamp.reset();
  statusCache.watch.reset();
  statusCache.watched.clear();
}

}  // namespace helper
