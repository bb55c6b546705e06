// The first-run setup page in the main window on a real engine, offscreen:
// the state the window has when it puts the page up reaches the page, though
// the page's script has not run when the page is put up, and the page's own
// request for progress is answered after it; the window's own parts around
// the page show their whole text at both font sizes. Screenshots are kept.
#include "qt/web/QtStatusWindow.hpp"

#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/MainWindow.hpp"
#include "support/WidgetTestSupport.hpp"
#include "window/FirstRunFlow.hpp"

#include "YorvLibraryState.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTemporaryDir>
#include <QWebEngineView>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

using shell::qt::QtStatusWindow;
using widgettest::evaluate;
using widgettest::keepPaintedGrab;
using widgettest::waitUntil;

struct NullWorkspace : shell::WorkspacePort {
  std::expected<void, shell::BrowserTrouble> openPage(const std::string&,
                                                      std::function<void(const shell::BrowserTrouble&)>) override {
    return std::unexpected(shell::BrowserTrouble{true, "", "none is set"});
  }
  void openFolder(const std::string&, std::function<void(const std::string&)> failed) override {
    if (failed) failed("xdg-open was not found");
  }
};

// Holds the answer to the page's progress request until the test lets it
// go, so what the page shows before it can only have come from the window.
class HeldProgress {
 public:
  shell::StatusWindowController::Reply answer(const yorv::YorvRequest& request) {
    if (request.op != yorv::YorvOp::libraryProgress)
      return std::unexpected(std::string("only the setup page's requests are in this test"));
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    // A hang guard only: the test lets it go long before.
    changed_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
    yorv::YorvResponse response(true);
    response.libraryState = yorv::YorvLibraryState::ready(3);
    return response;
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
};

class FirstRunWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid() && storage_.isValid());
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    shell::StatusWindowController::Ports ports;
    ports.send = [held = held_](const yorv::YorvRequest& request, double) { return held->answer(request); };
    ports.appHome = home_.path().toStdString();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    shell::StatusWindowController::Flows flows;
    flow_ = shell::FirstRunFlow::make();
    flow_->fill(flows);
    window_ = std::make_unique<QtStatusWindow>(std::move(ports), std::move(flows), storage_.path(), &workspace_);
    flow_->attach(window_->controller().shared_from_this());
    window_->window().show();
  }

  void TearDown() override {
    held_->release();
    window_.reset();
    flow_.reset();
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
  }

  std::string text(const char* script) {
    return evaluate(window_->page(), QString::fromLatin1(script)).value_or(QVariant()).toString().toStdString();
  }
  static bool drawsRed(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (const QColor c = image.pixelColor(x, y); c.red() > 200 && c.green() < 150 && c.blue() < 150) return true;
    return false;
  }
  std::string headline() { return text("(document.getElementById('headline')||{}).textContent||''"); }

  QTemporaryDir home_, storage_;
  NullWorkspace workspace_;
  std::shared_ptr<HeldProgress> held_ = std::make_shared<HeldProgress>();
  std::shared_ptr<shell::FirstRunFlow> flow_;
  std::unique_ptr<QtStatusWindow> window_;
};

}  // namespace

TEST_F(FirstRunWindowTest, TheStateTheSetupPageIsShownWithReachesItAndItsOwnRequestIsAnsweredAfter) {
  flow_->showLibrarySetupPage(
      yorv::YorvLibraryState::failed(yorv::YorvLibraryPhase::migrations, "migration 0007 failed"));
  ASSERT_TRUE(waitUntil([&] { return held_->asked() == 1; }, 60)) << "the page never asked for progress";
  ASSERT_TRUE(waitUntil([&] { return headline() == "Setup stopped."; }, 60))
      << "the page shows \"" << headline() << "\", not the state it was shown with";
  EXPECT_EQ(text("document.getElementById('detail').textContent"), "Setup stopped. Try again.");
  EXPECT_EQ(text("Array.from(document.querySelectorAll('#phases li')).map(function(l){return l.dataset.state;}).join()"),
            "done,done,done,failed,pending,pending,pending");
  EXPECT_EQ(text("document.getElementById('home').textContent"), "Library: " + home_.path().toStdString());
  EXPECT_FALSE(evaluate(window_->page(), "document.getElementById('retry').hidden").value_or(true).toBool());
  // The window draws the failure in the page's red once the engine has
  // painted it; the screenshot kept is of that.
  EXPECT_TRUE(waitUntil([&] { return drawsRed(window_->view().grab().toImage()); }, 30));
  EXPECT_FALSE(keepPaintedGrab(window_->view(), "first-run-window-setup-failed").isEmpty());

  // The window's own parts around the page (its find bar open) show their
  // whole text at the default size and with the font a quarter larger.
  auto& window = window_->window();
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    const widgettest::ScaledFont font(scale);
    window.showFindBar();
    waitUntil([&] { return widgettest::clippedLabels(window).empty(); }, 10);
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_EQ(widgettest::foreignTexts(window), std::vector<std::string>());
    EXPECT_FALSE(widgettest::keepGrab(window, "first-run-window-find-bar" + font.suffix()).isEmpty());
    window.hideFindBar();
  }

  held_->release();
  EXPECT_TRUE(waitUntil([&] { return headline() == "Your library is ready."; }, 60));
}
