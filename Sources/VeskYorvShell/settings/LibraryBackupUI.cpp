/*
 * Carries out the library page's backup actions as chains of callbacks: a panel or alert where one
 * is needed, a helper request on the background queue, then a result posted on the main queue. One
 * shared, read-only context is made per run and captured by every step, which keeps the helper
 * client alive until the last callback is gone. A refusal and a reply can arrive together, so the
 * steps test both. The alerts are separate functions that reduce a button or a typed text to a
 * plain answer, and a further function picks the page's main button from the last status.
 */
#include "settings/LibraryBackupUI.hpp"

#include "desktop/DesktopPorts.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include "DateStyle.hpp"
#include "YorvBackup.hpp"

namespace shell {

namespace {

using Action = LibraryBridge::Action;
using Reply = LibraryBackupUI::Reply;
using Send = LibraryBackupUI::Send;

// What one helper call left for the action's next step: the reply, if one
// came, and the refusal to show, if any.
struct Answer {
  std::optional<yorv::YorvResponse> reply;
  // Absent exactly when the helper answered ok, so callers use it as the test for success.
  std::optional<std::string> refusal;
};

// Gives three outcomes: no answer leaves a refusal alone, an accepted reply leaves a reply alone,
// and a refused reply leaves both. The refused reply is kept because a recovery key or a lock in
// it is still used below.
Answer answerOf(const Reply& result) {
  if (!result) return {std::nullopt, "The app's helper did not answer: " + result.error()};
  if (result->ok) return {*result, std::nullopt};
  return {*result, result->error.value_or("Refused with no reason given.")};
}

// One run's context: its own client, held until its last continuation.
struct Run {
  // Shared as const among the callbacks of one run, so no step can change what a later one sees.
  Action action;
  std::string libraryFolder;
  LibraryBackupUI::Post post;
  LibraryBackupUI::Refresh refresh;
  LibraryBackupUI::Ports ports;
  Send send;

  // Sends on the background queue; `then` gets the answer on the main queue.
  void ask(yorv::YorvRequest request, std::function<void(Answer)> then) const {
    // This copy keeps the executor alive for the length of the post call, whatever happens to the
    // run meanwhile.
    auto background = ports.background;
    // The send can block for up to the 120-second time-out, so it must stay off the main queue.
    // The task owns its own copies of client, request and continuation, and does not touch this
    // object later.
    background->post([send = send, request = std::move(request), then = std::move(then)] {
      auto answer = answerOf(send(request, LibraryBackupUI::timeout));
      MainQueue::post([answer = std::move(answer), then] { then(answer); });
    });
  }

