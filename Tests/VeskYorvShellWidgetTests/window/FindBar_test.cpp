/*
 * Drives a find bar with synthetic keys and clicks and checks what it reports to its owner through
 * two callbacks, one for a search and one for closing. The fixture turns each callback into an
 * entry in a list, so a test acts on the bar and then compares the whole list, which also catches
 * extra or missing calls. The lists start empty for each test and are not cleared within one, so
 * later expectations include earlier entries.
 */
#include "qt/window/FindBar.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using shell::qt::FindBar;

namespace {

// The bar in a window of its own beside another control that can hold the
// focus, shown and active, as the main window holds it beside the web view.
class FindBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* column = new QVBoxLayout(&window);
    bar = new FindBar(&window);
    elsewhere = new QLineEdit(&window);
    column->addWidget(bar);
    column->addWidget(elsewhere);
    window.resize(720, 90);
    window.show();
    window.activateWindow();
    // Qt gives a widget keyboard focus only in the active window, so the focus waits here and in
    // the tests depend on this one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    bar->onSearch = [this](const std::string& text, bool forward) { searches.emplace_back(text, forward); };
    bar->onClose = [this] {
      closes.push_back(bar->countLabel()->text().toStdString());  // what the label held then
    };
    bar->field()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([this] { return bar->field()->hasFocus(); }));
  }

  QWidget window;
  // Both widgets are children of the window, which deletes them; these pointers only borrow.
  FindBar* bar = nullptr;
  QLineEdit* elsewhere = nullptr;
  std::vector<std::pair<std::string, bool>> searches;
  std::vector<std::string> closes;
};

}  // namespace

TEST_F(FindBarTest, ReturnSearchesForwardOnlyWithText) {
  EXPECT_EQ(bar->field()->placeholderText().toStdString(), "Find on this page");
  EXPECT_TRUE(bar->countLabel()->text().isEmpty());
  QTest::keyClick(bar->field(), Qt::Key_Return);
  EXPECT_TRUE(searches.empty());
  // Typing alone never searches.
  QTest::keyClicks(bar->field(), "vacuum");
  EXPECT_TRUE(searches.empty());
  QTest::keyClick(bar->field(), Qt::Key_Return);
  EXPECT_EQ(searches, (std::vector<std::pair<std::string, bool>>{{"vacuum", true}}));

  // Keep a picture of the bar for review.
  bar->countLabel()->setText(QStringLiteral("found"));
  QCoreApplication::processEvents();  // the layout makes room for the label
  const QPixmap picture = bar->grab();
  EXPECT_FALSE(picture.isNull());
  const QImage image = picture.toImage();
  bool varied = false;
  // Stops at the first pixel that differs from the top left corner, so a bar that painted nothing
  // but its background fails.
  for (int y = 0; y < image.height() && !varied; ++y)
    for (int x = 0; x < image.width() && !varied; ++x) varied = image.pixel(x, y) != image.pixel(0, 0);
  EXPECT_TRUE(varied) << "the bar drew one flat colour";
  EXPECT_TRUE(picture.save(QCoreApplication::applicationDirPath() + QStringLiteral("/FindBar.png")));
}

TEST_F(FindBarTest, PreviousAndNextSearchInTheirDirection) {
  // The field is still empty here, so the button must stay as silent as Return does without text.
  QTest::mouseClick(bar->previousButton(), Qt::LeftButton);
  EXPECT_TRUE(searches.empty());
  // The underscore and accented letters show that the text reaches the callback unchanged as
  // UTF-8.
  bar->field()->setText(QStringLiteral("pg_ctl \u00e9t\u00e9"));
  QTest::mouseClick(bar->previousButton(), Qt::LeftButton);
  QTest::mouseClick(bar->nextButton(), Qt::LeftButton);
  EXPECT_EQ(searches, (std::vector<std::pair<std::string, bool>>{{"pg_ctl \u00e9t\u00e9", false},
                                                                   {"pg_ctl \u00e9t\u00e9", true}}));
  EXPECT_TRUE(closes.empty());
}

TEST_F(FindBarTest, EscapeIsDoneOnlyWhileTheBarHasTheFocus) {
  bar->countLabel()->setText(QStringLiteral("no match"));
  // With the focus on the sibling field, Escape must neither report a close nor touch the label.
  elsewhere->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([this] { return elsewhere->hasFocus(); }));
  QTest::keyClick(elsewhere, Qt::Key_Escape);
  EXPECT_TRUE(closes.empty());
  EXPECT_EQ(bar->countLabel()->text().toStdString(), "no match");

  bar->field()->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([this] { return bar->field()->hasFocus(); }));
  QTest::keyClick(bar->field(), Qt::Key_Escape);
  // The label was already empty when the owner heard of it.
  EXPECT_EQ(closes, (std::vector<std::string>{""}));
  EXPECT_TRUE(bar->countLabel()->text().isEmpty());

  // The label is filled again so that the second empty entry proves Done clears it too, before the
  // callback runs.
  bar->countLabel()->setText(QStringLiteral("found"));
  QTest::mouseClick(bar->doneButton(), Qt::LeftButton);
  EXPECT_EQ(closes, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(searches.empty());
}

TEST_F(FindBarTest, WithoutCallbacksEveryActionIsHarmless) {
  bar->onSearch = nullptr;
  bar->onClose = nullptr;
  bar->field()->setText(QStringLiteral("x"));
  bar->countLabel()->setText(QStringLiteral("found"));
  QTest::keyClick(bar->field(), Qt::Key_Return);
  QTest::mouseClick(bar->previousButton(), Qt::LeftButton);
  QTest::mouseClick(bar->nextButton(), Qt::LeftButton);
  QTest::keyClick(bar->field(), Qt::Key_Escape);
  // Clearing the label is the bar's own work, so it happens even with no close callback set.
  EXPECT_TRUE(bar->countLabel()->text().isEmpty());
  EXPECT_TRUE(searches.empty());
  EXPECT_TRUE(closes.empty());
}
