/*
 * Decides whether this copy of the app may touch the login item, and words the outcome for the log
 * and the window. Mount table and /sys data become volume facts, which classify the bundle's
 * location; separately, the running helper or a recorded path gives evidence of which copy holds
 * the registration. Location, evidence and the caller's intent then meet in one decision, which
 * the startup gate turns into repair, skip or refuse. The helper marker file links launches:
 * confirming a helper writes it, and gathering evidence reads it back when no running helper can
 * be identified.
 */
#include "registration/RegistrationOwnership.hpp"

#include "YorvCopy.hpp"

#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "registration/BackgroundItemPreference.hpp"

#include "Bundle.hpp"
#include "Files.hpp"
#include "Process.hpp"
#include "TextFields.hpp"

#include <filesystem>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace shell {

using yorv::YorvBackgroundItem;
namespace fs = std::filesystem;

namespace {

// An empty base (a program outside any bundle) contains nothing.
bool within(const std::string& path, const std::string& base) {
  if (base.empty()) return false;
  // The character after the base must be a slash, so /opt/app2 is not inside /opt/app. A base of
  // "/" therefore matches only itself, and callers have to treat the root separately.
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// The mount table escapes space, tab, line feed and backslash as \ooo.
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present and octal, otherwise the backslash is kept as text. "\040"
    // gives 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string majorMinor, mountPoint, fsType, source;
};

// Picks the mount with the longest mount point that contains the path: for /home/u/app, "/" and
// "/home" both match and "/home" wins. The path has to be resolved already, since links are not
// followed here.
std::optional<Mount> mountOf(const std::string& path, const std::string& table) {
  std::optional<Mount> best;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    auto dash = std::find(w.begin(), w.end(), "-");
    // A mountinfo line has six fixed fields, then any number of optional ones, then "-", the type
    // and the source. The type and source are therefore found from the dash, which cannot come
    // before index 6; shorter lines are skipped.
    if (w.size() < 7 || dash == w.end() || dash - w.begin() < 6 || w.end() - dash < 3) continue;
    Mount m{w[2], unescapeMount(w[4]), *(dash + 1), unescapeMount(*(dash + 2))};
    // The root is tested by itself because within() does not take "/" as the parent of other
    // paths.
    if (!(m.mountPoint == "/" || within(path, m.mountPoint))) continue;
    // A later mount on the same point hides the earlier one.
    if (!best || m.mountPoint.size() >= best->mountPoint.size()) best = m;
  }
  return best;
}

// Files in /sys end with a line feed, so without the trim the comparison with "1" in diskFacts
// would fail.
std::optional<std::string> readTrimmed(const fs::path& p) {
  auto text = platform::readFileBounded(p.string(), 4096);
  if (!text) return std::nullopt;
  return std::string(platform::trimmed(*text, platform::asciiWhitespace));
}

// Whether a block device, or any device below a device-mapper one, is
// removable or attached over a bus that can be unplugged; nothing when /sys
// does not know it.
struct DiskFacts {
  bool removable = false, ejectable = false;
};

// Follows a device down to the disks that carry it and merges their flags. The depth limit ends
// the recursion with "unknown" instead of letting it run on.
std::optional<DiskFacts> diskFacts(const fs::path& sysRoot, const std::string& name, int depth = 0) {
  if (depth > 8 || name.empty()) return std::nullopt;
  std::error_code ec;
  fs::path dev = fs::canonical(sysRoot / "class/block" / name, ec);
  if (ec) return std::nullopt;
  // A partition has no "removable" file of its own; its parent directory is the whole disk, which
  // has one.
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  const std::string disk = dev.filename().string();
  DiskFacts facts;
  if (auto slaves = fs::directory_iterator(dev / "slaves", ec); !ec) {
    bool any = false;
    for (const auto& s : slaves) {
      auto below = diskFacts(sysRoot, s.path().filename().string(), depth + 1);
      // One unknown disk below makes the whole answer unknown, so a volume spread over several
      // disks is not called fixed on partial knowledge.
      if (!below) return std::nullopt;
      any = true;
      facts.removable |= below->removable;
      facts.ejectable |= below->ejectable;
    }
    // A plain disk has an empty "slaves" folder and falls through to its own flags. A stacked
    // device is judged by what lies below it: one USB disk among several makes the whole
    // ejectable.
    if (any) return facts;
  }
  auto removable = readTrimmed(dev / "removable");
  if (!removable) return std::nullopt;
  facts.removable = *removable == "1";
  const std::string where = dev.string();
  // The resolved /sys path names the buses a device hangs on. This is needed beside the
  // "removable" flag, which describes the medium: a USB hard disk commonly reports 0 there.
  facts.ejectable = disk.starts_with("loop") || where.find("/usb") != std::string::npos ||
                    where.find("/mmc") != std::string::npos || where.find("/firewire") != std::string::npos;
  return facts;
}

}  // namespace

