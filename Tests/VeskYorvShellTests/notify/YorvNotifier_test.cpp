/*
 * Runs the notifier against a fake notification center and checks what reaches it. An event is
 * turned into a request, held until permission is answered, and then added or dropped. Answers
 * pass through the main queue, so tests run that queue before looking at results. The other tests
 * cover conditional posts, which report an outcome and do not ask, clicks that come back as tabs
 * or paths, and builds in which the center is left alone. The active-window flag and the fake's
 * fields are shared by a test and its notifier.
 */
#include <gtest/gtest.h>

#include "notify/YorvNotifier.hpp"
#include "support/ShellWorld.hpp"

using namespace shell;

namespace {

// A notification center that records what it is asked and answers when told.
class FakeCenter : public NotificationCenter {
 public:
  void requestAuthorization(std::function<void(bool, std::optional<NotifyError>)> answer) override {
    // The answer is kept and not called, so a test can post more events while the question is
    // still open.
    asks.push_back(std::move(answer));
  }
  // Unlike the permission question, this one is answered on the spot with whatever the test last
  // put in status.
  void authorizationStatus(std::function<void(NotifyAuthorizationStatus)> answer) override { answer(status); }
  void registerCategory() override { ++categories; }
  void add(const YorvNotificationRequest& request, bool quiet,
           std::function<void(std::optional<NotifyError>)> done) override {
    // The request is recorded before the outcome is given, so a request that fails through
    // addError still shows up in added.
    added.push_back(request);
    quietFlags.push_back(quiet);
    done(addError);
  }
  void setClickHandler(std::function<void(const NotificationUserInfo&)> handler) override { click = handler; }

  std::vector<std::function<void(bool, std::optional<NotifyError>)>> asks;
  std::vector<YorvNotificationRequest> added;
  std::vector<bool> quietFlags;
  int categories = 0;
  NotifyAuthorizationStatus status = NotifyAuthorizationStatus::authorized;
  std::optional<NotifyError> addError;
  std::function<void(const NotificationUserInfo&)> click;
};

class NotifierTest : public ::testing::Test {
 protected:
  // The default identifier and a path ending in ".app" let the notifier use the center. Tests
  // change one of them to close that gate.
  std::shared_ptr<YorvNotifier> make(std::string bundleId = "net.ombrel.vesk.yorv",
                                     std::string bundlePath = "/opt/Ombrel Viraro.app") {
    // The lambda reads the flag at the time of the call, so a test may flip windowActive after the
    // notifier is made.
    return YorvNotifier::make({bundleId, bundlePath, center, [this] { return windowActive; }});
  }
  static YorvNotificationEvent runtime(std::string title) {
    return {YorvNotificationEvent::RuntimeFailed{std::move(title), "body"}};
  }

