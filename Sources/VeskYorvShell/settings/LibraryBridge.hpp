// The shell's side of the library's own "/library" page: the click script
// that turns a trusted click on a marked element into a message, the rules
// that accept and decode such a message, the two calls back into the page
// (facts and one action's result), and the pure pieces the action roads use:
// the cloud-folder refusal, the export copy with its digest and disk syncs,
// the texts of a waiting update's review and of ending a stuck statement.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace yorv {
struct YorvLibraryFacts;
struct YorvBackupStatus;
struct YorvEndQuery;
struct YorvEndQueryRequest;
struct YorvLibraryUpgrade;
struct YorvLibraryExport;
}  // namespace yorv

namespace shell {

struct LibraryBridge {
  // The seam with the page: the script's world, its one handler, the marking
  // attributes, the page's two functions and the page's path.
  static constexpr const char* world = "veskLibraryActions";
  static constexpr const char* handler = "veskLibraryAction";
  static constexpr const char* marking = "data-vesk-library-action";
  static constexpr const char* factsFunction = "veskLibraryFacts";
  static constexpr const char* resultFunction = "veskLibraryResult";
  static constexpr const char* pagePath = "/library";

  enum class Action {
    exportCopy,
    measure,
    migrate,
    backupFolder,
    backupNow,
    recoveryKey,
    restore,
    switchLibrary,
    finishBackup,
    clearLock,
    endQuery
  };
  static std::string_view rawValue(Action action);
  static std::optional<Action> action(std::string_view raw);
  // Whether LibraryBackupUI runs it (the seven backup actions).
  static bool isBackupAction(Action action);

  // The confirmation of a library update that waits for the user.
  struct MigrateReview {
    std::string title, body, word, digest;
    bool operator==(const MigrateReview&) const = default;
  };

  // Injected at document start into the main frame, in `world`: one
  // capture-phase click listener that posts the marked action of a trusted
  // click; it never cancels the click.
  static const std::string& clickScript();

  // The action a click message names; the bare "end-query" without its two
  // values names none.
  static std::optional<Action> decode(std::string_view body);
  // "end-query|<pid>|<session start>": a positive 32-bit pid and a positive,
  // finite start read whole in the C locale.
  static std::optional<yorv::YorvEndQueryRequest> endQueryRequest(std::string_view body);
  // Same scheme, host and port as the base (an absent port equals only an
  // absent one), path exactly "/library"; query and fragment not looked at.
  static bool isLibraryPage(const std::optional<std::string>& url, const std::optional<std::string>& base);

  // "window.<f> && window.<f>(<payload as one JSON string literal>);".
  static std::string call(std::string_view function, const nlohmann::json& payload);
  static std::string factsScript(const std::optional<yorv::YorvLibraryFacts>& facts,
                                 const std::optional<std::string>& error,
                                 const std::optional<yorv::YorvBackupStatus>& backup,
                                 const std::optional<std::string>& backupError);
  static std::string resultScript(Action action, bool ok, const std::string& text);

  static std::string endQueryOutcome(const std::optional<yorv::YorvEndQuery>& answer);
  static std::optional<MigrateReview> migrateReview(const std::optional<yorv::YorvLibraryUpgrade>& upgrade);
  static std::string migrateNothing(const std::optional<yorv::YorvLibraryUpgrade>& upgrade);

  // 64 lower-case hex digits of the file's SHA-256; nothing on any error.
  static std::optional<std::string> sha256(const std::string& path);

  // A sync of an open descriptor: 0 on success.
  using Sync = std::function<int(int fd)>;
  static int systemSync(int fd);
  // Copies the helper's staged dump into `folder` under its own name, proves
  // the copy's digest, makes it and its folder entry durable, then removes
  // the staged dump. Every failure says where the dump still is.
  static std::pair<bool, std::string> copyOut(const yorv::YorvLibraryExport& dump, const std::string& folder,
                                              const Sync& sync);

  // Whether a folder is a cloud-synchronised item. Linux has no such folder
  // attribute: the default answers no.
  using IsUbiquitous = std::function<bool(const std::string& folder)>;
  static bool neverUbiquitous(const std::string&) { return false; }

  // Nothing for a local folder; a refusal asking for a folder on this
  // computer or a plugged-in drive when the destination, or its resolved
  // path, lies under the home's cloud-storage folders, or any folder up its
  // path is a cloud item. No final full stop: callers add one.
  static std::optional<std::string> cloudReason(const std::string& destination, const std::string& home,
                                                const IsUbiquitous& isUbiquitous = neverUbiquitous);
};

}  // namespace shell