  // Posts the refusal or the default text, then asks the page's facts again.
  void finish(Action on, const Answer& answer, const std::string& fallback) const {
    // A refusal makes the post a failure and replaces the default text. The refresh follows in
    // both cases, since a refused action may still have found changed facts.
    post(on, !answer.refusal, answer.refusal.value_or(fallback));
    if (refresh) refresh();
  }
};

yorv::YorvRequest request(yorv::YorvOp op) { return yorv::YorvRequest(op); }

// Before an action that reads the backup key from a keyring the last status
// found locked, the page says which prompt comes: the keyring's own unlock.
void noticeUnlock(const Run& run, Action on) {
  // An interim message, posted as ok, and not the action's result, which follows later. Without a
  // status, or with any other key state, nothing is posted.
  const auto& known = run.ports.lastStatus;
  if (known && known->keyState == "unreadable")
    run.post(on, true,
             "Waiting for the keyring\u2026 If a window asks for your keyring's password, that unlocks this "
             "computer's keyring, which keeps the key your backups are encrypted with.");
}

void recoveryKey(const std::shared_ptr<const Run>& run) {
  noticeUnlock(*run, Action::recoveryKey);
  run->ask(request(yorv::YorvOp::libraryBackupRecoveryKey), [run](const Answer& answer) {
    // Tests for the key and not for the refusal, because a refused reply may still carry one. With
    // no key there is nothing to print, and the action ends without a refresh.
    if (!answer.reply || !answer.reply->recoveryKey) {
      run->post(Action::recoveryKey, false, answer.refusal.value_or("No recovery key came back."));
      return;
    }
    const double now = run->ports.now ? run->ports.now() : 0;
    const auto sheet = LibraryBackupUI::recoveryDocument(*answer.reply->recoveryKey, run->libraryFolder, now);
    // A refused reply that still carries a key is printed, and the refusal
    // is what the page is told. A file the panel chose that could not be the
    // person's own got nothing, and the page says that first; a panel left
    // without printing is said as such. Otherwise the page names where the
    // key went: the file written, or the printer.
    const std::string fileName = ProductName::visible() + " recovery key.pdf";
    // The callback takes along the refusal alone and not the whole answer, so it does not hold the
    // key while the print panel is open.
    run->ports.dialogs->printText(sheet, fileName, [run, refusal = answer.refusal](DialogsPort::Printed printed) {
      using Kind = DialogsPort::Printed::Kind;
      if (printed.kind == Kind::refused)
        run->post(Action::recoveryKey, false, printed.detail);
      else if (printed.kind == Kind::cancelled)
        run->post(Action::recoveryKey, false, "The recovery key was not printed. Nothing changed.");
      else if (refusal)
        run->post(Action::recoveryKey, false, *refusal);
      else if (printed.kind == Kind::file)
        run->post(Action::recoveryKey, true, "The recovery key was saved to " + printed.detail + ".");
      else
        run->post(Action::recoveryKey, true,
                  "The recovery key was sent to the printer" + (printed.detail.empty() ? "" : " " + printed.detail) +
                      ".");
      // Runs after each of the outcomes above, a cancelled panel included.
      if (run->refresh) run->refresh();
    });
  });
}

// Runs in a fixed order: pick the folder, refuse a cloud folder, say which keyring prompt may
// come, save through the helper, report, then offer the recovery key.
void backupFolder(const std::shared_ptr<const Run>& run) {
  DialogsPort::FolderPanel panel;
  panel.acceptLabel = "Use for Backups";
  panel.message = "Choose a folder for this library's nightly backups. A folder on an external drive or a NAS keeps them off "
      "this computer's disk.";
  panel.canCreateFolders = true;
  run->ports.dialogs->chooseFolderWith(panel, [run](std::optional<std::string> folder) {
    // An empty path is treated like a cancelled panel, so it never reaches the helper.
    if (!folder || folder->empty()) {
      run->post(Action::backupFolder, false, "No folder was chosen. Nothing changed.");
      return;
    }
    // Checked before any request is sent, so a refused folder leaves the helper's settings as they
    // were. The reason comes without its full stop.
    if (auto reason = LibraryBridge::cloudReason(*folder, run->ports.home, run->ports.isUbiquitous)) {
      run->post(Action::backupFolder, false, *reason + ".");
      return;
    }
    // The helper makes the backup key with the folder; a desktop without a
    // keyring yet asks for a new keyring's password then, over the page.
    const auto& known = run->ports.lastStatus;
    // Three cases: a locked keyring gets the unlock notice, a key known to be present gets none,
    // and a missing status or any other key state gets the notice about a new keyring. That last
    // text says "If", because the prompt may not come.
    if (known && known->keyState == "unreadable")
      noticeUnlock(*run, Action::backupFolder);
    else if (!known || known->keyState != "present")
      run->post(Action::backupFolder, true,
                "Saving the folder\u2026 If a window asks for a password for a new keyring, that is this computer's "
                "keyring: it keeps the key your backups are encrypted with. The printed recovery key, not that "
                "password, opens them on another computer.");
    auto choose = request(yorv::YorvOp::libraryBackupChoose);
    choose.backupPath = *folder;
    // The chosen path is kept for the closing message, in case the saved status names no
    // destination.
    run->ask(std::move(choose), [run, chosen = *folder](const Answer& answer) {
      // A reply without a backup status counts as not saved, even one marked ok, because the lines
      // below read that status.
      if (!answer.reply || !answer.reply->backup) {
        run->post(Action::backupFolder, false, answer.refusal.value_or("The folder was not saved."));
        return;
      }
      if (answer.refusal) {
        run->post(Action::backupFolder, false, *answer.refusal);
        return;
      }
      const auto& status = *answer.reply->backup;
      run->post(Action::backupFolder, true, "Backups go to " + status.dest.value_or(chosen) + ".");
      if (run->refresh) run->refresh();
      // Once the offer has been made it is not repeated. It comes after the result is posted, so
      // the saved folder is reported whatever the person answers.
      if (status.recoveryKeyOffered) return;
      LibraryBackupUI::offerRecoveryKey(*run->ports.dialogs, [run](bool yes) {
        // Starts the recovery key action on the same run, which posts a result under its own name.
        // Later posts nothing more.
        if (yes) recoveryKey(run);
      });
    });
  });
}

// Sends the restore; a backup that is not encrypted is restored only once
// the person said so to the question the helper answered with.
void sendRestore(const std::shared_ptr<const Run>& run, const std::string& folder, const std::string& key,
                 bool unsealedConfirmed) {
  // Each attempt builds a new request, because the earlier one was moved into its background task.
  auto restore = request(yorv::YorvOp::libraryRestore);
  restore.backupPath = folder;
  // Empty: the helper uses this computer's own key. A typed key goes
  // exactly as typed.
  if (!key.empty()) restore.value = key;
  // Set only on the second attempt, after the person agreed. The first attempt leaves the flag
  // alone, so that the helper can ask.
  if (unsealedConfirmed) restore.restoreUnsealed = true;
  run->ask(std::move(restore), [run, folder, key, unsealedConfirmed](const Answer& answer) {
    // The flag test keeps this from looping: if the same question comes back after a yes, it is
    // posted as an ordinary refusal.
    if (answer.refusal && !unsealedConfirmed && yorv::YorvBackupCopy::isUnsealedQuestion(*answer.refusal)) {
      LibraryBackupUI::confirmUnsealed(*run->ports.dialogs, *answer.refusal, [run, folder, key](bool yes) {
        if (!yes) {
          run->post(Action::restore, false, "Cancelled. Nothing changed.");
          return;
        }
        // Repeats the request with the same folder and key; only the confirmation differs.
        sendRestore(run, folder, key, true);
      });
      return;
    }
    // An accepted reply means the restore has started, not that it is done, and the text is worded
    // for that.
    run->finish(Action::restore, answer,
                "Restoring into a new library. The library you use now is not changed. This page shows the "
                "result when it ends.");
  });
}

void restore(const std::shared_ptr<const Run>& run) {
  DialogsPort::FolderPanel panel;
  panel.acceptLabel = "Restore";
  panel.message = LibraryBackupUI::restorePanelMessage;
  // Restoring needs an existing backup, so a new, empty folder would be of no use here.
  panel.canCreateFolders = false;
  // Opens the panel where the last known backups go; without a known destination the panel's own
  // default stands.
  if (run->ports.lastStatus && run->ports.lastStatus->dest) panel.startIn = *run->ports.lastStatus->dest;
  run->ports.dialogs->chooseFolderWith(panel, [run](std::optional<std::string> folder) {
    if (!folder || folder->empty()) {
      run->post(Action::restore, false, "No backup was chosen. Nothing changed.");
      return;
    }
    LibraryBackupUI::askRecoveryKey(*run->ports.dialogs, [run, folder = *folder](std::optional<std::string> key) {
      // Absent and empty mean different things here: absent is Cancel, empty is a choice of this
      // computer's own key.
      if (!key) {
        run->post(Action::restore, false, "Cancelled. Nothing changed.");
        return;
      }
      // A typed key does not need the keyring, so the unlock notice is given only when the field
      // was left empty.
      if (key->empty()) noticeUnlock(*run, Action::restore);
      sendRestore(run, folder, *key, false);
    });
  });
}

void switchLibrary(const std::shared_ptr<const Run>& run) {
  // Asks for the status again and does not use the page's last one, so the question names the
  // restore that is pending now.
  run->ask(request(yorv::YorvOp::libraryBackupStatus), [run](const Answer& status) {
    std::optional<yorv::YorvRestoredLibrary> pending;
    // A failed status call leaves this empty. The question is still asked, with a question mark in
    // place of the backup's name.
    if (status.reply && !status.refusal && status.reply->backup) pending = status.reply->backup->pendingSwitch;
    LibraryBackupUI::confirmSwitch(*run->ports.dialogs, pending, [run](bool yes) {
      if (!yes) {
        run->post(Action::switchLibrary, false, "Cancelled. Nothing changed.");
        return;
      }
      run->ask(request(yorv::YorvOp::librarySwitch), [run](const Answer& answer) {
        // Posts directly and not through finish, so no refresh is requested after the switch has
        // started.
        run->post(Action::switchLibrary, !answer.refusal,
                  answer.refusal.value_or(yorv::YorvBackupCopy::switchStarted));
      });
    });
  });
}

void clearLock(const std::shared_ptr<const Run>& run) {
  run->ask(request(yorv::YorvOp::libraryBackupStatus), [run](const Answer& status) {
    // With no lock to show, finish posts the status call's refusal if there was one, and otherwise
    // that the lock is clear. A lock in a refused reply still leads to the question.
    if (!status.reply || !status.reply->backup || !status.reply->backup->lock) {
      run->finish(Action::clearLock, status, "The lock is already clear.");
      return;
    }
    LibraryBackupUI::askClearLock(*run->ports.dialogs, *status.reply->backup->lock,
                                  [run](std::optional<std::string> typed) {
                                    if (!typed) {
                                      run->post(Action::clearLock, false, "Cancelled. Nothing changed.");
                                      return;
                                    }
                                    auto clear = request(yorv::YorvOp::libraryBackupClearLock);
                                    // The text goes to the helper as typed; no comparison with the
                                    // lock's owner is made here.
                                    clear.value = *typed;
                                    run->ask(std::move(clear), [run](const Answer& answer) {
                                      run->finish(Action::clearLock, answer, "Cleared the lock. Click Back up now.");
                                    });
                                  });
  });
}

}  // namespace

void LibraryBackupUI::run(Action action, const std::string& libraryFolder, Post post, Refresh refresh,
                          const Ports& ports) {
  // Returns without posting anything, so a caller gets no callback for another action or for
  // incomplete ports. The later steps use these three ports without testing them again.
  if (!LibraryBridge::isBackupAction(action) || !ports.dialogs || !ports.makeClient || !ports.background) return;
  // The ports are copied into the run, but the dialogs port is a plain pointer, so its owner must
  // keep it alive until the last callback has run.
  auto run = std::make_shared<const Run>(
      Run{action, libraryFolder, std::move(post), std::move(refresh), ports, ports.makeClient()});
  switch (action) {
    case Action::backupFolder:
      return backupFolder(run);
    case Action::backupNow:
      // Posted before the request goes out, because the keyring prompt may appear while the helper
      // is at work.
      noticeUnlock(*run, Action::backupNow);
      return run->ask(request(yorv::YorvOp::libraryBackupRun), [run](const Answer& answer) {
        run->finish(Action::backupNow, answer, "Backing up. This page shows the result when it ends.");
      });
    case Action::recoveryKey:
      return recoveryKey(run);
    case Action::restore:
      return restore(run);
    case Action::switchLibrary:
      return switchLibrary(run);
    case Action::finishBackup:
      return run->ask(request(yorv::YorvOp::libraryBackupFinish), [run](const Answer& answer) {
        run->finish(Action::finishBackup, answer,
                    "Checking the failed backup's files again. This page shows the result when it ends.");
      });
    case Action::clearLock:
      return clearLock(run);
    default:
      return;
  }
}

// The order is the priority: what blocks backups or waits for a decision comes before set-up, and
// an ordinary backup is what remains.
std::optional<LibraryBridge::Action> LibraryBackupUI::primary(const std::optional<yorv::YorvBackupStatus>& status) {
  if (!status || status->mode == yorv::YorvLibraryMode::existing || status->running) return std::nullopt;
  // Only a stale lock held by another computer qualifies. A lock of this computer, or a fresh one,
  // falls through to the later rules.
  if (status->lock && !status->lock->thisHost && status->lock->stale) return Action::clearLock;
  if (status->pendingSwitch) return Action::switchLibrary;
  if (status->failedAttempt && status->failedAttempt->finishable) return Action::finishBackup;
  if (!status->dest) return Action::backupFolder;
  // Requires a key known to be present. With a destination set and the key "unreadable", the
  // answer is Back up now, even if the recovery key was never offered.
  if (status->keyState == "present" && !status->recoveryKeyOffered) return Action::recoveryKey;
  return Action::backupNow;
}

std::string LibraryBackupUI::recoveryDocument(const std::string& key, const std::string& libraryFolder, double now,
                                              const std::string& locale, const std::string& zone) {
  const std::string product = ProductName::visible();
  const std::string date = platform::formatFullDate(now, locale, zone);
  // The five placeholders are filled in list order, so the product name appears twice, first and
  // last. A placeholder added or moved in the text needs the same change in the list, or the key
  // could land on the wrong line.
  return ShownWords::fill("{} — backup recovery key\n"
                          "\n"
                          "Printed {} for the library at\n"
                          "{}\n"
                          "\n"
                          "{}\n"
                          "\n"
                          "This key opens every backup of this library, on this computer or any other.\n"
                          "Keep it somewhere safe and away from the backups. Anyone holding it and a\n"
                          "backup can read your sessions. Without it, a backup cannot be opened on\n"
                          "another computer.\n"
                          "\n"
                          "To restore: open {}, choose Library, click Restore…,\n"
                          "pick the backup folder, and type this key.",
                          {product, date, libraryFolder, key, product});
}

void LibraryBackupUI::askRecoveryKey(DialogsPort& dialogs, std::function<void(std::optional<std::string>)> done) {
  DialogsPort::TextField field;
  // The key is typed as into a password field, so it is not readable on the screen.
  field.masked = true;
  field.width = 360;
  field.placeholder = "VESK1 …";
  // The callback receives an absent value for Cancel and the text otherwise, where empty text
  // selects this computer's key. Restore depends on that difference.
  dialogs.askField("Restore into a new library",
                   "If this backup came from another computer, type its printed recovery key. Leave "
                                     "it empty to use this computer's key. The library you use now is not changed.",
                   {"Restore", "Cancel"}, field, std::move(done));
}

void LibraryBackupUI::confirmSwitch(DialogsPort& dialogs, const std::optional<yorv::YorvRestoredLibrary>& pending,
                                    std::function<void(bool)> done) {
  // A missing pending restore does not stop the question; the backup's name is then shown as a
  // question mark.
  const std::string id = pending ? pending->backupID : "?";
  dialogs.alert("Switch to the restored library?",
                ShownWords::fill("The app restarts its services and uses the library restored from backup {}. The "
                                 "library you use now is kept, renamed, until you remove it. Its rows were checked "
                                 "against the backup's manifest when it was restored; after the switch this page "
                                 "says how the switch ended and shows the latest backup, and backups go on as "
                                 "scheduled.",
                                 {id}),
                {"Switch", "Cancel"}, [done = std::move(done)](int index) { done(index == 0); });
}

void LibraryBackupUI::confirmUnsealed(DialogsPort& dialogs, const std::string& question,
                                      std::function<void(bool)> done) {
  // The helper's question is shown word for word as the alert's text. Restore Anyway is index 0,
  // the one answer that sends the restore again.
  dialogs.alert("Restore a backup that is not encrypted?", question, {"Restore Anyway", "Cancel"},
                [done = std::move(done)](int index) { done(index == 0); });
}

void LibraryBackupUI::askClearLock(DialogsPort& dialogs, const yorv::YorvBackupLock& lock,
                                   std::function<void(std::optional<std::string>)> done) {
  DialogsPort::TextField field;
  field.width = 300;
  std::string informative;
  // A readable lock shows the owner's host as the word to type, so the person sees which computer
  // holds the folder. A lock that cannot be read has no such name and uses a fixed word.
  if (lock.readable) {
    const std::string host = lock.host.value_or("?");
    const std::string started = lock.startedUTC.value_or("?");
    field.placeholder = lock.host.value_or("");
    informative = ShownWords::fill("The lock was taken by {} at {}. If that computer is not backing up into this "
                                   "folder now \u2014 or it is this computer under an old name \u2014 type {} to clear "
                                   "it. Its unfinished files are kept to be checked again.",
                                   {host, started, lock.host.value_or("")});
  } else {
    // The sentence below spells its word out while the placeholder takes it from the constant, so
    // a change to one needs a change to the other.
    field.placeholder = yorv::YorvBackupLock::fallbackWord;
    informative =
        "The lock names no owner anyone can read. If no backup is running into this folder, type CLEAR to clear it.";
  }
  dialogs.askField("Clear the backup folder's lock?", informative, {"Clear the Lock", "Cancel"}, field,
                   std::move(done));
}

void LibraryBackupUI::offerRecoveryKey(DialogsPort& dialogs, std::function<void(bool)> done) {
  // Index 0 is Print. Later, or any other index, answers no, and the key can still be printed
  // through its own action.
  dialogs.alert("Print the recovery key now?",
                "Backups are encrypted with a key kept in this computer's keyring. To restore on "
                                  "another computer, you need the printed recovery key.",
                {"Print…", "Later"}, [done = std::move(done)](int index) { done(index == 0); });
}

}  // namespace shell
