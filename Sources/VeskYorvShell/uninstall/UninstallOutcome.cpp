#include "uninstall/UninstallOutcome.hpp"

#include "app/ProductName.hpp"
#include "app/ShownWords.hpp"

namespace shell {

namespace {

UninstallOutcome::Alert shown(UninstallOutcome::Alert a) {
  a.messageText = ShownWords::adapt(a.messageText);
  a.informativeText = ShownWords::adapt(a.informativeText);
  for (auto& b : a.buttons) b = ShownWords::adapt(b);
  return a;
}

}  // namespace

std::string UninstallOutcome::sheetText(const std::string& libraryRoot, std::int64_t bytes,
                                        const std::optional<std::string>& wikiNote) {
  std::string t = "This removes the app and its background item. Your library stays where it is:\n\n    " +
                  libraryRoot + "\n    " + std::to_string(bytes) +
                  " bytes\n\nExport it first if you want a copy. Removing the library is a separate step, and it asks "
                  "you to name the path and confirm that size.";
  if (wikiNote) t += "\n\n" + *wikiNote;
  return ShownWords::adapt(t);
}

UninstallOutcome::Alert UninstallOutcome::removed(const std::string& libraryRoot) {
  return shown({ProductName::visible() + " was removed.",
                "Your library remains at\n\n    " + libraryRoot +
                    "\n\nTo delete it, move that folder to the Trash in Finder. Nothing else needs to be run, and "
                    "nothing will read it again.",
                {"Show in Finder", "Done"},
                libraryRoot,
                false,
                true});
}

UninstallOutcome::Alert UninstallOutcome::removedIncomplete(const std::string& libraryRoot) {
  return shown({ProductName::visible() + " was removed, but not everything finished.",
                "The app and its background item are gone. A later step did not finish, so some of what the "
                "uninstall reports may be missing.\n\nYour library was kept, and it is at\n\n    " +
                    libraryRoot + "\n\nTo delete it, move that folder to the Trash in Finder.",
                {"Show in Finder", "Done"},
                libraryRoot,
                true,
                true});
}

UninstallOutcome::Alert UninstallOutcome::stoppedPartWay(const std::string& logsDirectory) {
  return shown({"The uninstall did not finish.",
                ProductName::visible() +
                    " is still installed and your library is untouched, but some steps had already run: its Claude "
                    "Code and Codex connections or its OpenAI key may be gone. Run Uninstall again to finish.",
                {"Open logs", "Done"},
                logsDirectory,
                true,
                false});
}

UninstallOutcome::Alert UninstallOutcome::refused(const std::string& logsDirectory) {
  return shown({ProductName::visible() + " was not removed.",
                "Nothing changed: your library and the app are both untouched. Try Uninstall again.",
                {"Open logs", "Done"},
                logsDirectory,
                true,
                false});
}

UninstallOutcome::Alert UninstallOutcome::forExitCode(int code, const std::string& libraryRoot,
                                                      const std::string& appHome) {
  if (code == 0) return removed(libraryRoot);
  if (code == 4) return removedIncomplete(libraryRoot);
  if (code == 5) return stoppedPartWay(appHome + "/logs");
  return refused(appHome + "/logs");
}

}  // namespace shell
