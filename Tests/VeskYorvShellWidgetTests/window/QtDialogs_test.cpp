// The window's dialogs offscreen: an alert answers the button pressed, the
// text alert its text or nothing, the folder panel the folder chosen; every
// file panel starts in the home.
#include "qt/window/QtDialogs.hpp"

#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

using widgettest::waitUntil;

// Gives the first visible top-level widget of a type, or null. The tests poll it both ways: until
// a dialog has appeared, and until the last one is gone before the next is opened.
template <class T>
T* shown() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<T*>(w); found && found->isVisible()) return found;
  return nullptr;
}

}  // namespace

TEST(QtDialogsTest, AnAlertIsASheetOnTheVisibleWindowAndAnswersTheButtonPressed) {
  QMainWindow window;
  window.resize(600, 400);
  window.show();
  shell::qt::QtDialogs dialogs(&window);
  EXPECT_TRUE(dialogs.hasWindow());
  // The answer is the button's place in the list passed to alert, so "Try again" is 0 and "Cancel"
  // is 1. Starting from -1 keeps "not answered yet" apart from both.
  int answer = -1;
  dialogs.alert("Ombrel Viraro did not open.", "Try again.", {"Try again", "Cancel"}, [&](int b) { answer = b; });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (box = shown<QMessageBox>()) != nullptr; }, 10));
  // A window-modal box blocks only the window it belongs to, which is what makes it a sheet there;
  // the second alert, with no visible window to belong to, has to block the whole application.
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text(), QStringLiteral("Ombrel Viraro did not open."));
  ASSERT_EQ(box->buttons().size(), 2);
  QPushButton* cancel = nullptr;
  for (auto* b : box->buttons())
    if (b->text() == QStringLiteral("Cancel")) cancel = qobject_cast<QPushButton*>(b);
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return answer == 1; }, 10));

  // Without a visible window the alert is application-modal.
  window.hide();
  // Cleared again so that the 0 awaited below can only come from the second alert.
  answer = -1;
  dialogs.alert("Could not open in a browser", "Because.", {"Open Settings", "Cancel"}, [&](int b) { answer = b; });
  ASSERT_TRUE(waitUntil([&] { return (box = shown<QMessageBox>()) != nullptr; }, 10));
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  QTest::mouseClick(box->buttons().front() == box->defaultButton() ? box->defaultButton() : box->buttons().front(),
                    Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return answer == 0; }, 10));
}

TEST(QtDialogsTest, TheTextAlertAnswersItsTextAndTheFolderPanelItsFolder) {
  QMainWindow window;
  window.show();
  shell::qt::QtDialogs dialogs(&window);
  std::optional<std::string> typed = std::string("unset");
  dialogs.askText("Apply an update?", "Type the step's name.", {"Apply", "Cancel"},
                  [&](std::optional<std::string> t) { typed = std::move(t); });
  QInputDialog* input = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (input = shown<QInputDialog>()) != nullptr; }, 10));
  input->setTextValue(QStringLiteral("widen-index"));
  input->accept();
  EXPECT_TRUE(waitUntil([&] { return typed == std::optional<std::string>("widen-index"); }, 10));

  // typed still holds "widen-index" from the first alert, so the wait for an empty optional ends
  // only when this one has answered.
  dialogs.askText("Apply an update?", "", {"Apply", "Cancel"}, [&](std::optional<std::string> t) { typed = std::move(t); });
  ASSERT_TRUE(waitUntil([&] { return (input = shown<QInputDialog>()) != nullptr; }, 10));
  input->reject();
  EXPECT_TRUE(waitUntil([&] { return !typed.has_value(); }, 10));

  QTemporaryDir folder;
  std::optional<std::string> chosen;
  // chosen starts out empty, which is also what a cancelled panel would answer, so a separate flag
  // tells that the callback has run.
  bool answered = false;
  dialogs.chooseFolder("Export Here", [&](std::optional<std::string> f) {
    chosen = std::move(f);
    answered = true;
  });
  QFileDialog* panel = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (panel = shown<QFileDialog>()) != nullptr; }, 10));
  EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
  panel->selectFile(folder.path());
  // accept is protected in QFileDialog and is therefore reached by its name.
  QMetaObject::invokeMethod(panel, "accept");
  ASSERT_TRUE(waitUntil([&] { return answered; }, 10));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, folder.path().toStdString());
}

