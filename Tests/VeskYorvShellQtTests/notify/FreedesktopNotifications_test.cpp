/*
 * Drives the notification center, alone and behind YorvNotifier, against a notification server run
 * as a child process on a private session bus. A test posts through the center, reads back the
 * call the server printed as a "notify" line of JSON, and sends the server text commands to close
 * or click a notification. Replies and signals arrive only while the Qt loop is pumped, and the
 * notifier's work also needs the world's main queue run, so the waits here do one or both.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "../../VeskYorvShellTests/support/ShellWorld.hpp"
#include "notify/YorvNotifier.hpp"
#include "qt/notify/FreedesktopNotificationCenter.hpp"
#include "support/QtTestSupport.hpp"

using namespace shell;
using shell::qt::FreedesktopNotificationCenter;

namespace {

const QString kService = "org.freedesktop.Notifications";

class NotificationServerTest : public ::testing::Test {
 protected:
  // Asks the bus itself; a failed query counts as not owned.
  bool serverOwned() {
    auto owned = bus.connection().interface()->isServiceRegistered(kService);
    return owned.isValid() && owned.value();
  }
  // Call it before the first post. The server's "ready" line comes through its output and the
  // name's owner through the bus, so both are waited for.
  void start(bool markup) {
    std::vector<std::string> args;
    if (markup) args.push_back("--markup");
    server.emplace(YORV_NOTIFICATION_SERVER, args,
                   std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(server->waitFor("ready"));
    ASSERT_TRUE(shellqt::pumpUntil([&] { return serverOwned(); }));
  }
  // The server is empty in a test that never called start.
  void TearDown() override {
    if (server) server->stop();
  }
  // The next Notify the server recorded.
  QJsonObject nextNotify() {
    // Without a line in time the result is an empty object, whose fields read as 0 or an empty
    // string. The 7 skipped characters are "notify " with its space.
    auto line = server->waitFor("notify ");
    if (!line) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(line->substr(7))).object();
  }
  // The condition is never true, so this pumps for the whole 0.2 seconds. It suits checks that
  // something did not happen, where there is no event to wait for.
  void runMain() {
    shellqt::pumpUntil([&] {
      world.main->runPending();
      return false;
    }, 0.2);
  }

  shelltest::ShellWorld world;
  // Declared ahead of the center, whose initializer takes this bus's connection.
  shellqt::PrivateBus bus;  // the session bus of this test
  std::optional<shellqt::ChildProgram> server;
  std::shared_ptr<FreedesktopNotificationCenter> center =
      std::make_shared<FreedesktopNotificationCenter>(bus.connection(), "net.ombrel.vesk.yorv");
};

// Turns the center's callback into a return value by pumping until it has run; an empty result
// means no error was reported.
std::optional<NotifyError> addAndWait(FreedesktopNotificationCenter& center, const YorvNotificationRequest& r,
                                      bool quiet = false) {
  bool done = false;
  std::optional<NotifyError> error;
  center.add(r, quiet, [&](std::optional<NotifyError> e) {
    error = e;
    done = true;
  });
  shellqt::pumpUntil([&] { return done; });
  return error;
}

TEST_F(NotificationServerTest, NotifyCarriesTheMappedArgumentsAndReplacesByIdentifier) {
  start(false);
  YorvNotificationRequest r{"vesk-yorv.cache.k", "Title", "Body <b>", "cache", "Sub", "/wiki", std::nullopt};
  EXPECT_FALSE(addAndWait(*center, r));
  auto first = nextNotify();
  EXPECT_EQ(first["app_name"].toString(), "Ombrel Viraro");
  EXPECT_EQ(first["replaces_id"].toInt(), 0);
  EXPECT_EQ(first["app_icon"].toString(), "");
  EXPECT_EQ(first["summary"].toString(), "Title");
  // The subtitle becomes the body's first line. This server was started without markup, so "<b>"
  // arrives as written.
  EXPECT_EQ(first["body"].toString(), "Sub\nBody <b>");
  EXPECT_EQ(first["actions"].toArray(), (QJsonArray{"default", "Open"}));
  // Compares the whole object, so an ordinary post must carry no urgency hint.
  EXPECT_EQ(first["hints"].toObject(), (QJsonObject{{"desktop-entry", "net.ombrel.vesk.yorv"}}));
  EXPECT_EQ(first["expire_timeout"].toInt(), -1);

  r.body = "again";
  EXPECT_FALSE(addAndWait(*center, r, true));
  auto second = nextNotify();
  // The identifier is unchanged, so the second post names the first one's server id.
  EXPECT_EQ(second["replaces_id"].toInt(), first["id"].toInt());
  EXPECT_EQ(second["hints"].toObject()["urgency"].toInt(), 0);
  // A missing hint would also read as 0 above, so its presence is checked separately.
  EXPECT_TRUE(second["hints"].toObject().contains("urgency"));

  // A closed notification is forgotten: the next post starts a new one.
  server->send("close " + std::to_string(first["id"].toInt()) + " 2");
  ASSERT_TRUE(server->waitFor("done close"));
  // The server's line and its bus signal travel separately; this gives the center time to take in
  // the close.
  runMain();
  EXPECT_FALSE(addAndWait(*center, r));
  EXPECT_EQ(nextNotify()["replaces_id"].toInt(), 0);
}

TEST_F(NotificationServerTest, BodiesAreEscapedForServersThatReadMarkup) {
  start(true);
  YorvNotificationRequest r{"vesk-yorv.cache.k", "T & <T>", "a & <b> > c", "cache", "", std::nullopt, std::nullopt};
  EXPECT_FALSE(addAndWait(*center, r));
  auto n = nextNotify();
  // With an empty subtitle there is no leading line break. Each special character is escaped once,
  // and the summary below stays plain.
  EXPECT_EQ(n["body"].toString(), "a &amp; &lt;b&gt; &gt; c");
  EXPECT_EQ(n["summary"].toString(), "T & <T>");
}

TEST_F(NotificationServerTest, OnlyTheServersClicksOpenThePath) {
  start(false);
  auto notifier = YorvNotifier::make({"net.ombrel.vesk.yorv", "/opt/Ombrel Viraro.app", center, nullptr});
  std::vector<std::string> opened;
  notifier->installClickHandler([&](const std::string& p) { opened.push_back(p); }, nullptr);
  notifier->post({YorvNotificationEvent::OutboxEvent{{"k", 1, "T", "", "M", "/wiki"}}});
  // The first post makes the notifier ask for authorization, so the answer is awaited before the
  // server's record is read.
  shellqt::pumpUntil([&] {
    world.main->runPending();
    return notifier->authorization().authorized.has_value();
  });
  ASSERT_EQ(notifier->authorization().authorized, true);
  world.main->runPending();
  auto n = nextNotify();
  const auto id = static_cast<quint32>(n["id"].toInt());
  // A missing record would read as id 0, which the server never gives to a notification.
  ASSERT_NE(id, 0u);

  // Another connection's signal is ignored.
  auto intruder = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "yorv-intruder");
  // Path, interface, id and action match a real click; only the sending connection differs.
  // kService serves here as the interface name.
  auto forged = QDBusMessage::createSignal("/org/freedesktop/Notifications", kService, "ActionInvoked");
  forged << id << QString("default");
  ASSERT_TRUE(intruder.send(forged));
  // The bus handles one connection's messages in order, so this reply shows that it has already
  // taken the signal.
  intruder.interface()->isServiceRegistered(kService);  // a round trip after the signal
  runMain();
  EXPECT_TRUE(opened.empty());

  server->send("invoke " + std::to_string(id) + " default");
  ASSERT_TRUE(shellqt::pumpUntil([&] {
    world.main->runPending();
    return !opened.empty();
  }));
  EXPECT_EQ(opened, std::vector<std::string>{"/wiki"});
  QDBusConnection::disconnectFromBus("yorv-intruder");
}

// Where no notification service answers, whether there is no session bus at
// all or a bus on which no one serves notifications, every path says so in
// the one sentence, and the notifier asks once for the process.
TEST_F(NotificationServerTest, WithoutAServiceEveryPathSaysSoInOneSentenceOnce) {
  const std::string sentence = "no notification service answered";
  QTemporaryDir nowhere;
  ASSERT_TRUE(nowhere.isValid());
  struct Row {
    const char* name;
    // A function, so that each connection is opened only when its row runs.
    std::function<QDBusConnection()> bus;
  };
  const std::vector<Row> rows{
      {"no session bus",
       [&] {
         return QDBusConnection::connectToBus("unix:path=" + nowhere.path() + "/no-bus", "yorv-no-bus");
       }},
      {"a bus without a notification service", [&] { return bus.connection(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is shared by both rows, so each row looks only at lines added after this count.
    const auto before = world.logLines().size();
    auto connection = row.bus();
    // Only the last row has a live bus, so the order of the table matters.
    ASSERT_EQ(connection.isConnected(), &row == &rows.back());
    auto rowCenter = std::make_shared<FreedesktopNotificationCenter>(connection, "net.ombrel.vesk.yorv");
    auto notifier = YorvNotifier::make({"net.ombrel.vesk.yorv", "/opt/Ombrel Viraro.app", rowCenter, nullptr});

    // The outer optional tells whether the callback ran, the inner one holds its answer.
    std::optional<std::optional<bool>> answer;
    notifier->askPermissionForPerson([&](std::optional<bool> a) { answer = a; });
    ASSERT_TRUE(shellqt::pumpUntil([&] {
      world.main->runPending();
      return answer.has_value();
    }));
    EXPECT_EQ(*answer, std::optional<bool>(false));

    std::optional<YorvDeliveryOutcome> outcome;
    notifier->postIfAlreadyAuthorized({YorvNotificationEvent::ConnectionFault{"codex", "T", "B"}},
                                      [&](YorvDeliveryOutcome o) { outcome = o; });
    ASSERT_TRUE(shellqt::pumpUntil([&] {
      world.main->runPending();
      return outcome.has_value();
    }));
    EXPECT_EQ(outcome, YorvDeliveryOutcome::noService);
    EXPECT_EQ(caseName(*outcome), sentence);

    // The runtime notice asks once for the process.
    notifier->post({YorvNotificationEvent::RuntimeFailed{"Stopped", "The library stopped."}});
    ASSERT_TRUE(shellqt::pumpUntil([&] {
      world.main->runPending();
      return notifier->authorization().authorized.has_value();
    }));
    EXPECT_EQ(notifier->authorization().authorized, false);
    // The refusal is known by now, so this post must not ask or log again; the pump after it gives
    // a stray line time to appear.
    notifier->post({YorvNotificationEvent::UpdateReady{"3"}});
    runMain();

    std::vector<std::string> said;
    const auto lines = world.logLines();
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(before); line != lines.end(); ++line)
      if (line->starts_with("notification authorization")) said.push_back(*line);
    // Four calls leave two lines: one from the person's request and one from the first post. The
    // conditional post and the last one add none.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "notification authorization (asked from Integrations) failed: " + sentence,
                        "notification authorization failed: " + sentence,
                    }));
  }
  QDBusConnection::disconnectFromBus("yorv-no-bus");
}

}  // namespace
