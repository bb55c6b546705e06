// The library page's click script on a real engine, offscreen, in the main
// window over a real HTTP server on loopback: a trusted click on a marked
// element reaches C++ from the library world and the main frame; a scripted
// click, a click inside a frame and a post from the page's own world reach
// nothing. The window's library flow then answers the page through its two
// functions. The stand-in web process's own page, as it serves it, is opened
// from the Go menu and shown in a person's words, and keeps a job's progress
// across the loads it makes while the job runs; the export takes the folder
// its panel shows. Screenshots are kept in the build folder.
#include "qt/QtMainQueue.hpp"
#include "qt/menu/QtMenuBar.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/web/QtLibraryFlow.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "web/ListenerCheck.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/MainWindow.hpp"
#include "support/WidgetTestSupport.hpp"

#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "settings/LibraryBridge.hpp"

#include "Crypto.hpp"
#include "YorvBackup.hpp"
#include "YorvFormat.hpp"
#include "YorvGigabytes.hpp"
#include "YorvLibraryFacts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using widgettest::evaluate;
using widgettest::keepGrab;
using widgettest::keepPaintedGrab;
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

// One piece of the stand-in web process's library page (its HTML, script or
// style), as that process serves it.
std::string standInPage(const char* piece) {
  QProcess python;
  python.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"),
                QStringLiteral("import sys; sys.path.insert(0, sys.argv[1]); import library_page as p; "
                               "v = %1; sys.stdout.buffer.write(v if isinstance(v, bytes) else v.encode())")
                    .arg(QString::fromUtf8(piece)),
                QString::fromUtf8(YORV_SOURCE_DIR) + QStringLiteral("/Resources/payload")});
  if (!python.waitForFinished(30000) || python.exitCode() != 0) return {};
  return python.readAllStandardOutput().toStdString();
}

