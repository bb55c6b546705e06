// The seven backup actions of the library page: the panels and alerts each
// needs, its one or two helper operations, and exactly one result posted
// back to the page (then, for most, the page's facts sent again). The
// backups themselves are the helper's work. Nothing is kept between runs;
// a recovery key passes through to the printed sheet and nowhere else.
#pragma once
#include "queues/MainQueue.hpp"
#include "settings/LibraryBridge.hpp"

#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class DialogsPort;

struct LibraryBackupUI {
  using Reply = std::expected<yorv::YorvResponse, std::string>;
  // One request with its time-out, version checked.
  using Send = std::function<Reply(const yorv::YorvRequest&, double timeout)>;

  struct Ports {
    DialogsPort* dialogs = nullptr;
    // A new helper client per run; the run keeps it until its last step.
    std::function<Send()> makeClient;
    // Where the helper calls wait (the user-initiated background queue);
    // answers come back on the main queue.
    std::shared_ptr<Executor> background;
    std::function<double()> now;  // Unix seconds, for the printed date
    std::string home;             // the user's home, for the cloud refusal
    LibraryBridge::IsUbiquitous isUbiquitous = LibraryBridge::neverUbiquitous;
    // The backup status the page shows, when it has been read: the restore
    // panel starts in its backup folder.
    std::optional<yorv::YorvBackupStatus> lastStatus;
  };

  static constexpr double timeout = 120;
  // The Restore panel's message: the steps the printed sheet gives.
  static constexpr const char* restorePanelMessage =
      "Pick the backup folder: its newest backup is restored. To restore an earlier backup, pick its folder inside, "
      "named like 20261113T031500Z.";

  using Post = std::function<void(LibraryBridge::Action, bool ok, const std::string& text)>;
  using Refresh = std::function<void()>;

  // Runs one backup action on the main queue; any other action does nothing.
  static void run(LibraryBridge::Action action, const std::string& libraryFolder, Post post, Refresh refresh,
                  const Ports& ports);

  // The backup action the page offers as its main button; none while a job
  // runs, for an existing library or with no status.
  static std::optional<LibraryBridge::Action> primary(const std::optional<yorv::YorvBackupStatus>& status);

  // The printed sheet: fourteen lines, no final line feed, the date in the
  // locale's full style (the current locale and zone unless named).
  static std::string recoveryDocument(const std::string& key, const std::string& libraryFolder, double now,
                                      const std::string& locale = {}, const std::string& zone = {});

  // The alerts, answered on the main queue.
  static void askRecoveryKey(DialogsPort& dialogs, std::function<void(std::optional<std::string>)> done);
  static void confirmSwitch(DialogsPort& dialogs, const std::optional<yorv::YorvRestoredLibrary>& pending,
                            std::function<void(bool)> done);
  // Whether to restore a backup that is not encrypted; `question` is the helper's sentence.
  static void confirmUnsealed(DialogsPort& dialogs, const std::string& question, std::function<void(bool)> done);
  static void askClearLock(DialogsPort& dialogs, const yorv::YorvBackupLock& lock,
                           std::function<void(std::optional<std::string>)> done);
  static void offerRecoveryKey(DialogsPort& dialogs, std::function<void(bool)> done);
};

}  // namespace shell
