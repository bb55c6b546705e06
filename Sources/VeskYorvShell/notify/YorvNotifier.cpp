/*
 * Carries shell events to the desktop's notification service and clicks back to the window.
 * request gives each kind of event its identifier, texts and target; post then passes it through
 * authorization_, which decides whether it is sent, held behind the open permission question or
 * dropped, and add makes the final checks before the center gets it. postIfAlreadyAuthorized never
 * asks, and reports an outcome to its caller instead. The center's answers are posted to the main
 * queue before they touch shared state, and hold the notifier weakly, so an answer that comes late
 * does not keep it alive.
 */
#include "YorvNotifier.hpp"

#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvNames.hpp"
#include "queues/MainQueue.hpp"
#include "log/AppLog.hpp"
#include "product/ProductName.hpp"

namespace shell {

namespace {

// Empty until installShared fills it, so shared can return null.
std::shared_ptr<YorvNotifier>& sharedSlot() {
  static std::shared_ptr<YorvNotifier> notifier;
  return notifier;
}

std::string errorText(const NotifyError& error) {
  return YorvNotifier::failureName(error.domain, error.code) + " — " + error.description;
}

// What an asking that failed says: with no service there, the sentence every
// notice says then, rather than the bus's name for it.
std::string askingFailed(const NotifyError& error, bool described) {
  if (error.noService) return std::string(caseName(YorvDeliveryOutcome::noService));
  return described ? errorText(error) : YorvNotifier::failureName(error.domain, error.code);
}

}  // namespace

// Writes the two keys that YorvNotificationClicks reads back on a click; an absent field leaves no
// entry.
NotificationUserInfo YorvNotificationRequest::userInfo() const {
  NotificationUserInfo info;
  if (path) info["vesk-path"] = *path;
  if (settingsTab) info["vesk-settings-tab"] = *settingsTab;
  return info;
}

// Once authorized has a value, requests are no longer held. Before that, the first offer returns
// ask and later ones wait; whoever gets ask must put the question and settle the state, or the
// rest wait for good.
YorvNotifyAuthorization::Step YorvNotifyAuthorization::offer(const YorvNotificationRequest& request) {
  if (authorized) return *authorized ? Step::deliver : Step::drop;
  // Held before the asking check, so the request that prompts the question is sent with the others
  // once it is granted.
  held.push_back(request);
  // The oldest go first: with 21 held, one is erased from the front.
  if (held.size() > heldLimit) held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(heldLimit));
  if (asking) return Step::wait;
  asking = true;
  return Step::ask;
}

std::optional<std::string> YorvNotificationClicks::path(const NotificationUserInfo& userInfo) {
  auto it = userInfo.find("vesk-path");
  // The path is checked again here, since it comes from the click's user info and not straight
  // from the outbox.
  if (it == userInfo.end() || !AppNotificationOutbox::acceptable(it->second)) return std::nullopt;
  return it->second;
}

std::optional<SettingsTab> YorvNotificationClicks::settingsTab(const NotificationUserInfo& userInfo) {
  auto it = userInfo.find("vesk-settings-tab");
  if (it == userInfo.end()) return std::nullopt;
  return shell::settingsTab(it->second);
}

void YorvNotificationClicks::didReceive(const NotificationUserInfo& userInfo) const {
  if (auto tab = settingsTab(userInfo)) {
    // A valid tab settles the click even when openSettings is unset; the path is not tried then.
    if (openSettings) openSettings(*tab);
  } else if (auto p = path(userInfo)) {
    if (open) open(*p);
  }
}

YorvNotifier::YorvNotifier(Environment environment) : environment_(std::move(environment)) {}

// The constructor is private, and weak_from_this in the callbacks works only for an object owned
// by a shared_ptr.
std::shared_ptr<YorvNotifier> YorvNotifier::make(Environment environment) {
  return std::shared_ptr<YorvNotifier>(new YorvNotifier(std::move(environment)));
}

std::shared_ptr<YorvNotifier> YorvNotifier::shared() { return sharedSlot(); }
void YorvNotifier::installShared(std::shared_ptr<YorvNotifier> notifier) { sharedSlot() = std::move(notifier); }

bool YorvNotifier::deliveryAllowed(std::string_view bundleIdentifier) {
  // A prefix match, so identifiers that extend the harness one are refused too.
  return !bundleIdentifier.starts_with(yorv::YorvNames::harnessBundleID);
}

YorvNotifyAvailability YorvNotifier::availability(std::string_view bundleIdentifier, std::string_view bundlePath) {
  if (bundleIdentifier.empty())
    return {false, "this process has no bundle identifier — UNUserNotificationCenter.current() would raise"};
  if (!bundlePath.ends_with(".app"))
    return {false, "this process is not running from an .app bundle (" + std::string(bundlePath) +
                       ") — UNUserNotificationCenter.current() would raise"};
  return {true, ""};
}

