/*
 * Carries out what the library page asks for: it decodes each message, sends requests to the
 * helper on the background queue and writes the answers back into the page from the main queue.
 * Facts, export, update and ending a query are handled here, while the remaining actions go to
 * LibraryBackupUI with callbacks into this flow. Update and query each take two requests, a first
 * look and then a confirmed one, with a dialog between. Busy flags keep each job from overlapping
 * itself, so a path that ends a job must clear its flag. Queued work holds the flow weakly, so an
 * answer that arrives after it is gone is dropped.
 */
#include "window/LibraryFlow.hpp"

#include "product/ProductName.hpp"

#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvEndQuery.hpp"
#include "YorvRemoval.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <chrono>
#include <thread>

namespace shell {

namespace {

using Action = LibraryBridge::Action;

std::string helperSilent(const std::string& failure) { return "The app's helper did not answer: " + failure; }

// One record of a facts reply, kept even from a refusal, and why it is not
// there (or the refusal): none only for an ok reply that carries it.
template <class T>
std::pair<std::optional<T>, std::optional<std::string>> record(const LibraryBackupUI::Reply& reply,
                                                               std::optional<T> yorv::YorvResponse::*field,
                                                               const char* missing) {
  // No reply at all differs from a refusal: here there is no record to keep, only the transport's
  // error put into a sentence.
  if (!reply) return {std::nullopt, helperSilent(reply.error())};
  const auto& value = (*reply).*field;
  if (reply->ok && value) return {value, std::nullopt};
  // Reached by a refusal or by an ok reply without the record. A refusal that carries a backup
  // status and the error "busy" gives both back; an ok reply with neither record nor error gives
  // no record and the `missing` sentence.
  return {value, reply->error.value_or(missing)};
}

}  // namespace

std::shared_ptr<LibraryFlow> LibraryFlow::make(Ports ports) {
  // The flow has to be owned by a shared_ptr from the start, because the methods below take
  // weak_from_this() for their callbacks, and that would be empty for an object held any other
  // way.
  return std::shared_ptr<LibraryFlow>(new LibraryFlow(std::move(ports)));
}

void LibraryFlow::log(const std::string& line) const {
  if (ports_.log) ports_.log(line);
}

// Also the guard for the web port: code that has seen this return true uses ports_.web without a
// null check of its own.
bool LibraryFlow::onLibraryPage() const {
  if (!ports_.web) return false;
  return LibraryBridge::isLibraryPage(ports_.web->currentURL(),
                                      ports_.loadedURL ? ports_.loadedURL() : std::nullopt);
}

std::string LibraryFlow::libraryFolder() const {
  // The library the last status named wins; until a status has come, the app's home stands in for
  // it.
  auto status = ports_.lastStatus ? ports_.lastStatus() : std::nullopt;
  return status ? status->libraryRoot : ports_.appHome;
}

void LibraryFlow::post(Action action, bool ok, const std::string& text) {
  // The helper's sentence reaches the page as the helper wrote it: every
  // sentence is worded for this system where it is made.
  if (ports_.web) ports_.web->evaluate(LibraryBridge::resultScript(action, ok, text), {});
}

// The shared round trip for the update and query steps. The client is made on the calling side,
// the send holds up a background work item instead of the window, and `then` runs on the main
// queue. `then` is handed the live flow as an argument, so callers need not capture it and keep it
// alive.
void LibraryFlow::ask(yorv::YorvRequest request, double timeout,
                      std::function<void(LibraryFlow&, const Reply&)> then) {
  auto send = ports_.makeClient();
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  ports_.background->post([weak, send = std::move(send), request = std::move(request), timeout, then] {
    auto reply = send(request, timeout);
    MainQueue::post([weak, reply = std::move(reply), then] {
      // If the flow has gone by now, `then` never runs, so nothing that must happen regardless may
      // be left to it.
      if (auto flow = weak.lock()) then(*flow, reply);
    });
  });
}

void LibraryFlow::handle(const std::string& text) {
  const auto action = LibraryBridge::decode(text);
  // Text that does not decode to an action is dropped without an answer to the page.
  if (!action) return;
  switch (*action) {
    case Action::measure:
      return sendFacts();
    case Action::exportCopy:
      return exportCopy();
    case Action::migrate:
      return reviewUpdate();
    case Action::endQuery:
      return endStuckQuery(text);
    default:
      break;
  }
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  LibraryBackupUI::Ports backup;
  backup.dialogs = ports_.dialogs;
  backup.makeClient = ports_.makeClient;
  backup.background = ports_.background;
  backup.now = ports_.now;
  backup.home = ports_.home;
  backup.isUbiquitous = ports_.isUbiquitous;
  // The status brought by the latest facts or poll, as known when the action arrives; sendFacts
  // and followRunning keep it up to date.
  backup.lastStatus = lastBackup_;
  LibraryBackupUI::run(
      *action, libraryFolder(),
      [weak](Action on, bool ok, const std::string& said) {
        if (auto flow = weak.lock()) flow->post(on, ok, said);
      },
      [weak] {
        if (auto flow = weak.lock()) flow->sendFacts();
      },
      backup);
}

void LibraryFlow::pageLoaded() {
  if (onLibraryPage()) sendFacts();
}

void LibraryFlow::sendFacts() {
  // Two requests go out one after the other in a single work item, each with its own time-out, so
  // the page may wait up to about twice factsTimeout for its facts.
  auto send = ports_.makeClient();
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  // Both answers in one work item, so the page gets them in one call.
  ports_.background->post([weak, send = std::move(send)] {
    auto [facts, factsError] = record(send(yorv::YorvRequest(yorv::YorvOp::libraryFacts), factsTimeout),
                                      &yorv::YorvResponse::libraryFacts, "The helper sent no facts.");
    auto [backup, backupError] = record(send(yorv::YorvRequest(yorv::YorvOp::libraryBackupStatus), factsTimeout),
                                        &yorv::YorvResponse::backup, "The helper sent no backup facts.");
    MainQueue::post([weak, facts = std::move(facts), factsError = std::move(factsError), backup = std::move(backup),
                     backupError = std::move(backupError)] {
      auto flow = weak.lock();
      // Checked again on arrival, since the person may have moved to another page while the helper
      // was answering, and the script is meant for the library page alone.
      if (!flow || !flow->onLibraryPage()) return;
      // An answer without a status leaves the last known one in place rather than erasing it.
      if (backup) flow->lastBackup_ = backup;
      flow->ports_.web->evaluate(
          LibraryBridge::factsScript(facts, factsError ? std::optional(*factsError) : std::nullopt,
                                     backup,
                                     backupError ? std::optional(*backupError) : std::nullopt),
          {});
      if (backup && backup->running) flow->followRunning();
    });
  });
}

// Polls a running backup one step at a time: wait, ask, show, then start the next step if it still
// runs. The chain ends when the backup is done, no status comes back or the page is left; the next
// sendFacts that finds a backup running starts it again.
void LibraryFlow::followRunning() {
  // Several fact requests may each find the same backup running; if three do so during one wait,
  // only the first starts a poll.
  if (following_) return;
  following_ = true;
  auto send = ports_.makeClient();
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  auto wait = ports_.wait ? ports_.wait : [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  ports_.background->post([weak, send = std::move(send), wait = std::move(wait)] {
    // The wait takes place inside the background work item, so the main queue stays free, and the
    // check after it spares the helper a question nobody is left to hear.
    wait(followInterval);
    if (weak.expired()) return;
    auto [backup, backupError] = record(send(yorv::YorvRequest(yorv::YorvOp::libraryBackupStatus), factsTimeout),
                                        &yorv::YorvResponse::backup, "The helper sent no backup facts.");
    MainQueue::post([weak, backup = std::move(backup), backupError = std::move(backupError)] {
      auto flow = weak.lock();
      if (!flow) return;
      // Cleared before the page check and before the next round: otherwise leaving the page would
      // block later polling, and the call below would return at once.
      flow->following_ = false;
      if (!flow->onLibraryPage()) return;
      if (backup) flow->lastBackup_ = backup;
      // Only the backup status: the page keeps the library's facts it has.
      flow->ports_.web->evaluate(LibraryBridge::factsScript(std::nullopt, std::nullopt, backup, backupError), {});
      if (backup && backup->running) flow->followRunning();
    });
  });
}

void LibraryFlow::exportCopy() {
  if (exportBusy_ || !ports_.dialogs) return;
  DialogsPort::FolderPanel panel;
  panel.acceptLabel = "Export Here";
  panel.message = "Choose a folder for a copy of this library's database: one file that PostgreSQL's pg_restore "
                  "reads back.";
  panel.canCreateFolders = true;
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  ports_.dialogs->chooseFolderWith(panel, [weak](std::optional<std::string> folder) {
    auto flow = weak.lock();
    // The busy flag is not yet set while the panel is open, so it is looked at again once a folder
    // has been chosen.
    if (!flow) return;
    // A panel the person closed is their answer: nothing to report.
    if (flow->exportBusy_ || !folder || folder->empty()) return;
    // Both folder checks come before the helper is asked and before the flag is set, so a refused
    // folder costs no export and leaves the next try open.
    if (auto cloud = LibraryBridge::cloudReason(*folder, flow->ports_.home, flow->ports_.isUbiquitous)) {
      flow->post(Action::exportCopy, false, *cloud + ".");
      return;
    }
    if (auto checked = yorv::YorvRemoval::checkExportDestination(*folder, flow->libraryFolder()); !checked) {
      flow->post(Action::exportCopy, false, "That folder cannot take the copy: " + checked.error() + ".");
      return;
    }
    // From here on the one place that clears the flag is the main-queue block at the end, which
    // success, refusal and silence all pass through.
    flow->exportBusy_ = true;
    flow->post(Action::exportCopy, true, "Exporting… this can take a few minutes.");
    auto send = flow->ports_.makeClient();
    flow->ports_.background->post([weak, send = std::move(send), path = *folder] {
      // The helper makes the export first, and copyOut then brings it to the chosen folder, still
      // on the background queue. An ok reply that names no export counts as a failure.
      const auto reply = send(yorv::YorvRequest(yorv::YorvOp::libraryExport), exportTimeout);
      std::pair<bool, std::string> outcome;
      if (!reply)
        outcome = {false, "The app's helper did not answer, so nothing was exported: " + reply.error()};
      else if (reply->ok && reply->libraryExport)
        outcome = LibraryBridge::copyOut(*reply->libraryExport, path, LibraryBridge::systemSync);
      else
        outcome = {false, reply->error.value_or("The export was refused with no reason given.")};
      MainQueue::post([weak, outcome = std::move(outcome)] {
        auto flow = weak.lock();
        if (!flow) return;
        flow->log(std::string("library export: ") + (outcome.first ? "ok" : "failed") + " — " +
                  platform::logValue(outcome.second));
        flow->exportBusy_ = false;
        flow->post(Action::exportCopy, outcome.first, outcome.second);
      });
    });
  });
}

// First half of the update: a request with default fields asks what would be done, while the one
// confirmUpdate sends carries true, the digest and the typed word.
void LibraryFlow::reviewUpdate() {
  if (migrateBusy_) return;
  migrateBusy_ = true;
  post(Action::migrate, true, "Checking what this update does…");
  yorv::YorvRequest request(yorv::YorvOp::libraryMigrate);
  request.migrate = yorv::YorvMigrateRequest{};
  ask(std::move(request), migrateTimeout, [](LibraryFlow& flow, const Reply& reply) {
    // Cleared as soon as the review is in, so the flag is down while the confirmation dialog is
    // open.
    flow.migrateBusy_ = false;
    if (!reply) {
      flow.post(Action::migrate, false, ProductName::visible() + " did not answer: " + reply.error());
      return;
    }
    if (!reply->ok) {
      flow.post(Action::migrate, false, reply->error.value_or("The review was refused."));
      return;
    }
    // With no review to confirm there is nothing to apply, which is reported as a success and not
    // as a refusal.
    if (auto review = LibraryBridge::migrateReview(reply->libraryUpgrade)) return flow.confirmUpdate(*review);
    flow.post(Action::migrate, true, LibraryBridge::migrateNothing(reply->libraryUpgrade));
  });
}

void LibraryFlow::confirmUpdate(const LibraryBridge::MigrateReview& review) {
  DialogsPort::TextField field;
  field.width = 240;
  field.placeholder = review.word;
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  ports_.dialogs->askField(review.title, review.body, {"Apply and Restart", "Cancel"}, field,
                           [weak, review](std::optional<std::string> typed) {
                             auto flow = weak.lock();
                             if (!flow) return;
                             // No text at all means the dialog was cancelled; an empty field is a
                             // different case and fails the word check below.
                             if (!typed) {
                               flow->post(Action::migrate, false, "Nothing was applied.");
                               return;
                             }
                             // Only the ends are trimmed before an exact comparison: were the word
                             // "apply", then " apply " would pass and "Apply" would not.
                             const std::string word(
                                 platform::trimmed(*typed, platform::UnicodeTrim::whitespaceAndNewlines));
                             if (word != review.word) {
                               flow->post(Action::migrate, false,
                                          "What you typed is not " + review.word + ", so nothing was applied.");
                               return;
                             }
                             // Another review may have been started while this dialog was up,
                             // since the flag was down; the two requests must not run together.
                             if (flow->migrateBusy_) return;
                             flow->migrateBusy_ = true;
                             yorv::YorvRequest request(yorv::YorvOp::libraryMigrate);
                             // The digest comes from the review shown in this dialog, so the
                             // consent goes out tied to what the person read.
                             request.migrate = yorv::YorvMigrateRequest{true, review.digest, word};
                             flow->ask(std::move(request), migrateTimeout, [](LibraryFlow& f, const Reply& reply) {
                               f.migrateBusy_ = false;
                               std::pair<bool, std::string> outcome;
                               if (!reply)
                                 outcome = {false, ProductName::visible() +
                                                       " did not answer, so nothing was applied: " + reply.error()};
                               else if (reply->ok)
                                 outcome = {true, "Restarting to apply the update. This window shows its progress."};
                               else
                                 outcome = {false, reply->error.value_or("The update was refused.")};
                               f.log(std::string("library update confirm: ") +
                                     (outcome.first ? "accepted" : "refused") + " — " +
                                     platform::logValue(outcome.second));
                               f.post(Action::migrate, outcome.first, outcome.second);
                             });
                           });
}

// The whole message is parsed a second time because it also carries the request's details. Unlike
// the update, this job keeps its flag set through the dialog, so every way out has to clear it.
void LibraryFlow::endStuckQuery(const std::string& text) {
  if (endQueryBusy_) return;
  auto request = LibraryBridge::endQueryRequest(text);
  if (!request) return;
  endQueryBusy_ = true;
  post(Action::endQuery, true, "Checking that statement…");
  yorv::YorvRequest ask_(yorv::YorvOp::libraryEndQuery);
  ask_.endQuery = *request;
  ask(std::move(ask_), endQueryTimeout, [request = *request](LibraryFlow& flow, const Reply& reply) {
    if (!reply) {
      flow.endQueryBusy_ = false;
      flow.post(Action::endQuery, false, ProductName::visible() + " did not answer: " + reply.error());
      return;
    }
    if (!reply->ok) {
      flow.endQueryBusy_ = false;
      flow.post(Action::endQuery, false, reply->error.value_or("The request was refused."));
      return;
    }
    const auto& answer = reply->endQuery;
    // Only a preview with text leads to a question. Any other state, a missing answer or a preview
    // with empty text is already the outcome and is told as such.
    if (!answer || answer->text.empty() || answer->state != yorv::YorvEndQuery::State::preview) {
      flow.endQueryBusy_ = false;
      flow.post(Action::endQuery, true, LibraryBridge::endQueryOutcome(answer));
      return;
    }
    // The flag stays set on purpose: confirmEnd now has the duty to clear it.
    flow.confirmEnd(request, answer->text);
  });
}

void LibraryFlow::confirmEnd(const yorv::YorvEndQueryRequest& request, const std::string& text) {
  std::weak_ptr<LibraryFlow> weak = weak_from_this();
  ports_.dialogs->alert("End the stuck query?", text, {"End the Query", "Cancel"},
                        [weak, request](int index) {
                          auto flow = weak.lock();
                          if (!flow) return;
                          // Buttons count from 0 in the order given, so 0 is "End the Query"; any
                          // other index ends nothing and frees the flag.
                          if (index != 0) {
                            flow->endQueryBusy_ = false;
                            flow->post(Action::endQuery, false, "Nothing was ended.");
                            return;
                          }
                          flow->post(Action::endQuery, true, "Ending the statement…");
                          yorv::YorvRequest confirm(yorv::YorvOp::libraryEndQuery);
                          confirm.endQuery = request;
                          // The same request as the preview, differing only in this mark, so the
                          // confirmed call names the statement that was previewed.
                          confirm.endQuery->confirm = true;
                          flow->ask(std::move(confirm), endQueryTimeout, [](LibraryFlow& f, const Reply& reply) {
                            f.endQueryBusy_ = false;
                            if (!reply) {
                              f.post(Action::endQuery, false,
                                     ProductName::visible() + " did not answer: " + reply.error());
                              return;
                            }
                            std::pair<bool, std::string> outcome =
                                reply->ok ? std::pair{true, LibraryBridge::endQueryOutcome(reply->endQuery)}
                                          : std::pair{false, reply->error.value_or("The request was refused.")};
                            f.log(std::string("end stuck query: ") + (outcome.first ? "accepted" : "refused") +
                                  " — " + platform::logValue(outcome.second));
                            f.post(Action::endQuery, outcome.first, outcome.second);
                          });
                        });
}

}  // namespace shell
