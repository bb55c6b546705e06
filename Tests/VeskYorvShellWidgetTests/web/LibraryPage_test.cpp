// The library page's click script on a real engine, offscreen, in the main
// window over a real HTTP server on loopback: a trusted click on a marked
// element reaches C++ from the library world and the main frame; a scripted
// click, a click inside a frame and a post from the page's own world reach
// nothing. The window's library flow then answers the page through its two
// functions. Screenshots are kept in the build folder.
#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/web/QtLibraryFlow.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "web/ListenerCheck.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/MainWindow.hpp"
#include "support/WidgetTestSupport.hpp"

#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "settings/LibraryBridge.hpp"

#include "YorvBackup.hpp"
#include "YorvLibraryFacts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <mutex>
#include <string>
#include <vector>

namespace {

using widgettest::evaluate;
using widgettest::keepGrab;
using widgettest::waitUntil;

struct LibraryPost {
  std::string name, world;
  bool mainFrame;
  std::string body;
};

// One element per action, the end-query pair, and a marked element inside a
// frame; the two page functions keep what they receive.
std::string libraryPageHTML() {
  std::string buttons;
  for (int i = 0; i <= 9; ++i) {
    const std::string raw(shell::LibraryBridge::rawValue(static_cast<shell::LibraryBridge::Action>(i)));
    buttons += "<button id=\"a-" + raw + "\" data-vesk-library-action=\"" + raw +
               "\" style=\"margin:6px;padding:10px\">" + raw + "</button>";
  }
  return "<!doctype html><html><body style=\"background:#0b1020;color:#e6e9ef;font:16px sans-serif\">"
         "<h1>Library</h1><div>" +
         buttons +
         "</div><div><button id=end data-vesk-library-action=end-query data-pid=4242 data-session-start=7.5 "
         "style=\"margin:6px;padding:10px\"><span id=end-inner>End query 4242</span></button>"
         "<button id=end-nopid data-vesk-library-action=end-query data-session-start=7.5 "
         "style=\"margin:6px;padding:10px\">End query ?</button></div>"
         "<iframe id=frame style=\"width:320px;height:90px;border:1px solid #456\" srcdoc=\"<button id=inner "
         "data-vesk-library-action=export style='padding:20px'>framed export</button>\"></iframe>"
         "<script>window.veskReceived = [];"
         "window.veskLibraryFacts = function (t) { window.veskReceived.push(['facts', JSON.parse(t)]); };"
         "window.veskLibraryResult = function (t) { window.veskReceived.push(['result', JSON.parse(t)]); };"
         "</script></body></html>";
}

class LibraryPageTest : public ::testing::Test {
 protected:
  using Reply = shell::LibraryBackupUI::Reply;

  void SetUp() override {
    ASSERT_TRUE(home_.isValid() && storage_.isValid());
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    server_.route("/library", 200, libraryPageHTML(), "text/html");
    server_.route("/today", 200, "<!doctype html><p>today</p>", "text/html");
    base_ = server_.baseURL();

    shell::StatusWindowController::Ports ports;
    ports.log = [](const std::string&) {};
    ports.send = [](const yorv::YorvRequest&, double) -> shell::StatusWindowController::Reply {
      return std::unexpected(std::string("no helper in this test"));
    };
    ports.appHome = home_.path().toStdString();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    shell::StatusWindowController::Flows flows;
    flows.library = library_.entry();
    window_ = std::make_unique<shell::qt::QtStatusWindow>(std::move(ports), std::move(flows), storage_.path());
    library_.attach(
        *window_,
        [this]() -> shell::LibraryBackupUI::Send {
          return [this](const yorv::YorvRequest& request, double) -> Reply {
            std::lock_guard hold(lock_);
            ops_.emplace_back(yorv::rawValue(request.op));
            return answerFor(request.op);
          };
        },
        home_.path().toStdString());
    QObject::connect(&window_->page(), &shell::qt::ShellWebPage::scriptMessage,
                     [this](const QString& name, const QString& world, bool mainFrame, const QString& body) {
                       posts_.push_back({name.toStdString(), world.toStdString(), mainFrame, body.toStdString()});
                     });
    QObject::connect(&window_->page(), &QWebEnginePage::loadFinished, [this](bool) { ++loads_; });
    window_->window().show();
  }
  void TearDown() override {
    window_.reset();
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
  }

  // What the helper stand-in answers: facts, a backup status without a lock.
  static Reply answerFor(yorv::YorvOp op) {
    yorv::YorvResponse r(true);
    if (op == yorv::YorvOp::libraryFacts) {
      r.libraryFacts = yorv::YorvLibraryFacts{};
      r.libraryFacts->appHome = "/home/u/app";
    }
    if (op == yorv::YorvOp::libraryBackupStatus) {
      r.backup = yorv::YorvBackupStatus{};
      r.backup->keyState = "present";
    }
    return r;
  }
  std::size_t opsCount() {
    std::lock_guard hold(lock_);
    return ops_.size();
  }

  bool openLibrary() {
    auto& nav = window_->controller().navigation();
    nav.pinnedWebPort = server_.port();
    nav.loadedURL = base_ + "/today";
    nav.lastToken = "tok";
    // As a status naming the port does: the kernel is asked whose program
    // listens there, and the page waits for the answer.
    auto decided = std::make_shared<bool>(false);
    window_->listeners().decide(server_.port(), [decided](bool) { *decided = true; });
    if (!waitUntil([&] { return *decided; })) return false;
    const int before = loads_;
    bool started = false;
    window_->webPort().open(base_ + "/library", "tok", [](std::string) {}, [&](bool ok) { started = ok; });
    return waitUntil([&] { return loads_ > before; }) && started;
  }