std::string YorvNotifier::failureTitle(std::string_view title) {
  std::string trimmed(platform::trimmed(title, platform::UnicodeTrim::whitespaceAndNewlines));
  return trimmed.empty() ? ProductName::visible() + " needs attention" : trimmed;
}

// Code 7 in "UNErrorDomain" reads "UNErrorDomain.unmapped(7)"; another domain is written as it
// stands, with its code in brackets.
std::string YorvNotifier::failureName(std::string_view domain, long code) {
  const std::string number = std::to_string(code);
  if (domain == "UNErrorDomain") {
    if (code == 1) return "UNErrorDomain.notificationsNotAllowed(1)";
    if (code == 1400) return "UNErrorDomain.notificationInvalidNoDate(1400)";
    if (code == 1401) return "UNErrorDomain.notificationInvalidNoContent(1401)";
    return "UNErrorDomain.unmapped(" + number + ")";
  }
  return std::string(domain) + "(" + number + ")";
}

YorvNotificationRequest YorvNotifier::request(const YorvNotificationEvent& event) {
  YorvNotificationRequest r;
  // The braces fill the request by position: identifier, title, body, thread, subtitle, path,
  // settings tab. Reordering the struct's string fields would still compile and mix up the texts.
  // Runtime and update requests have fixed identifiers, so a newer one replaces the older; outbox
  // and connection requests do so per key.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, YorvNotificationEvent::RuntimeFailed>) {
          r = {"vesk-yorv.runtime-failed", failureTitle(e.title), e.body, "runtime", "", std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<E, YorvNotificationEvent::UpdateReady>) {
          r = {"vesk-yorv.update-ready", "Update ready", ProductName::visible() + " " + e.version + " is ready to install.",
               "update", "", std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<E, YorvNotificationEvent::OutboxEvent>) {
          r = {"vesk-yorv.cache." + e.event.key, e.event.title, e.event.message, "cache", e.event.subtitle, e.event.path,
               std::nullopt};
        } else {
          // Takes what the branches above leave, today ConnectionFault. A new kind in the variant
          // would land here too and compile if it has a key, title and body.
          r = {"vesk-yorv.connections." + e.key, e.title, e.body, "connections", "", std::nullopt,
               std::string(rawValue(SettingsTab::integrations))};
        }
      },
      event.kind);
  return r;
}

// The gate before the center is used: past it, center is not null. Each of its two log lines is
// written once per notifier, however many events follow.
bool YorvNotifier::usable(bool logHarness) {
  if (!deliveryAllowed()) {
    if (logHarness && !loggedHarness_) {
      loggedHarness_ = true;
      AppLog::write("notification delivery is off in a test or harness build");
    }
    return false;
  }
  auto available = availability(environment_.bundleIdentifier, environment_.bundlePath);
  if (!available.available || !environment_.center) {
    if (!loggedUnavailable_) {
      loggedUnavailable_ = true;
      AppLog::write("notification delivery unavailable: " +
                    (available.available ? std::string("no notification service in this build") : available.reason));
    }
    return false;
  }
  return true;
}

void YorvNotifier::post(const YorvNotificationEvent& event) {
  auto r = request(event);
  // Logged before the gate, so the log names the event even when nothing can be shown.
  AppLog::write("notification: " + r.identifier + " — " + r.title);
  if (!usable(true)) return;
  switch (authorization_.offer(r)) {
    case YorvNotifyAuthorization::Step::deliver:
      add(r, nullptr);
      return;
    case YorvNotifyAuthorization::Step::wait:
    case YorvNotifyAuthorization::Step::drop:
      return;
    case YorvNotifyAuthorization::Step::ask:
      break;
  }
  std::weak_ptr<YorvNotifier> weak = weak_from_this();
  environment_.center->requestAuthorization([weak](bool granted, std::optional<NotifyError> error) {
    MainQueue::post([weak, granted, error] {
      auto self = weak.lock();
      if (!self) return;
      auto& auth = self->authorization_;
      auth.asking = false;
      // An error counts as a refusal: authorized becomes false and later offers return drop.
      auth.authorized = granted && !error;
      // Taken out before the returns below, so a refusal or an error discards the held requests as
      // well.
      auto held = std::move(auth.held);
      auth.held.clear();
      if (error) {
        AppLog::write("notification authorization failed: " + askingFailed(*error, true));
        return;
      }
      if (!granted) {
        AppLog::write("notification authorization denied by the user");
        return;
      }
      // Sent oldest first through add, which looks at the window now and not as it was when the
      // event was posted.
      for (const auto& request : held) self->add(request, nullptr);
    });
  });
}

