/*
 * Sends a request to read or change the setting on a background executor, then applies the answer
 * on the main queue and redraws. ask draws the switch disabled while the request is out, and apply
 * stores the answer's display as the last one shown. A failed change also schedules a fresh read
 * of the state. Queued steps hold weak pointers, so an answer for an object that is gone is
 * dropped.
 */
#include "settings/PRSyncToggle.hpp"

namespace shell {

std::shared_ptr<PRSyncToggle> PRSyncToggle::make(Send send, std::shared_ptr<Executor> background,
                                                 std::function<void(const Display&)> draw) {
  return std::shared_ptr<PRSyncToggle>(new PRSyncToggle(std::move(send), std::move(background), std::move(draw)));
}

void PRSyncToggle::switched(bool on) { ask(yorv::YorvRequest(yorv::YorvOp::prSyncSet, on ? "on" : "off")); }

void PRSyncToggle::ask(const yorv::YorvRequest& request) {
  // Position and note stay as last shown while the request is out. shown_ itself is not changed,
  // so the disabled copy is never taken for an answer.
  Display busy = shown_.value_or(Display{});
  busy.enabled = false;
  if (draw_) draw_(busy);
  std::weak_ptr<PRSyncToggle> weak = weak_from_this();
  background_->post([weak, send = send_, request] {
    auto result = send(request);
    MainQueue::post([weak, result = std::move(result), request] {
      if (auto toggle = weak.lock()) toggle->apply(result, request);
    });
  });
}

PRSyncToggle::Display PRSyncToggle::display(const Reply& result) {
  if (!result) return {false, false, "This setting could not be read: " + result.error()};
  if (!result->ok)
    return {false, false, "This setting could not be read: " + result->error.value_or("no reason given")};
  if (!result->prSyncEnabled)
    return {false, false, "This version of the app cannot change this setting yet. Quit and reopen the app."};
  return {true, *result->prSyncEnabled,
          "Off unless you turn it on. When it is on, a library this app manages asks GitHub once an hour, through "
          "your own gh sign-in, whether the pull requests your sessions mention are open, merged or closed."};
}

void PRSyncToggle::apply(const Reply& result, const yorv::YorvRequest& request) {
  Display shown = display(result);
  // display returns a disabled switch for each kind of failure, so enabled also tells whether the
  // change worked.
  if (request.op == yorv::YorvOp::prSyncSet && !shown.enabled) {
    shown.note = "Not changed. " + shown.note;
    refreshAfterFailure();
  }
  shown_ = shown;
  if (draw_) draw_(shown);
}

void PRSyncToggle::refreshAfterFailure() {
  if (retried_) return;
  retried_ = true;
  std::weak_ptr<PRSyncToggle> weak = weak_from_this();
  retry_ = MainTimer::once(1.0, [weak] {
    auto toggle = weak.lock();
    if (!toggle) return;
    // Cleared before asking, so a later failed change can schedule again. This read cannot cause a
    // loop, because apply retries only after prSyncSet.
    toggle->retried_ = false;
    toggle->ask(yorv::YorvRequest(yorv::YorvOp::prSyncStatus));
  });
}

}  // namespace shell