  shelltest::ShellWorld world;
  std::shared_ptr<FakeCenter> center = std::make_shared<FakeCenter>();
  bool windowActive = false;
};

TEST_F(NotifierTest, TwentyOneHeldRequestsAskOnceAndDeliverTheNewestTwenty) {
  auto notifier = make();
  // Versions 1.0 to 1.20 are posted while permission is open. One question is asked, and nothing
  // is added yet.
  for (int i = 0; i < 21; ++i)
    notifier->post({YorvNotificationEvent::UpdateReady{"1." + std::to_string(i)}});
  ASSERT_EQ(center->asks.size(), 1u);
  EXPECT_TRUE(center->added.empty());
  center->asks[0](true, std::nullopt);
  // Held requests are delivered from the main queue, not from inside the center's answer.
  world.main->runPending();
  ASSERT_EQ(center->added.size(), 20u);
  // Twenty of the twenty-one are held. The oldest, 1.0, was pushed out, so delivery starts with
  // 1.1.
  EXPECT_EQ(center->added.front().body, "Ombrel Viraro 1.1 is ready to install.");
  EXPECT_EQ(center->added.back().body, "Ombrel Viraro 1.20 is ready to install.");
  EXPECT_EQ(center->categories, 1);
  // One identifier for every version: the newer replaces the older.
  EXPECT_EQ(center->added.front().identifier, center->added.back().identifier);
  // Once permission is given, a post goes straight to the center, with no new question and no run
  // of the queue.
  notifier->post(runtime("x"));
  EXPECT_EQ(center->added.size(), 21u);
  EXPECT_EQ(center->asks.size(), 1u);
}

TEST_F(NotifierTest, ARefusalOrAFailedQuestionDropsEverythingForTheProcess) {
  auto notifier = make();
  notifier->post(runtime("a"));
  center->asks[0](false, NotifyError{"org.freedesktop.DBus.Error.ServiceUnknown", 0, "no server"});
  world.main->runPending();
  // After the refusal this event is dropped at once, and the person is not asked again.
  notifier->post(runtime("b"));
  EXPECT_TRUE(center->added.empty());
  EXPECT_EQ(center->asks.size(), 1u);
  EXPECT_EQ(world.count("notification authorization failed: org.freedesktop.DBus.Error.ServiceUnknown(0) — no server"), 1u);
}

TEST_F(NotifierTest, RequestsAreBuiltPerKind) {
  // The title is trimmed first. One made of blanks alone is then empty and is replaced by the
  // default.
  EXPECT_EQ(YorvNotifier::request(runtime(" \n\t")).title, "Ombrel Viraro needs attention");
  EXPECT_EQ(YorvNotifier::request(runtime("  Stopped \n")).title, "Stopped");
  AppNotificationOutbox::Event plain{"k1", 1, "T", "", "M", std::nullopt};
  auto r = YorvNotifier::request({YorvNotificationEvent::OutboxEvent{plain}});
  // The key is part of the identifier, so different warnings do not replace one another. The
  // category is empty because the event has no path to open.
  EXPECT_EQ(r, (YorvNotificationRequest{"vesk-yorv.cache.k1", "T", "M", "cache", "", std::nullopt, std::nullopt}));
  EXPECT_TRUE(r.userInfo().empty());
  auto fault = YorvNotifier::request({YorvNotificationEvent::ConnectionFault{"codex", "T", "B"}});
  EXPECT_EQ(fault.identifier, "vesk-yorv.connections.codex");
  EXPECT_EQ(fault.threadIdentifier, "connections");
  // This is the entry the click handler reads back to open the integrations tab.
  EXPECT_EQ(fault.userInfo(), (NotificationUserInfo{{"vesk-settings-tab", "integrations"}}));
}

TEST_F(NotifierTest, FailureNames) {
  struct Row {
    std::string domain;
    long code;
    std::string name;
  };
  // Known codes of the first domain get a word, an unknown one such as 7 becomes "unmapped", and
  // other domains show just the domain and code.
  for (const auto& row : std::vector<Row>{{"UNErrorDomain", 1, "UNErrorDomain.notificationsNotAllowed(1)"},
                                          {"UNErrorDomain", 1400, "UNErrorDomain.notificationInvalidNoDate(1400)"},
                                          {"UNErrorDomain", 1401, "UNErrorDomain.notificationInvalidNoContent(1401)"},
                                          {"UNErrorDomain", 7, "UNErrorDomain.unmapped(7)"},
                                          {"org.freedesktop.DBus.Error.NoReply", 0, "org.freedesktop.DBus.Error.NoReply(0)"}})
    EXPECT_EQ(YorvNotifier::failureName(row.domain, row.code), row.name);
}

TEST_F(NotifierTest, ClicksOpenATabBeforeAPath) {
  auto notifier = make();
  std::vector<std::string> opened;
  notifier->installClickHandler([&](const std::string& p) { opened.push_back("path " + p); },
                                [&](SettingsTab t) { opened.push_back("tab " + std::string(rawValue(t))); });
  ASSERT_TRUE(center->click);
  // Both entries are present, and the tab wins: the path is not opened as well.
  center->click({{"vesk-settings-tab", "integrations"}, {"vesk-path", "/wiki"}});
  center->click({{"vesk-path", "/wiki"}});
  // Paths are checked again on a click, so this one opens nothing. Four clicks therefore give
  // three entries.
  center->click({{"vesk-path", "/a/../b"}});
  // A tab name that is not known does not block the click; the path is used instead.
  center->click({{"vesk-settings-tab", "nowhere"}, {"vesk-path", "/today"}});
  world.main->runPending();
  EXPECT_EQ(opened, (std::vector<std::string>{"tab integrations", "path /wiki", "path /today"}));
}

TEST_F(NotifierTest, HarnessAndUnbundledBuildsNeverTouchTheCenter) {
  // The identifier marks a harness build, which switches delivery off although the bundle path is
  // a normal one.
  auto harness = make("net.ombrel.vesk.yorv.harness.tests");
  harness->post(runtime("a"));
  harness->post(runtime("b"));
  std::optional<YorvDeliveryOutcome> outcome;
  // The outcome is there on return, with no run of the main queue.
  harness->postIfAlreadyAuthorized(runtime("c"), [&](YorvDeliveryOutcome o) { outcome = o; });
  EXPECT_EQ(outcome, YorvDeliveryOutcome::requestFailed);
  // The outer optional tells whether the callback ran, and the inner one holds the answer. The
  // callback must run and bring no answer.
  std::optional<std::optional<bool>> asked;
  harness->askPermissionForPerson([&](std::optional<bool> a) { asked = a; });
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
  // Several calls were turned away, but the reason is logged once per notifier.
  EXPECT_EQ(world.count("notification delivery is off in a test or harness build"), 1u);

  // The identifier is the normal one here. The folder is not an ".app" bundle, and that alone
  // keeps the notifier away from the center.
  auto loose = make("net.ombrel.vesk.yorv", "/usr/bin");
  loose->post(runtime("a"));
  loose->postIfAlreadyAuthorized(runtime("b"), [&](YorvDeliveryOutcome o) { outcome = o; });
  EXPECT_EQ(world.count("notification delivery unavailable: this process is not running from an .app bundle "
                        "(/usr/bin) — UNUserNotificationCenter.current() would raise"),
            1u);
  EXPECT_TRUE(center->asks.empty());
  EXPECT_TRUE(center->added.empty());
}

TEST_F(NotifierTest, ConditionalPostsReportTheCentersPermission) {
  auto notifier = make();
  std::vector<YorvDeliveryOutcome> outcomes;
  auto record = [&](YorvDeliveryOutcome o) { outcomes.push_back(o); };
  auto fault = YorvNotificationEvent{YorvNotificationEvent::ConnectionFault{"codex", "T", "B"}};
  // The status is changed before each post, so the notifier has to ask the center afresh and
  // cannot keep an earlier answer.
  center->status = NotifyAuthorizationStatus::notDetermined;
  notifier->postIfAlreadyAuthorized(fault, record);
  center->status = NotifyAuthorizationStatus::denied;
  notifier->postIfAlreadyAuthorized(fault, record);
  center->status = NotifyAuthorizationStatus::noService;
  notifier->postIfAlreadyAuthorized(fault, record);
  center->status = NotifyAuthorizationStatus::authorized;
  notifier->postIfAlreadyAuthorized(fault, record);
  world.main->runPending();
  // Permission still stands, but adding the request now fails. That is reported as requestFailed
  // and logged.
  center->addError = NotifyError{"org.freedesktop.DBus.Error.NoReply", 0, "late"};
  notifier->postIfAlreadyAuthorized(fault, record);
  world.main->runPending();
  EXPECT_EQ(outcomes, (std::vector<YorvDeliveryOutcome>{YorvDeliveryOutcome::notDetermined, YorvDeliveryOutcome::notAuthorized,
                                                         YorvDeliveryOutcome::noService, YorvDeliveryOutcome::delivered,
                                                         YorvDeliveryOutcome::requestFailed}));
  EXPECT_EQ(world.count("notification delivery failed: org.freedesktop.DBus.Error.NoReply(0) — late"), 1u);
  // A conditional post goes by the center's status and leaves the notifier's own record of
  // permission unset, even after a delivery.
  EXPECT_FALSE(notifier->authorization().authorized);
}

TEST_F(NotifierTest, AnActiveWindowHoldsBackRuntimeAndUpdateAndQuietensConnections) {
  auto notifier = make();
  // The first post is made while the window is inactive, to get permission out of the way.
  notifier->post(runtime("a"));
  center->asks[0](true, std::nullopt);
  world.main->runPending();
  windowActive = true;
  notifier->post(runtime("b"));
  notifier->post({YorvNotificationEvent::UpdateReady{"2"}});
  // No callback is given, which must be accepted.
  notifier->postIfAlreadyAuthorized({YorvNotificationEvent::ConnectionFault{"codex", "T", "B"}}, nullptr);
  world.main->runPending();
  notifier->post({YorvNotificationEvent::OutboxEvent{{"k", 1, "T", "", "M", std::nullopt}}});
  world.main->runPending();
  // The three are the first runtime event, the connection fault and the outbox event. The second
  // runtime event and the update were held back.
  ASSERT_EQ(center->added.size(), 3u);
  EXPECT_EQ(center->added[1].threadIdentifier, "connections");
  // The active window makes the connection fault quiet, while the outbox event is delivered as
  // usual.
  EXPECT_EQ(center->quietFlags, (std::vector<bool>{false, true, false}));
}

}  // namespace