void YorvNotifier::add(const YorvNotificationRequest& request,
                       std::function<void(std::optional<NotifyError>)> completion) {
  // Registered just before the first request, even if that one is then kept off the desktop.
  if (!categoryRegistered_) {
    categoryRegistered_ = true;
    environment_.center->registerCategory();
  }
  // While the main window is in front, runtime and update news is already on
  // screen, and a connection notice goes quietly to the list.
  const bool inFront = environment_.windowActive && environment_.windowActive();
  if (inFront && (request.threadIdentifier == "runtime" || request.threadIdentifier == "update")) {
    // Kept back counts as success: with no error passed on, postIfAlreadyAuthorized reports
    // delivered.
    if (completion) completion(std::nullopt);
    return;
  }
  const bool quiet = inFront && request.threadIdentifier == "connections";
  // The completion runs on whatever thread the center answers on, so a caller that needs the main
  // queue must post there itself.
  environment_.center->add(request, quiet, [completion = std::move(completion)](std::optional<NotifyError> error) {
    if (error) AppLog::write("notification delivery failed: " + errorText(*error));
    if (completion) completion(error);
  });
}

void YorvNotifier::postIfAlreadyAuthorized(const YorvNotificationEvent& event,
                                           std::function<void(YorvDeliveryOutcome)> completion) {
  auto r = request(event);
  if (!usable(false)) {
    // This answer comes before the call returns; the later ones come from a main queue task.
    if (completion) completion(YorvDeliveryOutcome::requestFailed);
    return;
  }
  std::weak_ptr<YorvNotifier> weak = weak_from_this();
  environment_.center->authorizationStatus([weak, r, completion](NotifyAuthorizationStatus status) {
    MainQueue::post([weak, r, completion, status] {
      // Captures by reference, which holds because it is used only while this task runs and is not
      // stored.
      auto report = [&](YorvDeliveryOutcome outcome) {
        if (completion) completion(outcome);
      };
      if (status == NotifyAuthorizationStatus::notDetermined) return report(YorvDeliveryOutcome::notDetermined);
      if (status == NotifyAuthorizationStatus::noService) return report(YorvDeliveryOutcome::noService);
      if (status == NotifyAuthorizationStatus::denied || status == NotifyAuthorizationStatus::ephemeral)
        return report(YorvDeliveryOutcome::notAuthorized);
      // Only authorized and provisional get this far. If the notifier is gone by now, the caller
      // still gets an answer.
      auto self = weak.lock();
      if (!self) return report(YorvDeliveryOutcome::requestFailed);
      AppLog::write("notification: " + r.identifier + " — " + r.title);
      self->add(r, [completion](std::optional<NotifyError> error) {
        MainQueue::post([completion, failed = error.has_value()] {
          if (completion) completion(failed ? YorvDeliveryOutcome::requestFailed : YorvDeliveryOutcome::delivered);
        });
      });
    });
  });
}

// Asks the center directly and gives the answer to the caller alone; authorization_ and its held
// requests stay as they are.
void YorvNotifier::askPermissionForPerson(std::function<void(std::optional<bool>)> completion) {
  if (!deliveryAllowed() || !availability(environment_.bundleIdentifier, environment_.bundlePath).available ||
      !environment_.center) {
    if (completion) completion(std::nullopt);
    return;
  }
  // No weak pointer is needed, since the callback uses no member.
  environment_.center->requestAuthorization([completion](bool granted, std::optional<NotifyError> error) {
    if (error)
      AppLog::write("notification authorization (asked from Integrations) failed: " + askingFailed(*error, false));
    MainQueue::post([completion, answer = !error && granted] {
      if (completion) completion(answer);
    });
  });
}

void YorvNotifier::installClickHandler(std::function<void(const std::string&)> open,
                                       std::function<void(SettingsTab)> openSettings) {
  if (!deliveryAllowed() || !availability(environment_.bundleIdentifier, environment_.bundlePath).available ||
      !environment_.center)
    return;
  // Set before the center gets its handler, so the first click already finds them.
  clicks_.open = std::move(open);
  clicks_.openSettings = std::move(openSettings);
  std::weak_ptr<YorvNotifier> weak = weak_from_this();
  environment_.center->setClickHandler([weak](const NotificationUserInfo& userInfo) {
    // The user info is copied into the task, as the reference may not outlive the center's call.
    MainQueue::post([weak, userInfo] {
      if (auto self = weak.lock()) self->clicks_.didReceive(userInfo);
    });
  });
}

void YorvNotifier::postOutbox(AppNotificationOutbox& outbox, double now) {
  // take has already removed these events from the outbox, so one that post drops is not offered
  // again.
  for (auto& event : outbox.take(now)) post(YorvNotificationEvent{YorvNotificationEvent::OutboxEvent{std::move(event)}});
}

}  // namespace shell