// Every file panel starts in the home, never in the folder the program was
// started in (where a terminal's scripts/run left it).
TEST(QtDialogsTest, FilePanelsStartInTheHome) {
  // Two different folders, so a panel that opened in the current folder could not pass for one
  // that opened in the home.
  QTemporaryDir home, startedIn;
  ASSERT_TRUE(home.isValid() && startedIn.isValid());
  const QByteArray oldHome = qgetenv("HOME");
  const QString oldFolder = QDir::currentPath();
  // On Unix, Qt takes the home from HOME each time it is asked, so changing the variable moves the
  // home for this process. The old value is put back at the end for the tests that follow.
  qputenv("HOME", home.path().toLocal8Bit());
  ASSERT_TRUE(QDir::setCurrent(startedIn.path()));
  shell::qt::QtDialogs dialogs(nullptr);
  // Each entry opens one kind of file panel. The callbacks are empty because only the starting
  // folder is checked and each panel is then rejected.
  const std::vector<std::pair<const char*, std::function<void()>>> panels = {
      {"a folder", [&] { dialogs.chooseFolder("Choose", [](std::optional<std::string>) {}); }},
      {"a place to save", [&] { dialogs.chooseSaveLocation("Save", "report.zip", [](std::optional<std::string>) {}); }},
      {"a folder with a message",
       [&] { dialogs.chooseFolderWith({"Use", "Where to", true}, [](std::optional<std::string>) {}); }},
  };
  for (const auto& [name, open] : panels) {
    SCOPED_TRACE(name);
    open();
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (panel = shown<QFileDialog>()) != nullptr; }, 10));
    // Both sides are resolved to canonical paths, so a temporary folder reached through a symbolic
    // link still compares equal to itself.
    EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(home.path()).canonicalPath());
    panel->reject();
    // The next round must not begin while this panel is visible, or shown would return the old one
    // and its folder would be checked twice.
    ASSERT_TRUE(waitUntil([&] { return shown<QFileDialog>() == nullptr; }, 10));
  }
  // The current folder is moved back before startedIn goes out of scope and removes its directory.
  QDir::setCurrent(oldFolder);
  qputenv("HOME", oldHome);
}

// A folder panel told where to start opens there (the restore panel in the
// backup folder); a start folder that is gone leaves it in the home.
TEST(QtDialogsTest, AFolderPanelStartsWhereItIsTold) {
  QTemporaryDir home, backups;
  ASSERT_TRUE(home.isValid() && backups.isValid());
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toLocal8Bit());
  shell::qt::QtDialogs dialogs(nullptr);
  // The second case names a subfolder that is never created, so the expected start is the home,
  // not the existing backup folder above it.
  const std::pair<std::string, QString> cases[] = {
      {backups.path().toStdString(), backups.path()},
      {backups.path().toStdString() + "/gone", home.path()},
  };
  for (const auto& [startIn, expected] : cases) {
    SCOPED_TRACE(startIn);
    dialogs.chooseFolderWith({"Restore", "Choose one backup", false, startIn}, [](std::optional<std::string>) {});
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (panel = shown<QFileDialog>()) != nullptr; }, 10));
    // canonicalPath is empty for a folder that does not exist, so a panel left pointing at the
    // missing one would not match the home.
    EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(expected).canonicalPath());
    panel->reject();
    ASSERT_TRUE(waitUntil([&] { return shown<QFileDialog>() == nullptr; }, 10));
  }
  qputenv("HOME", oldHome);
}