std::string RegistrationOwnership::BundleLocation::spoken() const {
  switch (kind) {
    case Kind::stable: return "at a stable install location";
    case Kind::mountedVolume: return "on a mounted volume (/Volumes)";
    case Kind::temporary: return "in a temporary directory";
    case Kind::readOnlyVolume: return "on a read-only volume";
    case Kind::removableVolume: return "on a removable or external volume";
    case Kind::undetermined: return "at a location that could not be classified (" + reason + ")";
  }
  return "";
}

// For kind none the text is already a full sentence and is returned as it is; for the others it is
// the path that goes in the brackets.
std::string RegistrationOwnership::Evidence::spoken() const {
  switch (kind) {
    case Kind::registeredByThisLaunch:
      return "this launch registered the background item itself, on an item that was not registered (" + text + ")";
    case Kind::runningHelperIsOurs: return "the running helper came out of this bundle (" + text + ")";
    case Kind::runningHelperIsForeign: return "the running helper came out of another copy of the app (" + text + ")";
    case Kind::recordedHelperIsOurs: return "this app home last authenticated a helper inside this bundle (" + text + ")";
    case Kind::recordedHelperMissing: return "the helper this app home last authenticated is gone (" + text + ")";
    case Kind::recordedHelperIsForeign:
      return "this app home last authenticated a helper in another copy of the app (" + text + ")";
    case Kind::none: return text;
  }
  return text;
}

// A fact left unset means "could not be found out", and each early return keeps what is known so
// far. classify() calls a location stable only when all four are set, so a gap here ends as
// undetermined, not as stable.
RegistrationOwnership::VolumeFacts RegistrationOwnership::volumeFactsFrom(const std::string& path,
                                                                          std::optional<bool> readOnly,
                                                                          const std::optional<std::string>& mountinfo,
                                                                          const std::string& sysRoot) {
  VolumeFacts facts;
  facts.readOnly = readOnly;
  if (!mountinfo) return facts;
  auto mount = mountOf(path, *mountinfo);
  if (!mount) return facts;
  const std::string& t = mount->fsType;
  // Network, FUSE and memory file systems have no local disk to look up. Setting internal to false
  // alone makes classify() report a removable volume, although the other two flags are false.
  if (t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "9p" || t.starts_with("fuse.") || t == "fuse" ||
      t == "tmpfs" || t == "ramfs") {
    facts.internal = false;
    facts.removable = false;
    facts.ejectable = false;
    return facts;
  }
  // An overlay names no block device as its source, so it is set down as internal here; the /dev/
  // test below would leave it unknown.
  if (t == "overlay") {
    facts.internal = true;
    facts.removable = false;
    facts.ejectable = false;
    return facts;
  }
  if (!mount->source.starts_with("/dev/")) return facts;
  std::string name = fs::path(mount->source).filename().string();
  std::error_code ec;
  if (!fs::exists(fs::path(sysRoot) / "class/block" / name, ec)) {
    // /dev/mapper/<name> and other links: the kernel's name by device number.
    auto dev = fs::canonical(fs::path(sysRoot) / "dev/block" / mount->majorMinor, ec);
    if (ec) return facts;
    name = dev.filename().string();
  }
  auto disk = diskFacts(sysRoot, name);
  if (!disk) return facts;
  facts.removable = disk->removable;
  facts.ejectable = disk->ejectable;
  // Internal is derived, not read: a USB disk with removable 0 and ejectable true gives internal
  // false.
  facts.internal = !disk->removable && !disk->ejectable;
  return facts;
}

