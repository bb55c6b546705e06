/*
 * Holds the launch decisions about the background item and the small marker files that carry their
 * outcome to later launches. The decisions are pure functions of their arguments. The marker
 * functions work on names under the app home's run directory, and the heal and repair functions
 * are built on write, read and remove.
 */
#include "registration/BackgroundItemPreference.hpp"

#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvSafeWrite.hpp"

#include <sys/stat.h>

namespace shell {

using yorv::YorvBackgroundItem;

namespace {

// Lossy decoding changes bytes that are not valid UTF-8, so text that comes back the same was
// valid.
bool validUTF8(const std::string& s) { return platform::decodeUTF8Lossy(s) == s; }

}  // namespace

const char* BackgroundItemPreference::name(InitialHelperEvidence evidence) {
  switch (evidence) {
    case InitialHelperEvidence::matching: return "matching";
    case InitialHelperEvidence::different: return "different";
    case InitialHelperEvidence::unavailable: return "unavailable";
  }
  return "unavailable";
}

BackgroundItemPreference::StartupAction BackgroundItemPreference::startupAction(YorvBackgroundItem initial,
                                                                                YorvBackgroundItem current,
                                                                                InitialHelperEvidence evidence) {
  // The item must be on both before and after the probe: an item switched off meanwhile is not
  // repaired. Evidence that is unavailable leads to repair just as a different build does.
  return initial == YorvBackgroundItem::on && current == YorvBackgroundItem::on &&
                 evidence != InitialHelperEvidence::matching
             ? StartupAction::repair
             : StartupAction::nothing;
}

BackgroundItemPreference::LaunchRegistration BackgroundItemPreference::launchRegistration(
    YorvBackgroundItem current, bool hasAskedBefore, const RegistrationOwnership::BundleLocation& location,
    const std::string& bundlePath) {
  using K = LaunchRegistration::Kind;
  // This comes before the location check, so an item that is off after an earlier ask stays off,
  // and an unstable location then brings no refusal text.
  if (current == YorvBackgroundItem::on || hasAskedBefore) return {K::leave, ""};
  if (location.kind == RegistrationOwnership::BundleLocation::Kind::stable) return {K::registerItem, ""};
  return {K::refuse, "Move " + ProductName::visible() + " to a folder of its own (for example ~/.local/lib), then open "
                                                        "it. This copy is " +
                         location.spoken() + " \u2014 " + bundlePath +
                         " \u2014 and a background item registered from here would name a path that can stop "
                         "existing, which leaves an install that cannot start and cannot be repaired from inside "
                         "the app."};
}

void BackgroundItemPreference::write(const std::string& name, const std::string& text) {
  const std::string root = AppHomePath::root();
  (void)platform::makeDirectories(root);
  if (auto done = yorv::YorvSafeWrite::publish(text, root, {"run"}, name, 0600); !done)
    AppLog::write("could not write " + name + ": " + done.error());
}

void BackgroundItemPreference::remove(const std::string& name) {
  (void)yorv::YorvSafeWrite::remove(AppHomePath::root(), {"run"}, name);
}

bool BackgroundItemPreference::exists(const std::string& name) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as an existing marker.
  // Any lstat failure reads as missing.
  return ::lstat((AppHomePath::root() + "/run/" + name).c_str(), &st) == 0;
}

std::optional<BackgroundItemPreference::Stamp> BackgroundItemPreference::stamp(const std::string& name) {
  const std::string path = AppHomePath::root() + "/run/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened to 64 bits before the multiplication; 5 s and 7 ns give 5000000007.
  return Stamp{path, st.st_dev, st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<std::string> BackgroundItemPreference::read(const std::string& name) {
  auto text = platform::readFileBounded(AppHomePath::root() + "/run/" + name, 1 << 20, false);
  if (!text || !validUTF8(*text)) return std::nullopt;
  return text;
}

void BackgroundItemPreference::recordHealFailure(const std::string& detail, bool clearingAskedMarker) {
  if (clearingAskedMarker) remove(askedMarker);
  write(healFailedMarker, detail);
}

// An empty or blank marker still means a failure happened, so it yields a fixed sentence; only a
// marker that read cannot deliver yields nothing.
std::optional<std::string> BackgroundItemPreference::lastHealFailure() {
  auto text = read(healFailedMarker);
  if (!text) return std::nullopt;
  const std::string t(platform::trimmed(*text, platform::asciiWhitespace));
  return t.empty() ? std::string("no detail recorded") : t;
}

void BackgroundItemPreference::clearHealFailure() { remove(healFailedMarker); }
void BackgroundItemPreference::clearRepairAttempt() { remove(repairedMarker); }

bool BackgroundItemPreference::repairAlreadyAttempted(const std::string& build) {
  auto text = read(repairedMarker);
  if (!text) return false;
  std::size_t start = 0;
  // Only the first non-empty line is compared, as heal writes the build there and the gate's
  // reason below it. For "\n42\nwhy" and build "42", the first piece is empty, start becomes 1,
  // and the piece "42" gives true.
  while (start <= text->size()) {
    auto nl = text->find('\n', start);
    std::string piece = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!piece.empty()) return piece == build;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace shell
