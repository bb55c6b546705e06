// The library removal: the one step that cannot be undone, so the user names
// the library twice, confirms the size measured while the helper is held, and
// takes or declines a copy first; the folder is deleted through descriptors,
// never through a link.
#include "uninstall/Uninstall.hpp"

#include "helperclient/UpdateSeam.hpp"
#include "log/AppLog.hpp"

#include "YorvRemoval.hpp"

#include "FileTree.hpp"
#include "Files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace shell {

namespace {

// Reads and checks the arguments, settles the export, stops the helper, measures the library and
// only then deletes it. Stopping comes before measuring so that the size compared with
// --confirm-bytes is not one the helper is still changing. Every failure before deletion starts
// returns with deletionBegan false, which lets the caller release the hold. The number parser
// takes the whole text or nothing: "+12" gives 12, while "12x", "+-5" and a value too large for 64
// bits give no number.
std::optional<std::int64_t> wholeNumber(const std::string& text) {
  std::string_view v(text);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || (v.front() == '-' && v.size() == 1)) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (text.starts_with("+-")) return std::nullopt;
  return n;
}

}  // namespace

int Uninstall::removeLibrary(const std::vector<std::string>& arguments, const ExportScope& scope,
                             bool& deletionBegan) {
  deletionBegan = false;
  // 1
  setQuiet();
  AppLog::suppress();
  line("(this run is not logged \u2014 the log lives inside the library it is about to remove)");
  // 2
  auto path = value("--path", arguments);
  if (!path) return fail("--remove-library needs --path <the library to remove>");
  // 3
  std::optional<std::int64_t> confirmed;
  if (auto c = value("--confirm-bytes", arguments)) confirmed = wholeNumber(*c);
  // A missing size and one that does not parse end here alike, before anything is stopped or
  // exported.
  if (!confirmed) return fail("--remove-library needs --confirm-bytes <the size this app measured>");
  // 4
  const Library lib = library();
  line("library      " + lib.root + "  (from " + lib.source + ")");
  line("named        " + *path);
  line("confirmed    " + std::to_string(*confirmed) + " bytes");
  // 5
  if (auto wiki = wikiCopiesNote(ports_.home)) line("wiki copies  " + *wiki);
  // 6
  bool settled = false;
  // --export wins when --skip-export is given too. With neither, `settled` stays false and the run
  // goes on to measure; the flag is handed to checkLibrary below.
  if (auto destination = value("--export", arguments)) {
    auto exported = exportLibrary(lib, *destination, scope, false);
    // A failed export ends the run while the helper is still untouched.
    if (!exported) return fail("the export failed, so the library was not removed: " + exported.error());
    line("exported     " + *exported);
    settled = true;
  } else if (std::find(arguments.begin(), arguments.end(), "--skip-export") != arguments.end()) {
    line("export       declined by --skip-export");
    settled = true;
  }
  // 7
  auto stopped = ports_.updateSeam->stopForReplacement(client_, "removing the library", yorv::YorvHoldPurpose::removeLibrary);
  if (stopped) {
    line("runtime      " + *stopped);
  } else {
    line("runtime      could not be confirmed stopped: " + stopped.error());
    // Without the helper's word, delete only when nothing can run there.
    if (auto running = confirmNothingRuns(lib.root))
      return fail("the library's services could not be confirmed stopped, so nothing was removed: " + *running);
  }
  // 8
  // The folder's identity by its real path: the removal checks the canonical
  // path against it, and a home reached through a link is no reason to stop.
  auto identity = platform::directoryIdentity(platform::realPath(lib.root).value_or(lib.root));
  // A fresh scope, not the caller's, so --include-derived has no effect on the size. The uninstall
  // measures with a default scope too, and the command it prints carries that number in
  // --confirm-bytes.
  ExportScope measureScope;
  auto measured = measureResult(lib.root, measureScope);
  if (!measured) return fail("the library could not be measured, so nothing was removed: " + measured.error());
  // 9
  if (!measured->unreadable.empty())
    return fail("the library could not be measured completely, so nothing was removed. " +
                std::to_string(measured->unreadable.size()) + " entr(ies) could not be read, starting with " +
                measured->unreadable.front() +
                ". The size below would be a floor, and confirming against a floor confirms nothing.");
  // 10
  line("measured     " + std::to_string(measured->bytes) + " bytes across " + std::to_string(measured->files) +
       " files");
  // Checked only after the size is printed, so a run without --typed still shows the measured
  // bytes.
  auto typed = value("--typed", arguments);
  if (!typed)
    return fail(
        "--remove-library needs --typed <the same path again>. It is a second, independent spelling of what is "
        "about to be deleted; it used to default to --path, which made the confirmation compare an argument with "
        "itself.");
  // 11
  yorv::YorvRemoval::LibraryRemoval removal;
  removal.requested = *path;
  removal.recordedRoot = lib.root;
  removal.typed = *typed;
  removal.measuredBytes = measured->bytes;
  removal.confirmedBytes = *confirmed;
  removal.exportSettled = settled;
  auto checked = yorv::YorvRemoval::checkLibrary(removal, ports_.home);
  if (!checked) return fail(checked.error());
  // From here on the path returned by the check is used, not the argument as typed.
  const std::string p = *checked;
  if (!identity) return fail("could not remove " + p + ": " + platform::errnoText(identity.error()));
  // 12
  line("removing     " + p);
  // Set before the call because a removal that fails midway may already have deleted files. The
  // caller then keeps the hold, so the helper does not start on what is left.
  deletionBegan = true;
  auto removed = platform::removeTree(p, *identity);
  // Runs whether or not the removal succeeded, so it stands before the result is tested.
  releaseLocalHold();
  if (!removed) return fail("could not remove " + p + ": " + removed.error());
  line("removed      " + p);
  return 0;
}

}  // namespace shell
