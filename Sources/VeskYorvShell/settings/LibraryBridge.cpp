/*
 * Turns click messages from the library page into actions, and builds the script calls and
 * sentences that go back to it. decode tries the three-part end-query form first and then a table
 * of plain names; answers return through call as one guarded function call with a JSON payload.
 * The export copy runs in a fixed order: partial file, digest, sync, rename, folder sync, and then
 * removal of the staged dump, so a failure at any of those steps leaves the dump in place. No
 * state is kept between calls apart from constants and one cached locale.
 */
#include "settings/LibraryBridge.hpp"

#include "product/ProductName.hpp"
#include "settings/LibraryBackupUI.hpp"
#include "web/WebBridge.hpp"

#include "Crypto.hpp"
#include "FileReplace.hpp"
#include "TextFields.hpp"
#include "Files.hpp"
#include "Http.hpp"
#include "YorvBackup.hpp"
#include "YorvDiskSpace.hpp"
#include "YorvGigabytes.hpp"
#include "YorvEndQuery.hpp"
#include "YorvJSON.hpp"
#include "YorvLibraryFacts.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvSafeWrite.hpp"
#include "YorvUpgradeCopy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

// Indexed by the enumerator's value in both directions, so the order must match Action exactly:
// "switch" at index 7 is switchLibrary. A name or enumerator inserted on one side alone would
// shift the later names onto the wrong actions.
constexpr std::array<std::string_view, 11> kActionNames = {
    "export", "measure", "migrate", "backup-folder", "backup-now", "recovery-key",
    "restore", "switch", "backup-finish", "backup-clear-lock", "end-query"};

const char* kTail = ", and this copy would leave this computer unencrypted. Choose a folder on this computer or on a "
                    "drive you plug in";

// The character after the root must be a slash: with root /a/Cloud, the path /a/Cloud/x counts and
// /a/CloudOld does not.
bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, and a plain char above 127 may be negative.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string errorText(int error) { return std::strerror(error); }

// Removes a file or link the copy made or was handed, never a folder: a
// folder in its place is the user's and stays.
void removeEntry(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link to a folder is removed as a link. A missing path
  // just returns, which lets callers clean up without checking first.
  if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  ::unlink(path.c_str());
}

// lstat rather than stat, so a link whose target is gone also counts as taken.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Copies `from` into a new file at `to` (0600), made here and nowhere else:
// an entry already there, or a link, fails. Nothing, or why not.
std::optional<std::string> copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errorText(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may overwrite errno, so the reason open failed is saved first.
    const int error = errno;
    ::close(in);
    return errorText(error);
  }
  std::vector<char> buffer(1 << 20);
  std::optional<std::string> failure;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; that is tried again, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errorText(errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest goes out from where it stopped: with
    // 1000 read and 600 written, the next call sends 400 from offset 600.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errorText(errno);
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop; this one ends the reading.
    if (failure) break;
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so its result counts. close
  // stands first in the condition so that it runs even after a failure, whose earlier text is
  // kept.
  if (::close(out) != 0 && !failure) failure = errorText(errno);
  return failure;
}