template <class T>
T* shownTop() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<T*>(w); found && found->isVisible()) return found;
  return nullptr;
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
        [standIn = standIn_]() -> shell::LibraryBackupUI::Send {
          return [standIn](const yorv::YorvRequest& request, double) -> Reply {
            std::lock_guard hold(standIn->lock);
            standIn->ops.emplace_back(yorv::rawValue(request.op));
            if (standIn->answer) return standIn->answer(request.op);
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
    {
      std::lock_guard hold(lock_);
      answer_ = nullptr;
    }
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
    if (!onAnotherPage()) return false;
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
  // The stand-in web process's own library page, its script and style, as
  // the web process serves them.
  ::testing::AssertionResult serveStandInPage() {
    const std::string page = standInPage("p.html()"), script = standInPage("p.SCRIPT"), style = standInPage("p.STYLE");
    if (page.empty() || script.empty() || style.empty())
      return ::testing::AssertionFailure() << "the stand-in page did not come from Python";
    server_.route("/library", 200, page, "text/html");
    server_.route("/library.js", 200, script, "text/javascript");
    server_.route("/app.css", 200, style, "text/css");
    return ::testing::AssertionSuccess();
  }
  // The window on another page of its decided web process, as after a start.
  bool onAnotherPage() {
    auto& nav = window_->controller().navigation();
    nav.pinnedWebPort = server_.port();
    nav.loadedURL = base_ + "/today";
    nav.lastToken = "tok";
    // As a status naming the port does: the kernel is asked whose program
    // listens there, and the page waits for the answer.
    auto decided = std::make_shared<bool>(false);
    window_->listeners().decide(server_.port(), [decided](bool) { *decided = true; });
    return waitUntil([&] { return *decided; });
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
  // What the helper stand-in keeps. A call the page started may still be
  // under way on a background thread when a test ends (the page loads itself
  // again while a job's answer waits): it holds this, not the fixture, and
  // finds the test's own answers gone.
  struct StandIn {
    std::mutex lock;
    std::vector<std::string> ops;
    std::function<Reply(yorv::YorvOp)> answer;
  };
  std::shared_ptr<StandIn> standIn_ = std::make_shared<StandIn>();
  std::mutex& lock_ = standIn_->lock;
  std::vector<std::string>& ops_ = standIn_->ops;
  // What the helper stand-in answers instead, when set (on its own thread).
  std::function<Reply(yorv::YorvOp)>& answer_ = standIn_->answer;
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

// The stand-in web process's own page, opened from the Go menu as a person
// opens it: what it says is in their words (the library's folder once, local
// times, no word of the records' own), "Back up now" keeps its answer while
// the backup's phase and progress bar move in place (no load of the page)
// and then says how it ended, and "Next backup" reads the same after two
// more loads.
TEST_F(LibraryPageTest, TheGoMenusLibraryOpensThePageThatSaysWhatAPersonNeeds) {
  ASSERT_TRUE(serveStandInPage());

  const double now = static_cast<double>(std::time(nullptr));
  const std::string lastSuccess = yorv::iso8601(now - 5 * 3600 - 13 * 60);  // a minute a clock shows plainly
  const std::string nextDue = yorv::iso8601(now + 20 * 3600);
  std::atomic<bool> running = false, backedUp = false;
  std::atomic<std::int64_t> sealed = 0;
  answer_ = [&, lastSuccess, nextDue](yorv::YorvOp op) -> Reply {
    yorv::YorvResponse r(true);
    if (op == yorv::YorvOp::libraryFacts) {
      yorv::YorvLibraryFacts facts;
      facts.mode = yorv::YorvLibraryMode::managed;
      facts.appHome = "/home/u/.local/share/vesk-yorv";
      facts.diskPath = facts.appHome;
      facts.diskFree = 41'000'000'000;
      facts.sizes = {{"App home", facts.appHome, 56'200'000, std::nullopt},
                     {"Database", facts.appHome + "/db", 40'100'000, std::nullopt},
                     // The library's data in the app's folder: the database again.
                     {"Library data", facts.appHome + "/db", 40'100'000, std::nullopt}};
      facts.postgresStartNote = "the last start reached ready";
      facts.measuredAt = yorv::iso8601(now);
      r.libraryFacts = facts;
    }
    if (op == yorv::YorvOp::libraryBackupStatus) {
      yorv::YorvBackupStatus s;
      s.dest = "/media/usb/backups";
      s.keyState = "present";
      s.recoveryKeyOffered = true;
      s.lastSuccessAt = lastSuccess;
      s.nextDue = nextDue;
      if (running) {
        s.running = "backup";
        s.progress = yorv::YorvBackupProgress{"database", sealed.load(), 40'100'000};
      }
      yorv::YorvBackupRun made{"backup", "ok", backedUp ? yorv::iso8601(std::time(nullptr)) : lastSuccess, "",
                               "20261113T031500Z", "/media/usb/backups/20261113T031500Z", 4'677, lastSuccess};
      s.lastBackup = made;
      s.lastRestore = yorv::YorvBackupRun{"restore", "wrong_key", lastSuccess,
                                          "That recovery key is incomplete or mistyped.", std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt};
      r.backup = s;
    }
    if (op == yorv::YorvOp::libraryBackupRun) running = true;
    return r;
  };

  // The window on another page, as after a start; the Go menu's Library.
  ASSERT_TRUE(onAnotherPage());
  QMenuBar bar;
  auto& controller = window_->controller();
  shell::qt::QtMenuBar::build(
      bar, shell::ShellMenu::build("Vesk", std::nullopt),
      {[&](const std::string& s, const std::optional<std::string>& p) { return controller.validate({s, p}); },
       [&](const std::string& s, const std::optional<std::string>& p) { controller.perform({s, p}); },
       {}});
  shell::qt::QtMenuBar::refreshGo(bar);
  QAction* library = shell::qt::QtMenuBar::find(bar, "goToLocation:", QStringLiteral("/library"));
  ASSERT_TRUE(library);
  EXPECT_EQ(library->text(), QStringLiteral("Library"));
  EXPECT_TRUE(library->isVisible());
  library->trigger();
  const auto text = [&](const char* id) {
    return evaluate(window_->page(), QStringLiteral("(document.getElementById('%1') || {}).textContent || ''")
                                         .arg(QString::fromUtf8(id)))
        .value_or(QVariant())
        .toString();
  };
  ASSERT_TRUE(waitUntil([&] { return !text("measured-at").isEmpty() && !text("next-backup").isEmpty(); }, 30));
  EXPECT_EQ(window_->view().url().path(), QStringLiteral("/library"));

  const QString shown =
      evaluate(window_->page(), QStringLiteral("document.body.innerText")).value_or(QVariant()).toString();
  for (const char* code : {"wrong_key", "managed", "present", "App home", "reached ready", "\u2026."})
    EXPECT_FALSE(shown.contains(QString::fromUtf8(code))) << code << "\n" << shown.toStdString();
  EXPECT_FALSE(shown.contains(QRegularExpression(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d"))))
      << shown.toStdString();
  EXPECT_EQ(shown.count(QStringLiteral("/home/u/.local/share/vesk-yorv")), 1) << shown.toStdString();
  EXPECT_EQ(shown.count(QStringLiteral("/media/usb/backups")), 1) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("That recovery key is incomplete or mistyped."))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("4.7 kB"))) << shown.toStdString();
  // Each row's value says its own thing once: the free space without its
  // name again, the recovery key as handed out, not as printed.
  EXPECT_TRUE(shown.contains(QStringLiteral("Free on its disk\n41.0 GB\n"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("Recovery key\nGiven out to print or save\n"))) << shown.toStdString();
  // The last backup's time as this computer's clock shows it.
  const QDateTime local = QDateTime::fromString(QString::fromStdString(lastSuccess), Qt::ISODate).toLocalTime();
  const QString minute = QStringLiteral(":%1").arg(local.time().minute(), 2, 10, QLatin1Char('0'));
  EXPECT_TRUE(text("last-success").contains(minute)) << text("last-success").toStdString();
  // Only what applies is offered: no switch, finish or lock to clear.
  const auto offered = [&](const char* action) {
    return evaluate(window_->page(), QStringLiteral("!document.querySelector('[data-vesk-library-action=\"%1\"]').hidden")
                                         .arg(QString::fromUtf8(action)))
        .value_or(QVariant())
        .toBool();
  };
  for (const char* action : {"measure", "export", "backup-folder", "backup-now", "recovery-key", "restore"})
    EXPECT_TRUE(offered(action)) << action;
  for (const char* action : {"switch", "backup-finish", "backup-clear-lock"}) EXPECT_FALSE(offered(action)) << action;
  EXPECT_FALSE(keepPaintedGrab(window_->view(), "library-page-stand-in").isEmpty());

  // A folder panel closed: said beside its button, not in red.
  evaluate(window_->page(), "document.querySelector('[data-vesk-library-action=\"backup-folder\"]')"
                            ".scrollIntoView({block: 'center'}); true");
  click(centreOf(QStringLiteral("[data-vesk-library-action=\"backup-folder\"]")));
  QFileDialog* panel = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (panel = shownTop<QFileDialog>()) != nullptr; }, 20));
  panel->reject();
  const QString declined =
      QStringLiteral("(function () { var a = document.querySelector('[data-answer-for=\"backup-folder\"]');"
                     " return a.className + '|' + a.textContent; })()");
  ASSERT_TRUE(waitUntil([&] {
    return evaluate(window_->page(), declined).value_or(QVariant()).toString() ==
           QStringLiteral("answer note|No folder was chosen. Nothing changed.");
  }, 30)) << evaluate(window_->page(), declined).value_or(QVariant()).toString().toStdString();

  // "Next backup" after two more loads.
  const QString next = text("next-backup");
  for (int i = 0; i < 2; ++i) {
    const int before = loads_;
    window_->view().reload();
    ASSERT_TRUE(waitUntil([&] { return loads_ > before; }, 30));
    ASSERT_TRUE(waitUntil([&] { return !text("next-backup").isEmpty(); }, 30));
    EXPECT_EQ(text("next-backup"), next);
  }

  // Back up now: its answer beside it, kept across the loads while it runs.
  const QString answer = QStringLiteral("(document.querySelector('[data-answer-for=\"backup-now\"]') || {}).textContent");
  evaluate(window_->page(), "document.querySelector('[data-vesk-library-action=\"backup-now\"]')"
                            ".scrollIntoView({block: 'center'}); true");
  click(centreOf(QStringLiteral("[data-vesk-library-action=\"backup-now\"]")));
  const QString working = QStringLiteral("Backing up. This page shows the result when it ends.");
  ASSERT_TRUE(waitUntil([&] { return evaluate(window_->page(), answer).value_or(QVariant()).toString() == working; },
                        30));
  const int beforeRun = loads_;
  const auto progressBar = [&] {
    return evaluate(window_->page(), QStringLiteral("document.getElementById('backup-progress').hidden ? -1 : "
                                                    "document.getElementById('backup-progress-bar').value"))
        .value_or(QVariant())
        .toDouble();
  };
  sealed = 10'000'000;
  ASSERT_TRUE(waitUntil([&] { return progressBar() == 10'000'000; }, 30)) << progressBar();
  EXPECT_EQ(text("backup-progress-text"), QStringLiteral("Backing up the database: 10.0 MB of about 40.1 MB\u2026"));
  EXPECT_FALSE(text("backup-running").isEmpty());
  sealed = 30'000'000;
  ASSERT_TRUE(waitUntil([&] { return progressBar() == 30'000'000; }, 30)) << progressBar();
  EXPECT_EQ(loads_, beforeRun);
  EXPECT_EQ(evaluate(window_->page(), answer).value_or(QVariant()).toString(), working);
  const QString barGrab = keepPaintedGrab(window_->view(), "library-page-backing-up");
  ASSERT_FALSE(barGrab.isEmpty());
  {
    // The bar reads on the page's own dark colours: its unfilled part is
    // near the page's background, its filled part stands out from both.
    const QImage painted(barGrab);
    const auto box = evaluate(window_->page(), QStringLiteral("(function(){var r=document.getElementById("
                                                              "'backup-progress-bar').getBoundingClientRect();"
                                                              "return [r.left,r.top,r.width,r.height];})()"))
                         .value_or(QVariant())
                         .toList();
    ASSERT_EQ(box.size(), 4);
    const double scale = static_cast<double>(painted.width()) / window_->view().width();
    const auto at = [&](double share) {
      return painted.pixelColor(static_cast<int>((box[0].toDouble() + box[2].toDouble() * share) * scale),
                                static_cast<int>((box[1].toDouble() + box[3].toDouble() / 2) * scale));
    };
    const QColor page = painted.pixelColor(2, painted.height() - 3);
    EXPECT_LT(widgettest::contrastRatio(at(0.9), page), 1.5) << at(0.9).name().toStdString();
    EXPECT_GT(widgettest::contrastRatio(at(0.3), page), 4.5) << at(0.3).name().toStdString();
    EXPECT_GT(widgettest::contrastRatio(at(0.3), at(0.9)), 3.0);
  }

  // It ends: the next status says so in the same place, the bar gone, and
  // the backup made is said once, as the latest backup.
  backedUp = true;
  running = false;
  ASSERT_TRUE(waitUntil([&] {
    return evaluate(window_->page(), answer).value_or(QVariant()).toString() ==
           QStringLiteral("Backed up: it is now the latest backup.");
  }, 30)) << evaluate(window_->page(), answer).value_or(QVariant()).toString().toStdString();
  // The page loads once more for the facts the backup changed: what it
  // shows is read once that load is done.
  const auto shownText = [&] {
    return evaluate(window_->page(), QStringLiteral("document.body ? document.body.innerText : ''"))
        .value_or(QVariant())
        .toString();
  };
  ASSERT_TRUE(waitUntil([&] {
    return progressBar() == -1 && shownText().count(QStringLiteral("in its folder 20261113T031500Z")) == 1;
  }, 30)) << shownText().toStdString();
  EXPECT_TRUE(text("backup-running").isEmpty());
  // The page may still load itself once more for the job it answered
  // for; the answer is kept across that load.
  EXPECT_TRUE(waitUntil([&] {
    return evaluate(window_->page(), answer).value_or(QVariant()).toString() ==
           QStringLiteral("Backed up: it is now the latest backup.");
  }, 30)) << evaluate(window_->page(), answer).value_or(QVariant()).toString().toStdString();
  EXPECT_FALSE(keepPaintedGrab(window_->view(), "library-page-backed-up").isEmpty());
}

// "Switch to the restored library…" confirmed in its alert: the page's
// switching line gives way to how the switch ended once the helper's status
// records it, and the latest backup the folder holds is shown, not "None yet".
TEST_F(LibraryPageTest, AfterASwitchThePageSaysHowItEndedAndShowsTheLatestBackup) {
  ASSERT_TRUE(serveStandInPage());

  const double now = static_cast<double>(std::time(nullptr));
  std::atomic<bool> switched = false;
  answer_ = [&, now](yorv::YorvOp op) -> Reply {
    yorv::YorvResponse r(true);
    if (op == yorv::YorvOp::libraryFacts) {
      yorv::YorvLibraryFacts facts;
      facts.mode = yorv::YorvLibraryMode::managed;
      facts.appHome = "/home/u/.local/share/vesk-yorv";
      facts.measuredAt = yorv::iso8601(now);
      r.libraryFacts = facts;
    }
    if (op == yorv::YorvOp::libraryBackupStatus || op == yorv::YorvOp::librarySwitch) {
      yorv::YorvBackupStatus s;
      s.dest = "/media/usb/backups";
      s.keyState = "present";
      s.recoveryKeyOffered = true;
      if (!switched) {
        s.pendingSwitch = yorv::YorvRestoredLibrary{"/s", "db", "20261113T031500Z", yorv::iso8601(now - 60)};
      } else {
        // The switched library's own ledger is new; the status reads the
        // latest backup from the folder.
        s.lastSwitch = yorv::YorvBackupRun{"switch", "ok", yorv::iso8601(std::time(nullptr)),
                                           "Switched to the restored library.", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt};
        s.lastBackup = yorv::YorvBackupRun{"backup", "ok", yorv::iso8601(now - 3600), "", "20261113T031500Z",
                                           "/media/usb/backups/20261113T031500Z", 4'677, yorv::iso8601(now - 3600)};
      }
      r.backup = s;
    }
    if (op == yorv::YorvOp::librarySwitch) switched = true;
    return r;
  };
  ASSERT_TRUE(onAnotherPage());
  window_->controller().perform({"goToLocation:", std::string("/library")});
  const auto js = [&](const QString& code) { return evaluate(window_->page(), code).value_or(QVariant()).toString(); };
  const QString answer = QStringLiteral("(document.querySelector('[data-answer-for=\"switch\"]') || {}).textContent");
  const QString latest = QStringLiteral("document.getElementById('backups').textContent");
  ASSERT_TRUE(waitUntil([&] { return !js(QStringLiteral("(document.getElementById('pending-switch') || {}).textContent"))
                                          .isEmpty(); }, 30));
  EXPECT_EQ(js(latest), QStringLiteral("None yet."));

  evaluate(window_->page(), "document.querySelector('[data-vesk-library-action=\"switch\"]')"
                            ".scrollIntoView({block: 'center'}); true");
  click(centreOf(QStringLiteral("[data-vesk-library-action=\"switch\"]")));
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (box = shownTop<QMessageBox>()) != nullptr; }, 20));
  EXPECT_FALSE(box->informativeText().contains(QStringLiteral("Verify and resume"))) << box->informativeText().toStdString();
  QPushButton* yes = nullptr;
  for (auto* button : box->findChildren<QPushButton*>())
    if (button->text() == QStringLiteral("Switch")) yes = button;
  ASSERT_TRUE(yes);
  yes->click();

  // The page loads itself again until the status records the switch.
  ASSERT_TRUE(waitUntil([&] { return js(answer).startsWith(QStringLiteral("Switched ")); }, 60)) << js(answer).toStdString();
  EXPECT_TRUE(js(answer).endsWith(QStringLiteral("Switched to the restored library."))) << js(answer).toStdString();
  EXPECT_NE(js(answer), QString::fromUtf8(yorv::YorvBackupCopy::switchStarted));
  EXPECT_TRUE(js(latest).contains(QStringLiteral("20261113T031500Z"))) << js(latest).toStdString();
  EXPECT_FALSE(keepPaintedGrab(window_->view(), "library-page-switched").isEmpty());
}