RegistrationOwnership::VolumeFacts RegistrationOwnership::volumeFacts(const std::string& path) {
  struct statvfs sv {};
  std::optional<bool> readOnly;
  if (::statvfs(path.c_str(), &sv) == 0) readOnly = (sv.f_flag & ST_RDONLY) != 0;
  auto resolved = platform::realPath(path);
  // Without a resolved path the mount lookup could pick the wrong volume, so even a known
  // read-only flag is dropped and the location ends as undetermined.
  if (!resolved) return {};
  return volumeFactsFrom(*resolved, readOnly, platform::readFileBounded("/proc/self/mountinfo", 4 << 20), "/sys");
}

// Brings paths to one form so that within() can compare them as text; both sides of a comparison
// should go through here. The part that exists has its links resolved and the rest is only
// normalised, so a helper that has been deleted still gets a usable path. /private/tmp/x becomes
// /tmp/x, and trailing slashes go.
std::string RegistrationOwnership::canonical(const std::string& path) {
  std::error_code ec;
  std::string out = fs::weakly_canonical(fs::path(path), ec).string();
  if (ec) out = path;
  for (const char* p : {"/private/tmp", "/private/var", "/private/etc"})
    if (within(out, p)) {
      out = out.substr(std::string_view("/private").size());
      break;
    }
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// The first match wins, and the tests on the path come before those on the volume: a bundle in a
// scratch folder on tmpfs is reported as temporary, not as on a removable volume. An empty path,
// which a program outside any bundle has, is undetermined.
RegistrationOwnership::BundleLocation RegistrationOwnership::classify(const std::string& bundlePath,
                                                                      const VolumeFacts& v,
                                                                      bool allowScratchLocations) {
  using K = BundleLocation::Kind;
  if (!bundlePath.starts_with('/')) return {K::undetermined, "bundle path is not an absolute path: " + bundlePath};
  const std::string c = canonical(bundlePath);
  if (!c.starts_with('/') || c == "/") return {K::undetermined, "bundle path resolved to the filesystem root: " + bundlePath};
  if (within(c, "/Volumes")) return {K::mountedVolume, ""};
  if (!allowScratchLocations)
    for (const char* s : scratchLocations)
      if (within(c, s)) return {K::temporary, ""};
  // Comparing an unset optional with true or false gives false, so unknown flags fall through
  // these three tests to the one that requires all four.
  if (v.readOnly == true) return {K::readOnlyVolume, ""};
  if (v.removable == true || v.ejectable == true) return {K::removableVolume, ""};
  if (v.internal == false) return {K::removableVolume, ""};
  if (v.readOnly.has_value() && v.internal.has_value() && v.removable.has_value() && v.ejectable.has_value())
    return {K::stable, ""};
  return {K::undetermined, "the volume's read-only, internal, removable and ejectable flags could not all be read"};
}

// Evidence is weighed first, then intent. Take a stable copy while another copy's helper runs:
// automatic and userInitiated are both refused, and only userConfirmed goes ahead. The flag given
// to healing is true where the evidence ties the registration to this copy, and false where the
// user's word stands in for it.
RegistrationOwnership::Decision RegistrationOwnership::decide(const BundleLocation& location, const Evidence& evidence,
                                                              Intent intent) {
  using E = Evidence::Kind;
  const std::string L = location.spoken(), S = evidence.spoken();
  const bool stable = location.kind == BundleLocation::Kind::stable;
  const auto stopExisting = "a login item registered from here would name a path that can stop existing";
  switch (evidence.kind) {
    case E::registeredByThisLaunch:
    // A registration made by this launch, or a running helper from this bundle, is enough whatever
    // the location or intent.
    case E::runningHelperIsOurs: return Decision::healing(S, true);
    case E::recordedHelperIsOurs:
    case E::recordedHelperMissing:
      // A record from an earlier time is weaker than a running helper, so an automatic repair also
      // needs a stable location; a person asking is enough otherwise.
      if (stable || intent != Intent::automatic) return Decision::healing(S, true);
      return Decision::refusing(S + ", but this copy is " + L + " \u2014 " + stopExisting);
    case E::runningHelperIsForeign:
    case E::recordedHelperIsForeign:
    case E::none: break;
  }
  switch (intent) {
    case Intent::automatic:
      return Decision::refusing(S + " \u2014 nothing proves this copy owns the registration, and being " + L +
                                " is not proof");
    case Intent::userInitiated:
      // A direct request passes only when no other copy was found. With foreign evidence it is
      // refused until the user confirms, and confirming in turn requires a stable location.
      if (evidence.kind == E::none)
        return Decision::healing(
            "asked for directly, and no other copy of the app was found holding the registration (" + S + ")", false);
      return Decision::refusing("another copy of the app holds the registration (" + evidence.text +
                                "); open that copy and change it there, or confirm this one");
    case Intent::userConfirmed:
      if (stable) return Decision::healing("the user chose this copy for background launch (" + S + ")", false);
      return Decision::refusing("the user chose this copy, but it is " + L + " \u2014 " + stopExisting +
                                ". Move this copy to a folder of its own (for example ~/.local/lib) and open it there");
  }
  return Decision::refusing(S);
}

// The sources are tried from strongest to weakest, and the first that answers decides. A running
// helper whose executable cannot be read counts as no answer, and the recorded path is used
// instead.
RegistrationOwnership::Evidence RegistrationOwnership::evidence(
    const std::string& bundlePath, std::optional<pid_t> helperPID, bool registeredByThisLaunch,
    const std::function<std::optional<std::string>(pid_t)>& executableOf, const std::optional<std::string>& recorded) {
  using E = Evidence::Kind;
  if (registeredByThisLaunch) return {E::registeredByThisLaunch, bundlePath};
  const std::string h = canonical(bundlePath);
  if (helperPID && *helperPID >= 1)
    if (auto exe = executableOf(*helperPID)) {
      const std::string e = canonical(*exe);
      return {within(e, h) ? E::runningHelperIsOurs : E::runningHelperIsForeign, e};
    }
  if (recorded && !recorded->empty()) {
    const std::string r = canonical(*recorded);
    // Being inside this bundle is tested before existence, so a record that points here counts as
    // ours even when the file is gone. "Missing" is left for paths outside this bundle.
    if (within(r, h)) return {E::recordedHelperIsOurs, r};
    std::error_code ec;
    return {fs::exists(r, ec) ? E::recordedHelperIsForeign : E::recordedHelperMissing, r};
  }
  return {E::none, helperPID ? "the kernel gave no executable path for the helper and this app home has never "
                               "recorded an authenticated helper"
                             : "no helper answered the identity probe and this app home has never recorded an "
                               "authenticated helper"};
}

// Empty when the program runs outside a bundle; classify() then answers undetermined, and within()
// finds no helper inside it.
std::string RegistrationOwnership::mainBundlePath() {
  const auto& bundle = ShellBuild::bundle();
  return bundle ? bundle->path : std::string();
}

// Gathers the live facts and passes them to the functions above, which take them as arguments. It
// keeps the location and evidence beside the decision so that logRefusal can state the grounds.
// Scratch folders are not accepted here.
RegistrationOwnership::LiveJudgement RegistrationOwnership::judgeBundle(const std::string& bundlePath,
                                                                        std::optional<pid_t> helperPID, Intent intent,
                                                                        bool registeredByThisLaunch) {
  LiveJudgement j;
  j.bundlePath = bundlePath;
  j.location = classify(bundlePath, volumeFacts(bundlePath), false);
  j.evidence = evidence(bundlePath, helperPID, registeredByThisLaunch, executablePath, recordedAuthenticatedHelper());
  j.decision = decide(j.location, j.evidence, intent);
  return j;
}

RegistrationOwnership::LiveJudgement RegistrationOwnership::judge(std::optional<pid_t> helperPID, Intent intent,
                                                                  bool registeredByThisLaunch) {
  return judgeBundle(mainBundlePath(), helperPID, intent, registeredByThisLaunch);
}

std::optional<std::string> RegistrationOwnership::executablePath(pid_t pid) {
  if (pid < 1) return std::nullopt;
  return platform::processExecutablePath(pid);
}

// A marker holding only whitespace counts as none, so evidence() does not compare against an empty
// path.
std::optional<std::string> RegistrationOwnership::recordedAuthenticatedHelper() {
  auto text = BackgroundItemPreference::read(BackgroundItemPreference::helperMarker);
  if (!text) return std::nullopt;
  const std::string t(platform::trimmed(*text, platform::asciiWhitespace));
  if (t.empty()) return std::nullopt;
  return t;
}

void RegistrationOwnership::recordAuthenticatedHelper(pid_t pid) {
  if (pid < 1) return;
  auto exe = executablePath(pid);
  if (!exe) return;
  // Every status poll confirms the helper that answered. While the same
  // process, at the same path, answers and the marker is the very file last
  // confirmed, there is nothing to compare: the poll then costs a readlink
  // and a stat here rather than a walk of the path and a read of the marker.
  struct Confirmed {
    pid_t pid;
    std::string executable;
    BackgroundItemPreference::Stamp marker;
  };
  static std::mutex lock;
  static std::optional<Confirmed> confirmed;
  using Marker = BackgroundItemPreference;
  // The stamp is taken before the marker is read. Should the file be replaced between the two, the
  // older stamp is what gets remembered, the next poll does not match it, and the marker is
  // compared again.
  auto marker = Marker::stamp(Marker::helperMarker);
  if (marker) {
    std::lock_guard g(lock);
    // All three must agree: the path catches a process id used again by another program, and the
    // stamp catches a marker changed by someone else.
    if (confirmed && confirmed->pid == pid && confirmed->executable == *exe && confirmed->marker == *marker) return;
  }
  const std::string e = canonical(*exe);
  // The marker is written only when its text differs from the canonical path, and the result is
  // judged by reading it back.
  if (Marker::read(Marker::helperMarker) != e) {
    Marker::write(Marker::helperMarker, e);
    // A marker that could not be written is tried again at the next poll.
    marker = Marker::read(Marker::helperMarker) == e ? Marker::stamp(Marker::helperMarker) : std::nullopt;
  }
  // The lock covers just the remembered value and is not held while files are read or written.
  std::lock_guard g(lock);
  if (marker)
    confirmed = Confirmed{pid, *exe, *marker};
  else
    confirmed.reset();
}

void RegistrationOwnership::logRefusal(const LiveJudgement& j, const std::string& action) {
  AppLog::write(action + " refused: " + j.decision.reason + "; this copy is at " + j.bundlePath + " (" +
                j.location.spoken() + "); evidence: " + j.evidence.spoken());
}

std::string RegistrationOwnership::refusalNotice(const std::string& bundlePath, const Decision& decision) {
  return "Left the login item alone: " + decision.reason + ". This copy is at " + bundlePath + ".";
}

// A refusal is tested before the earlier attempt, so its reason is still reported when a repair
// was already tried. The caller supplies whether one was tried; nothing is recorded here.
RegistrationOwnership::StartupGate RegistrationOwnership::startupGate(const Decision& decision,
                                                                      bool repairAlreadyAttempted,
                                                                      const std::string& build) {
  using K = StartupGate::Kind;
  if (!decision.heal) return {K::refuse, decision.reason};
  if (repairAlreadyAttempted)
    return {K::skip, "a repair for build " + build + " has already been attempted on this app home"};
  return {K::repair, decision.reason, decision.selfOwned};
}

// Names the kind of wrong place for movePage(), or nothing when the location is fine or unknown,
// so that no one is told to move a copy on a guess.
std::optional<RegistrationOwnership::MisplacedCopy> RegistrationOwnership::misplacedCopy(
    const BundleLocation& location, const std::string& bundlePath, std::optional<bool> volumeReadOnly) {
  using K = BundleLocation::Kind;
  if (location.kind == K::stable || location.kind == K::undetermined) return std::nullopt;
  // Tested ahead of the location kind, since such a path may also classify as temporary or
  // read-only and would then get the wrong advice.
  if (bundlePath.find("/AppTranslocation/") != std::string::npos) return MisplacedCopy::translocated;
  switch (location.kind) {
    // Only a volume known to be read-only is taken for a disk image; an unset flag gives
    // ejectableDisk.
    case K::mountedVolume: return volumeReadOnly == true ? MisplacedCopy::diskImage : MisplacedCopy::ejectableDisk;
    case K::temporary: return MisplacedCopy::temporaryFolder;
    case K::readOnlyVolume: return MisplacedCopy::diskImage;
    default: return MisplacedCopy::ejectableDisk;
  }
}

RecoveryPage::Content RegistrationOwnership::movePage(MisplacedCopy copy) {
  const std::string n = ProductName::visible();
  RecoveryPage::Content page;
  page.headline = "Move " + n + " to a folder of its own (for example ~/.local/lib).";
  page.tone = RecoveryPage::Tone::stuck;
  // Shared by the two temporary cases, which differ only in how the folder is described. It fills
  // `page` by reference, so it must be called before the return.
  auto temporary = [&](const std::string& where) {
    page.reason = "This copy is running from " + where + ". " + n +
                  " has to run from a folder of its own (for example ~/.local/lib) so it can keep saving sessions in "
                  "the background.";
    page.steps = {"Quit " + n + ". In the file manager, move it into a folder of its own (for example ~/.local/lib), "
                                "then open " + n + " from there."};
  };
  switch (copy) {
    case MisplacedCopy::diskImage:
      page.reason = "This copy is running from the disk image. " + n +
                    " has to run from a folder of its own (for example ~/.local/lib) so it can keep saving sessions "
                    "after you eject the disk image.";
      page.steps = {"Quit " + n + ". Drag it from the disk image into a folder of its own (for example ~/.local/lib), "
                                  "eject the disk image, then open " +
                    n + " from its folder."};
      break;
    case MisplacedCopy::ejectableDisk:
      page.reason = "This copy is running from a disk that can be ejected. " + n +
                    " has to run from a folder of its own (for example ~/.local/lib) so it can keep saving sessions "
                    "when that disk is not attached.";
      page.steps = {"Quit " + n + ". Drag it into a folder of its own (for example ~/.local/lib), then open " + n +
                    " from its folder."};
      break;
    case MisplacedCopy::translocated: temporary("a temporary folder the system made for it"); break;
    case MisplacedCopy::temporaryFolder: temporary("a temporary folder"); break;
  }
  return page;
}

std::string RegistrationOwnership::wikiMoveFirst(const std::string& bundlePath) {
  return std::string(yorv::YorvCopy::wikiMoveFirst) + " It runs from " + bundlePath +
         " now. To install it, follow the README's install step: cmake --install <build folder> --prefix ~/.local "
         "puts it in ~/.local/lib.";
}

// Builds the steps and the note shown when no helper replies. A location refusal overrides the
// rest: it replaces the registration and recovery steps, and the note is then to move the app,
// with no button. The step to quit and reopen comes last in either case.
RegistrationOwnership::Offer RegistrationOwnership::offerWhenNothingAnswers(
    YorvBackgroundItem item, const BundleLocation& location, const std::optional<std::string>& locationRefusal,
    const std::optional<std::string>& registrationRefusal, const std::optional<std::string>& recordedHelperPath) {
  const std::string n = ProductName::visible();
  const std::string button = "Make this copy open at login";
  const std::string moveNote = "Move " + n + " to a folder of its own (for example ~/.local/lib), then open it from "
                                             "there.";
  const bool stable = location.kind == BundleLocation::Kind::stable;
  Offer offer;
  if (locationRefusal) {
    offer.steps.push_back(*locationRefusal);
  } else {
    if (registrationRefusal) offer.steps.push_back(*registrationRefusal);
    offer.steps.push_back(yorv::YorvBackgroundItems::recoveryWhenNothingAnswers(item, recordedHelperPath));
  }
  offer.steps.push_back("Quit and reopen " + n + ". Nothing is running in the meantime.");
  if (locationRefusal) {
    // The button is offered further down only for a stable location, in line with decide(), which
    // refuses a confirmed choice from anywhere else.
    offer.note = moveNote;
  } else if (registrationRefusal && stable) {
    offer.buttonTitle = button;
    // This sentence repeats the button's title, as does the one further down, so the wording has
    // to change together with `button`.
    offer.note = "If this is the copy you use, click Make this copy open at login.";
  } else if (item != YorvBackgroundItem::on) {
    // Reached also with a registration refusal when the location is not stable. An item state with
    // no step of its own leaves the note empty.
    offer.note = RecoveryPage::itemStep(item).value_or("");
  } else if (stable) {
    offer.buttonTitle = button;
    offer.note =
        "If you moved or renamed " + n + ", put it back in its folder, then click Make this copy open at login.";
  } else {
    offer.note = moveNote;
  }
  return offer;
}

}  // namespace shell