// Renames without replacing: a file that took the final name since the first
// look is never overwritten.
std::optional<std::string> moveNoReplace(const std::string& from, const std::string& to) {
  if (int error = platform::renameNoReplace(AT_FDCWD, from, AT_FDCWD, to); error != 0) return errorText(error);
  return std::nullopt;
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name. Text without a slash
// comes back whole.
std::string lastComponent(const std::string& path) {
  const std::string trimmed(platform::withoutTrailingSlashes(path));
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A folder that already ends in a slash gets no second one: "/" and "x" give "/x".
std::string joined(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Empty fields are kept: "a||b" gives three parts and an empty text gives one empty part, so the
// count tells whether a message has the right shape. The parts are views into the text and must
// not outlive it.
std::vector<std::string_view> splitBars(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

// A sign is read before the digits, so "+12" gives 12, while "-12" parses and is then refused by
// the range check. A sign alone, a blank or a letter gives nothing.
std::optional<std::int32_t> positivePid(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so value cannot overflow 64 bits however long the text is. The
    // bound is one above the 32-bit maximum, so 2147483648 passes here and is refused by the last
    // check, which admits 1 through 2147483647.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<double> positiveStart(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  // strtod_l skips leading white space by itself, so it is refused here. Trailing text is caught
  // by the end pointer below.
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\v' || first == '\f')
    return std::nullopt;
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  // A locale with a decimal comma would make the number in "1.5" stop at the dot. The C locale is
  // made once, on the first call that gets here, and kept for the life of the process.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double value = ::strtod_l(copy.c_str(), &end, c);
  // The number must use up the whole text: "12.5x" is refused, not read as 12.5. Text with no
  // number leaves end at the start and fails here too.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // strtod_l accepts "inf" and "nan" and returns infinity on overflow; none of these is finite.
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace

std::string_view LibraryBridge::rawValue(Action action) { return kActionNames[static_cast<std::size_t>(action)]; }

std::optional<LibraryBridge::Action> LibraryBridge::action(std::string_view raw) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i)
    if (kActionNames[i] == raw) return static_cast<Action>(i);
  return std::nullopt;
}

// Relies on the backup actions standing together in the enum, from backupFolder to clearLock. An
// action added inside that span counts as a backup action with no change here.
bool LibraryBridge::isBackupAction(Action action) {
  return action >= Action::backupFolder && action <= Action::clearLock;
}

// closest lets a click on an icon or text inside a marked element count as a click on that
// element. The message is the bare action name except for end-query, which adds two values to make
// the three parts endQueryRequest expects. The try keeps a missing handler from raising an error
// in the page.
const std::string& LibraryBridge::clickScript() {
  // getAttribute answers null for a missing attribute, which joins as the
  // text "null": the shell refuses that message.
  static const std::string text = R"JS((function () {
  window.addEventListener('click', function (event) {
    if (!event.isTrusted || !event.target || typeof event.target.closest !== 'function') return;
    var marked = event.target.closest('[data-vesk-library-action]');
    if (!marked) return;
    var message = String(marked.getAttribute('data-vesk-library-action'));
    if (message === 'end-query')
      message += '|' + marked.getAttribute('data-pid') + '|' + marked.getAttribute('data-session-start');
    try { window.webkit.messageHandlers.veskLibraryAction.postMessage(message); } catch (e) {}
  }, true);
})();
)JS";
  return text;
}

// "measure" gives measure and "end-query|12|5.5" gives endQuery. The bare "end-query" is in the
// name table too, so it has to be dropped after the lookup.
std::optional<LibraryBridge::Action> LibraryBridge::decode(std::string_view body) {
  if (endQueryRequest(body)) return Action::endQuery;
  auto found = action(body);
  if (found == Action::endQuery) return std::nullopt;
  return found;
}

std::optional<yorv::YorvEndQueryRequest> LibraryBridge::endQueryRequest(std::string_view body) {
  const auto parts = splitBars(body);
  // Exactly three parts are needed, so "end-query|12|5|x" is refused and not read as its first
  // three.
  if (parts.size() != 3 || parts[0] != "end-query") return std::nullopt;
  auto pid = positivePid(parts[1]);
  auto start = positiveStart(parts[2]);
  if (!pid || !start) return std::nullopt;
  yorv::YorvEndQueryRequest request;
  request.pid = *pid;
  request.backendStart = *start;
  // A click message never counts as a confirmation, so confirm is false whatever the text held.
  request.confirm = false;
  return request;
}

bool LibraryBridge::isLibraryPage(const std::optional<std::string>& url, const std::optional<std::string>& base) {
  if (!url || !base) return false;
  const auto a = platform::parseHttpAddress(*url);
  const auto b = platform::parseHttpAddress(*base);
  if (!a || !b) return false;
  // Scheme and host ignore letter case, as web addresses do; the port and path must be equal as
  // parsed. An address that is absent or does not parse has already given false.
  return lower(a->scheme) == lower(b->scheme) && lower(a->host) == lower(b->host) && a->port == b->port &&
         a->path == pagePath;
}

// The function is tested before it is called, so a page that has not defined it yet skips the call
// instead of raising an error.
std::string LibraryBridge::call(std::string_view function, const nlohmann::json& payload) {
  const std::string name = "window." + std::string(function);
  return name + " && " + WebBridge::call(name, payload);
}

namespace {

// A record as a JSON object in the shared convention; nothing when it does
// not encode or does not read back as an object.
template <class T>
std::optional<nlohmann::json> recordObject(const T& record) {
  auto json = yorv::toJson(record);
  if (!json || !json->is_object()) return std::nullopt;
  // The record is written to text and parsed again, so what enters the payload is known to survive
  // the trip through text.
  auto text = yorv::dumpJson(*json);
  if (!text) return std::nullopt;
  auto back = yorv::parseJson(*text);
  if (!back || !back->is_object()) return std::nullopt;
  return back;
}

}  // namespace