// "Export a copy…" with nothing typed or picked in its panel: the copy goes
// into the folder the panel shows, and the page says the size of the file
// written. A panel the person closes leaves nothing on the page.
TEST_F(LibraryPageTest, ExportHereWithNothingTypedExportsIntoTheFolderShown) {
  QTemporaryDir shownHome, staged;
  ASSERT_TRUE(shownHome.isValid() && staged.isValid());
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", shownHome.path().toLocal8Bit());
  const std::string dump = staged.path().toStdString() + "/vesk-memory-2026-12-18T001500Z.dump";
  const std::string bytes(4'677, 'd');
  std::ofstream(dump, std::ios::binary) << bytes;
  answer_ = [dump, bytes](yorv::YorvOp op) -> Reply {
    if (op != yorv::YorvOp::libraryExport) return answerFor(op);
    yorv::YorvResponse r(true);
    // The library's size, not the file's: what the page says is the file's.
    r.libraryExport = yorv::YorvLibraryExport{dump, 100'000'000, platform::sha256Hex(bytes), "t"};
    return r;
  };
  ASSERT_TRUE(openLibrary());
  ASSERT_TRUE(waitUntil([&] { return received().size() >= 1; }, 30));
  const auto results = [&] {
    std::vector<QJsonObject> out;
    for (const auto& x : received())
      if (x.toArray()[0].toString() == QStringLiteral("result")) out.push_back(x.toArray()[1].toObject());
    return out;
  };

  // Closed: nothing said. A measure is the barrier.
  click(centreOf(QStringLiteral("#a-export")));
  QFileDialog* panel = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (panel = shownTop<QFileDialog>()) != nullptr; }, 20));
  panel->reject();
  ASSERT_TRUE(waitUntil([&] { return shownTop<QFileDialog>() == nullptr; }, 20));
  const auto factsBefore = received().size();
  click(centreOf(QStringLiteral("#a-measure")));
  ASSERT_TRUE(waitUntil([&] { return received().size() > factsBefore; }, 30));
  EXPECT_TRUE(results().empty());

  click(centreOf(QStringLiteral("#a-export")));
  ASSERT_TRUE(waitUntil([&] { return (panel = shownTop<QFileDialog>()) != nullptr; }, 20));
  EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(shownHome.path()).canonicalPath());
  QPushButton* exportHere = nullptr;
  for (auto* box : panel->findChildren<QDialogButtonBox*>())
    for (auto* b : box->buttons())
      if (b->text() == QStringLiteral("Export Here")) exportHere = qobject_cast<QPushButton*>(b);
  ASSERT_TRUE(exportHere);
  ASSERT_TRUE(waitUntil([&] { return exportHere->isEnabled(); }, 20));
  QTest::mouseClick(exportHere, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return results().size() >= 2; }, 60));
  const auto said = results();
  const std::string written = shownHome.path().toStdString() + "/vesk-memory-2026-12-18T001500Z.dump";
  EXPECT_TRUE(said.back()["ok"].toBool()) << said.back()["text"].toString().toStdString();
  EXPECT_EQ(said.back()["text"].toString().toStdString(),
            "Saved a copy of the library's database, 4.7 kB, as " + written +
                ". It is one file that PostgreSQL's pg_restore reads back; Uninstall \u203a Export Library\u2026 "
                "copies the whole library folder instead.");
  std::error_code error;
  EXPECT_EQ(std::filesystem::file_size(written, error), 4'677u);
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_FALSE(keepPaintedGrab(window_->view(), "library-page-exported").isEmpty());
  qputenv("HOME", savedHome);
}
