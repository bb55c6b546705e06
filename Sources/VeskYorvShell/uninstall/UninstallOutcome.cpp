#include "uninstall/UninstallOutcome.hpp"

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include "YorvGigabytes.hpp"

namespace shell {

std::string UninstallOutcome::sheetText(const std::string& libraryRoot, std::int64_t bytes,
                                        const std::optional<std::string>& wikiNote) {
  // A size at a glance, with the exact count a removal asks to confirm.
  const std::string size =
      bytes < 1000 ? yorv::byteSize(bytes) : yorv::byteSize(bytes) + " (" + std::to_string(bytes) + " bytes)";
  std::string t = ShownWords::fill(
      "This removes the app and its background item. Your library stays where it is:\n\n    {}\n    {}\n\n"
      "Export it first if you want a copy. The library is not removed with the app: to delete it afterwards, move "
      "that folder to the Trash in the file manager.",
      {libraryRoot, size});
  if (wikiNote) t += "\n\n" + *wikiNote;
  return t;
}

namespace {

// What the app left outside the library, after the body that ends before it.
std::string alsoLeft(const std::vector<std::string>& left) {
  std::string out = "\n\nAlso left outside the library:";
  for (const auto& note : left) out += "\n\n" + note;
  return out;
}

}  // namespace

UninstallOutcome::Alert UninstallOutcome::removed(const std::string& libraryRoot, const std::vector<std::string>& left) {
  const std::string body =
      left.empty() ? ShownWords::fill("Your library remains at\n\n    {}\n\nTo delete it, move that folder to the "
                                      "Trash in the file manager. Nothing else needs to be run, and nothing will read "
                                      "it again.",
                                      {libraryRoot})
                   : ShownWords::fill("Your library remains at\n\n    {}\n\nTo delete it, move that folder to the "
                                      "Trash in the file manager. Nothing will read it again.",
                                      {libraryRoot}) +
                         alsoLeft(left);
  return {ShownWords::fill("{} was removed.", {ProductName::visible()}),
          body,
          {"Show in File Manager", "Done"},
          libraryRoot,
          false,
          true};
}

UninstallOutcome::Alert UninstallOutcome::removedIncomplete(const std::string& libraryRoot,
                                                            const std::vector<std::string>& left) {
  return {ShownWords::fill("{} was removed, but not everything finished.", {ProductName::visible()}),
          ShownWords::fill("The app and its background item are gone. A later step did not finish, so some of what "
                           "the uninstall reports may be missing.\n\nYour library was kept, and it is at\n\n    {}\n\n"
                           "To delete it, move that folder to the Trash in the file manager.",
                           {libraryRoot}) +
              (left.empty() ? std::string() : alsoLeft(left)),
          {"Show in File Manager", "Done"},
          libraryRoot,
          true,
          true};
}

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

UninstallOutcome::Alert UninstallOutcome::forExitCode(int code, const std::string& libraryRoot,
                                                      const std::string& appHome,
                                                      const std::vector<std::string>& left) {
  if (code == 0) return removed(libraryRoot, left);
  if (code == 4) return removedIncomplete(libraryRoot, left);
  if (code == 5) return stoppedPartWay(appHome + "/logs");
  return refused(appHome + "/logs");
}

}  // namespace shell