// Each key is added only when there is a value for it. A record that does not encode is left out
// without stopping the rest, so the page may get an error and no facts, or an empty object.
std::string LibraryBridge::factsScript(const std::optional<yorv::YorvLibraryFacts>& facts,
                                       const std::optional<std::string>& error,
                                       const std::optional<yorv::YorvBackupStatus>& backup,
                                       const std::optional<std::string>& backupError) {
  nlohmann::json payload = nlohmann::json::object();
  if (facts)
    if (auto object = recordObject(*facts)) payload["facts"] = std::move(*object);
  if (backup) {
    if (auto object = recordObject(*backup)) payload["backup"] = std::move(*object);
    // The main backup action goes out under its message name, which action can turn back into the
    // same enumerator.
    if (auto primary = LibraryBackupUI::primary(backup)) payload["backupPrimary"] = std::string(rawValue(*primary));
  }
  if (backupError) payload["backupError"] = *backupError;
  if (error) payload["error"] = *error;
  return call(factsFunction, payload);
}

std::string LibraryBridge::resultScript(Action action, bool ok, const std::string& text) {
  // A braced list of pairs that each start with a string becomes a JSON object here, not an array.
  nlohmann::json payload = {{"action", std::string(rawValue(action))}, {"ok", ok}, {"text", text}};
  return call(resultFunction, payload);
}

std::string LibraryBridge::endQueryOutcome(const std::optional<yorv::YorvEndQuery>& answer) {
  using State = yorv::YorvEndQuery::State;
  if (!answer) return "The app sent no answer.";
  switch (answer->state) {
    case State::ended:
      return "Ended. " + ProductName::visible() + " checks every index next; the Indexes panel shows what it finds.";
    case State::restarting:
      return "Restarting the database: the statement ignored the request to stop. The window comes back by itself "
             "in about a minute, then every index is checked.";
    // States without a fixed sentence above pass on the text of the answer itself.
    default:
      return answer->text;
  }
}

std::optional<LibraryBridge::MigrateReview> LibraryBridge::migrateReview(
    const std::optional<yorv::YorvLibraryUpgrade>& upgrade) {
  if (!upgrade || !upgrade->plan) return std::nullopt;
  const auto& plan = *upgrade->plan;
  // A review needs an unblocked plan with both a step to confirm and a digest, since the word to
  // type comes from the step and the digest is handed on with the review.
  if (plan.blocked || !plan.confirm || !plan.digest) return std::nullopt;
  const auto& step = *plan.confirm;
  MigrateReview review;
  // The word is the step's version, the same text the last paragraph of the body asks the user to
  // type; the two must stay equal.
  review.word = step.version;
  review.digest = *plan.digest;
  const bool destructive = !step.destructive.empty();
  review.title = destructive ? "Apply an update that changes your data?" : "Apply an update that waits for you?";
  // The step's name is made readable for the sentence: add_index becomes "add index".
  std::string name = step.name;
  std::ranges::replace(name, '_', ' ');
  std::string body = "Update " + step.version + " (" + name + ")";
  if (destructive) {
    std::string list;
    for (const auto& statement : step.destructive) list += (list.empty() ? "" : ", ") + statement;
    body += " changes or removes data in your library: it runs " + list + ".";
  } else {
    body += " is not on this version's list of updates that apply by themselves, so it waits for you.";
  }
  if (const auto n = plan.after.size(); n > 0)
    body += " " + std::to_string(n) + " more update" + (n == 1 ? "" : "s") + " wait behind it and run after it.";
  body += "\n\n" + ProductName::visible() +
          " saves a copy of your library first, then restarts to apply it. Search is closed while it runs.";
  body += "\n\nType " + step.version + " to apply it.";
  review.body = std::move(body);
  return review;
}

std::string LibraryBridge::migrateNothing(const std::optional<yorv::YorvLibraryUpgrade>& upgrade) {
  using State = yorv::YorvUpgradeState;
  if (!upgrade) return "The app sent no answer.";
  switch (upgrade->state) {
    case State::pending:
      return ProductName::visible() + " applies the waiting updates the next time it starts. Nothing needs you.";
    case State::current:
      return "Your library is up to date.";
    case State::failed:
      // page can return nothing even for a failed upgrade, so a general sentence stands behind it.
      if (auto page = yorv::YorvUpgradeCopy::page(*upgrade)) return page->headline;
      return "This update cannot be applied right now.";
    default:
      return "Nothing is waiting for you to review.";
  }
}

std::optional<std::string> LibraryBridge::sha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The descriptor is closed before the result is examined, so a failed read does not leak it.
  auto digest = platform::sha256Descriptor(fd);
  ::close(fd);
  if (!digest) return std::nullopt;
  // copyOut compares these digits as plain text, so the letter case is part of the contract.
  return platform::hexLower(digest->data(), digest->size());
}

// Has the shape of Sync, so it can be handed to copyOut directly.
int LibraryBridge::systemSync(int fd) { return ::fsync(fd); }