  QPoint centreOf(const QString& selector, const QString& inFrame = {}) {
    const QString target = inFrame.isEmpty()
                               ? QStringLiteral("document.querySelector('%1')").arg(selector)
                               : QStringLiteral("document.querySelector('%1').contentDocument.querySelector('%2')")
                                     .arg(inFrame, selector);
    const QString offset = inFrame.isEmpty()
                               ? QStringLiteral("[0,0]")
                               : QStringLiteral("(function(){var f=document.querySelector('%1').getBoundingClientRect();"
                                                "return [f.left+1,f.top+1];})()")
                                     .arg(inFrame);
    const auto list = evaluate(window_->page(),
                               QStringLiteral("(function(){var r=%1.getBoundingClientRect();var o=%2;"
                                              "return [Math.round(o[0]+r.left+r.width/2),"
                                              "Math.round(o[1]+r.top+r.height/2)];})()")
                                   .arg(target, offset))
                          .value_or(QVariant())
                          .toList();
    return list.size() == 2 ? QPoint(list[0].toInt(), list[1].toInt()) : QPoint();
  }
  void click(const QPoint& at) {
    QWidget* target = window_->view().focusProxy() ? window_->view().focusProxy() : &window_->view();
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
  }
  std::vector<LibraryPost> library() const {
    std::vector<LibraryPost> out;
    for (const auto& p : posts_)
      if (p.name == "veskLibraryAction") out.push_back(p);
    return out;
  }
  QJsonArray received() {
    const auto text = evaluate(window_->page(), QStringLiteral("JSON.stringify(window.veskReceived || [])"))
                          .value_or(QVariant())
                          .toString();
    return QJsonDocument::fromJson(text.toUtf8()).array();
  }

  QTemporaryDir home_, storage_;
  testsupport::LoopbackHttpServer server_;
  std::string base_;
  shell::qt::QtLibraryFlow library_;
  std::unique_ptr<shell::qt::QtStatusWindow> window_;
  std::vector<LibraryPost> posts_;
  std::mutex lock_;
  std::vector<std::string> ops_;
  int loads_ = 0;
};

}  // namespace

TEST_F(LibraryPageTest, OnlyATrustedClickInTheMainFramePostsTheMarkedAction) {
  ASSERT_TRUE(openLibrary());
  // A scripted click, a click inside the frame, and the page's own post.
  evaluate(window_->page(), "document.getElementById('a-export').click(); true");
  const QPoint framed = centreOf(QStringLiteral("#inner"), QStringLiteral("#frame"));
  ASSERT_FALSE(framed.isNull());
  click(framed);
  evaluate(window_->page(),
           "try { window.webkit.messageHandlers.veskLibraryAction.postMessage('export'); } catch (e) {} true");

  // A trusted click: the barrier the others are measured against.
  click(centreOf(QStringLiteral("#a-backup-now")));
  ASSERT_TRUE(waitUntil([&] { return !library().empty(); }, 20));
  auto posts = library();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].world, "libraryActions");
  EXPECT_TRUE(posts[0].mainFrame);
  EXPECT_EQ(posts[0].body, "\"backup-now\"");

  // A click on a child of the marked element names its action and values;
  // a missing attribute reads "null".
  click(centreOf(QStringLiteral("#end-inner")));
  click(centreOf(QStringLiteral("#end-nopid")));
  ASSERT_TRUE(waitUntil([&] { return library().size() == 3; }, 20));
  posts = library();
  EXPECT_EQ(posts[1].body, "\"end-query|4242|7.5\"");
  EXPECT_EQ(posts[2].body, "\"end-query|null|7.5\"");
  EXPECT_FALSE(keepGrab(window_->view(), "library-page-actions").isEmpty());
}

TEST_F(LibraryPageTest, ThePageGetsItsFactsOnLoadAndTheResultOfAClick) {
  ASSERT_TRUE(openLibrary());
  ASSERT_TRUE(waitUntil([&] { return received().size() >= 1; }, 30));
  auto got = received();
  EXPECT_EQ(got[0].toArray()[0].toString(), QStringLiteral("facts"));
  const auto facts = got[0].toArray()[1].toObject();
  EXPECT_EQ(facts["facts"].toObject()["appHome"].toString(), QStringLiteral("/home/u/app"));
  EXPECT_EQ(facts["backupPrimary"].toString(), QStringLiteral("backup-folder"));

  // "backup-clear-lock" with no lock: the page is told, then its facts come again.
  click(centreOf(QStringLiteral("#a-backup-clear-lock")));
  ASSERT_TRUE(waitUntil([&] { return received().size() >= 3; }, 30));
  got = received();
  const auto result = got[1].toArray()[1].toObject();
  EXPECT_EQ(result["action"].toString(), QStringLiteral("backup-clear-lock"));
  EXPECT_TRUE(result["ok"].toBool());
  EXPECT_EQ(result["text"].toString(), QStringLiteral("The lock is already clear."));
  EXPECT_EQ(got[2].toArray()[0].toString(), QStringLiteral("facts"));

  // A scripted click adds nothing.
  const auto before = opsCount();
  evaluate(window_->page(), "document.getElementById('a-measure').click(); true");
  click(centreOf(QStringLiteral("#a-measure")));
  ASSERT_TRUE(waitUntil([&] { return received().size() >= 4; }, 30));
  EXPECT_EQ(opsCount(), before + 2);  // one measure: facts and backup status
  EXPECT_FALSE(keepGrab(window_->view(), "library-page-answered").isEmpty());
}
