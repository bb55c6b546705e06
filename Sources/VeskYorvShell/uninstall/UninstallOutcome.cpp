/*
 * Builds the text a person reads before and after an in-app uninstall, from values the caller
 * passes in; no disk or process is touched here. sheetText writes the sheet shown beforehand, and
 * forExitCode turns the uninstaller's exit code into one of four alerts. The two alerts for a
 * removed app share a body layout: library first, then the kept backup folder, then notes on what
 * else was left. insertBackups finds its place in that body by searching for the exact text
 * alsoLeft produced, so the two must stay in step.
 */
#include "uninstall/UninstallOutcome.hpp"

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include "YorvGigabytes.hpp"

#include <algorithm>

namespace shell {

// Names at most three backups, in the order given, and counts the rest. One name gives "its backup
// A", two give "its 2 backups A and B", and five give "its 5 backups A, B, C and 2 more". The
// total comes from the whole list, not from the names shown.
std::string UninstallOutcome::backupsNamed(const Backups& backups) {
  const auto& names = backups.backups;
  if (names.empty()) return "no backup yet";
  const std::size_t shown = std::min<std::size_t>(names.size(), 3);
  std::string named;
  // The word "and" joins the last shown name only when no name is held back. With five backups the
  // third name gets a comma, because the "and 2 more" added after the loop closes the list.
  for (std::size_t i = 0; i < shown; ++i)
    named += (i == 0 ? "" : i + 1 == shown && shown == names.size() ? " and " : ", ") + names[i];
  if (shown < names.size()) named += " and " + std::to_string(names.size() - shown) + " more";
  return names.size() == 1 ? "its backup " + named : "its " + std::to_string(names.size()) + " backups " + named;
}

namespace {

// The backup folder that stays, and the key that opens what is in it.
std::string backupsStay(const std::string& lead, const UninstallOutcome::Backups& backups) {
  // An empty folder ends in "with no backup yet." and leaves out the sentence about the key, since
  // there is nothing for it to open.
  return ShownWords::fill("{}\n\n    {}\n\nwith {}{}", {lead, backups.folder, UninstallOutcome::backupsNamed(backups),
                                                      backups.backups.empty()
                                                          ? std::string(".")
                                                          : ". The backup key that opens them stays in your keyring."});
}

}  // namespace

// Below 1000 bytes the size is what byteSize gives and nothing more; from 1000 on the exact count
// follows in parentheses, so 1000 adds "(1000 bytes)". The backup and wiki paragraphs appear only
// when their optionals hold a value.
std::string UninstallOutcome::sheetText(const std::string& libraryRoot, std::int64_t bytes,
                                        const std::optional<std::string>& wikiNote,
                                        const std::optional<Backups>& backups) {
  // A size at a glance, with the exact count a removal asks to confirm.
  const std::string size =
      bytes < 1000 ? yorv::byteSize(bytes) : yorv::byteSize(bytes) + " (" + std::to_string(bytes) + " bytes)";
  std::string t = ShownWords::fill(
      "This removes the app and its background item. Your library stays where it is:\n\n    {}\n    {}", {libraryRoot, size});
  if (backups) t += "\n\n" + backupsStay("Your backups stay too, in", *backups);
  t += "\n\nThe app's entries in Claude Code's and Codex's configurations are taken out, with their credentials, and "
       "so is its OpenAI key, if one is stored in your keyring.\n\nExport the library first if you want a copy. It is "
       "not removed with the app: to delete it afterwards, move that folder to the Trash in the file manager.";
  if (wikiNote) t += "\n\n" + *wikiNote;
  return t;
}

namespace {

// What the app left outside the library, after the body that ends before it.
std::string alsoLeft(const std::vector<std::string>& left) {
  // The leading blank line and heading are part of the returned text, which makes the whole block
  // a search key for insertBackups as well as a piece of the body.
  std::string out = "\n\nAlso left outside the library:";
  for (const auto& note : left) out += "\n\n" + note;
  return out;
}

// The body with the backup folder kept said after the library, before what
// else was left outside it.
std::string insertBackups(const std::string& body, const std::vector<std::string>& left,
                          const UninstallOutcome::Backups& backups) {
  const std::string kept = "\n\n" + backupsStay("Your backups remain in", backups);
  // Rebuilds the block from the same notes and looks for it from the end, where the callers
  // appended it, so the same words earlier in the body do not match first. With no notes there is
  // no block, and the backups go at the very end.
  const auto at = left.empty() ? std::string::npos : body.rfind(alsoLeft(left));
  return at == std::string::npos ? body + kept : body.substr(0, at) + kept + body.substr(at);
}

}  // namespace

UninstallOutcome::Alert UninstallOutcome::removed(const std::string& libraryRoot, const std::vector<std::string>& left,
                                                  const std::optional<Backups>& backups) {
  // The claim that nothing else needs to be run is made only when nothing was left outside the
  // library, as the notes may ask for further steps.
  std::string body =
      left.empty() ? ShownWords::fill("Your library remains at\n\n    {}\n\nTo delete it, move that folder to the "
                                      "Trash in the file manager. Nothing else needs to be run, and nothing will read "
                                      "it again.",
                                      {libraryRoot})
                   : ShownWords::fill("Your library remains at\n\n    {}\n\nTo delete it, move that folder to the "
                                      "Trash in the file manager. Nothing will read it again.",
                                      {libraryRoot}) +
                         alsoLeft(left);
  if (backups) body = insertBackups(body, left, *backups);
  // The fields are filled by position: title, body, buttons, path to reveal, critical, appRemoved.
  // The last two are both bool, so swapping them would still compile.
  return {ShownWords::fill("{} was removed.", {ProductName::visible()}),
          body,
          {"Show in File Manager", "Done"},
          libraryRoot,
          false,
          true};
}

UninstallOutcome::Alert UninstallOutcome::removedIncomplete(const std::string& libraryRoot,
                                                            const std::vector<std::string>& left,
                                                            const std::optional<Backups>& backups) {
  std::string body = ShownWords::fill("The app and its background item are gone. A later step did not finish, so some "
                                      "of what the uninstall reports may be missing.\n\nYour library was kept, and it "
                                      "is at\n\n    {}\n\nTo delete it, move that folder to the Trash in the file "
                                      "manager.",
                                      {libraryRoot}) +
                     (left.empty() ? std::string() : alsoLeft(left));
  if (backups) body = insertBackups(body, left, *backups);
  // Both flags are true here: the alert is critical because a step failed, yet the caller must
  // still end the app because it has been removed.
  return {ShownWords::fill("{} was removed, but not everything finished.", {ProductName::visible()}),
          body,
          {"Show in File Manager", "Done"},
          libraryRoot,
          true,
          true};
}

// The first button reveals the logs instead of the library, and appRemoved is false, so the caller
// does not end an app that is still installed.
UninstallOutcome::Alert UninstallOutcome::stoppedPartWay(const std::string& logsDirectory) {
  return {"The uninstall did not finish.",
          ShownWords::fill("{} is still installed and your library is untouched, but some steps had already run: its "
                           "Claude Code and Codex connections or its OpenAI key may be gone. Run Uninstall again to "
                           "finish.",
                           {ProductName::visible()}),
          {"Open logs", "Done"},
          logsDirectory,
          true,
          false};
}

UninstallOutcome::Alert UninstallOutcome::refused(const std::string& logsDirectory) {
  return {ShownWords::fill("{} was not removed.", {ProductName::visible()}),
          "Nothing changed: your library and the app are both untouched. Try Uninstall again.",
          {"Open logs", "Done"},
          logsDirectory,
          true,
          false};
}

// Codes 0 and 4 mean the app is gone, 5 means it stayed after some steps ran. Every other value
// falls through to refused, whose text says nothing changed, so a new code for a partly done
// uninstall needs its own line before that return.
UninstallOutcome::Alert UninstallOutcome::forExitCode(int code, const std::string& libraryRoot,
                                                      const std::string& appHome,
                                                      const std::vector<std::string>& left,
                                                      const std::optional<Backups>& backups) {
  if (code == 0) return removed(libraryRoot, left, backups);
  if (code == 4) return removedIncomplete(libraryRoot, left, backups);
  if (code == 5) return stoppedPartWay(appHome + "/logs");
  return refused(appHome + "/logs");
}

}  // namespace shell