std::pair<bool, std::string> LibraryBridge::copyOut(const yorv::YorvLibraryExport& dump, const std::string& folder,
                                                    const Sync& sync) {
  const std::string name = lastComponent(dump.stagedPath);
  const std::string finalPath = joined(folder, name);
  // The copy grows under a hidden name in the destination folder itself, because a rename works
  // only within one file system. For a.dump in /x the partial is /x/.a.dump.partial, and the final
  // name appears only once the content has been checked.
  const std::string partial = joined(folder, "." + name + ".partial");
  const std::string keep = " The export is still at " + dump.stagedPath + ".";
  // The added sentence stays true because the staged dump is removed only after the last step that
  // can fail.
  auto fail = [&](std::string text) { return std::pair{false, std::move(text) + keep}; };

  // An early look that spares a long copy; the rename below is what enforces the rule.
  if (exists(finalPath)) return fail(finalPath + " already exists. Nothing was replaced.");
  // A partial left by an interrupted run would make copyFile fail, since it creates only new
  // files. A folder of that name stays, and the copy then fails.
  removeEntry(partial);
  if (auto error = copyFile(dump.stagedPath, partial)) {
    removeEntry(partial);
    return fail("The copy could not be written to " + folder + ": " + *error + ".");
  }
  // sha256 gives nothing when the copy cannot be read back. That does not equal a digest, so the
  // copy is removed just like a mismatch.
  if (sha256(partial) != dump.sha256) {
    removeEntry(partial);
    return fail("The copy in " + folder + " did not match the export, so it was removed.");
  }
  // The data must reach the disk before the final name exists; otherwise a crash could leave that
  // name on an incomplete file.
  if (auto error = yorv::YorvDurable::sync(partial, sync)) {
    removeEntry(partial);
    return fail("The copy was not saved to the disk (" + *error + "), so it was removed.");
  }
  if (auto error = moveNoReplace(partial, finalPath)) {
    removeEntry(partial);
    return fail("The copy could not be put in place: " + *error + ".");
  }
  // The new name is recorded in the folder, not in the file, so the folder needs its own sync. If
  // that fails, the finished file is removed too and the staged dump remains the one to rely on.
  if (auto error = yorv::YorvDurable::sync(folder, sync)) {
    removeEntry(partial);
    removeEntry(finalPath);
    return fail("The copy's folder entry was not saved to the disk (" + *error + "), so the copy was removed.");
  }
  // The checked copy is durable under its final name by now. Nothing after this line may report a
  // failure, since the text of fail would point to a dump that is gone.
  removeEntry(dump.stagedPath);
  // The size of the file written, which the digest proved is the export's.
  std::error_code error;
  const auto written = std::filesystem::file_size(finalPath, error);
  // An unreadable size affects only the sentence, so the size recorded for the dump is used and
  // the export still succeeds.
  const std::int64_t bytes = error ? dump.bytes : static_cast<std::int64_t>(written);
  return {true, "Saved a copy of the library's database, " + yorv::byteSize(bytes) + ", as " + finalPath +
                    ". It is one file that PostgreSQL's pg_restore reads back; Uninstall \u203a Export Library\u2026 "
                    "copies the whole library folder instead."};
}

std::optional<std::string> LibraryBridge::cloudReason(const std::string& destination, const std::string& home,
                                                      const IsUbiquitous& isUbiquitous) {
  // The path is checked as given and, when it resolves, with links followed, so a link that leads
  // into a cloud folder is caught. The refusal names the destination as it was passed in.
  std::vector<std::string> candidates{destination};
  if (auto real = platform::realPath(destination)) candidates.push_back(*real);
  const std::string roots[] = {home + "/Library/Mobile Documents", home + "/Library/CloudStorage"};
  for (const auto& c : candidates)
    for (const auto& r : roots)
      if (under(c, r)) return destination + " is synced to the cloud" + kTail;
  if (destination.size() > 1 && isUbiquitous) {
    std::string current(platform::withoutTrailingSlashes(destination));
    // Asks about the destination and then each parent. With home /h/u, the path /h/u/a/b is asked
    // about as /h/u/a/b, /h/u/a and /h/u, and the walk stops there; a path outside home goes on up
    // to its top-level folder.
    while (!current.empty() && current != "/") {
      if (isUbiquitous(current)) return current + " is synced to a cloud service" + kTail;
      if (current == home) break;
      auto slash = current.rfind('/');
      // A slash at position 0 means a top-level folder, which has just been asked about; cutting
      // there would leave an empty path.
      if (slash == std::string::npos || slash == 0) break;
      current = current.substr(0, slash);
    }
  }
  return std::nullopt;
}

}  // namespace shell
