// The About box and the alerts and panels the library's actions raise, each shown offscreen at the default size and with
// the application's font a quarter larger: every line shows whole, none
// names a place or a tool of another system, and a screenshot of each is
// kept.
#include "qt/app/AboutBox.hpp"
#include "qt/window/QtDialogs.hpp"
#include "support/WidgetTestSupport.hpp"

#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "settings/LibraryBackupUI.hpp"

#include "YorvBackup.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <string>
#include <vector>

namespace {

using widgettest::keepGrab;
using widgettest::waitUntil;

// The shown dialog of the window's, other than the window itself.
QDialog* shownDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// The checks every shown window gets: its lines whole (after the relayouts
// its showing queued) and its words this system's, and its screenshot kept.
void expectWhole(QWidget& window, const QString& name) {
  waitUntil([&] { return widgettest::clippedLabels(window).empty(); }, 10);
  EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
  EXPECT_EQ(widgettest::foreignTexts(window), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(window, name).isEmpty());
}

}  // namespace

TEST(WholeTextsTest, TheAboutBoxNamesTheProductItsVersionAndBuildAndWhatItIs) {
  QMainWindow window;
  window.resize(600, 400);
  window.show();
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    const widgettest::ScaledFont font(scale);
    shell::qt::AboutBox::show(&window);
    auto* box = qobject_cast<QMessageBox*>(shownDialog());
    ASSERT_NE(box, nullptr);
    const QString name = QString::fromStdString(shell::ProductName::visible());
    EXPECT_EQ(box->windowTitle(), "About " + name);
    EXPECT_EQ(box->text(), name);
    EXPECT_EQ(box->informativeText(),
              QString::fromStdString("Version " + shell::ShellBuild::shortVersion() + " (build " +
                                     shell::ShellBuild::number() +
                                     ")\n\nA long-term memory for your AI coding agents, kept on this computer."));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    expectWhole(*box, "about-box" + font.suffix());
    box->close();
    EXPECT_TRUE(waitUntil([] { return shownDialog() == nullptr; }, 10));
  }
}

// The library page's alerts and panels, with the texts their actions give.
TEST(WholeTextsTest, TheLibraryActionsAlertsAndPanelsShowTheirWholeText) {
  QMainWindow window;
  window.resize(900, 600);
  window.show();
  shell::qt::QtDialogs dialogs(&window);
  yorv::YorvBackupLock lock;
  lock.readable = true;
  lock.host = "studio-workstation.example.org";
  lock.startedUTC = "2026-03-05T02:14:09Z";
  yorv::YorvRestoredLibrary restored;
  restored.backupID = "20260305-021409-8f3a";
  const std::vector<std::pair<const char*, std::function<void()>>> raised{
      {"alert-recovery-key", [&] { shell::LibraryBackupUI::askRecoveryKey(dialogs, [](auto) {}); }},
      {"alert-clear-lock", [&] { shell::LibraryBackupUI::askClearLock(dialogs, lock, [](auto) {}); }},
      {"alert-switch-library", [&] { shell::LibraryBackupUI::confirmSwitch(dialogs, restored, [](bool) {}); }},
      {"alert-offer-recovery-key", [&] { shell::LibraryBackupUI::offerRecoveryKey(dialogs, [](bool) {}); }},
      {"alert-logs-folder",
       [&] {
         dialogs.alert("The logs folder could not be opened.",
                       "Nothing on this computer opened it. The logs are in\n\n    /home/someone/.local/share/"
                       "net.ombrel.vesk/logs",
                       {"OK"}, [](int) {});
       }},
      {"panel-export-copy",
       [&] {
         dialogs.chooseFolderWith({"Export Here", "Choose a folder for a copy of this library's database.", true},
                                  [](auto) {});
       }},
  };
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    const widgettest::ScaledFont font(scale);
    for (const auto& [name, raise] : raised) {
      SCOPED_TRACE(name);
      raise();
      QDialog* dialog = nullptr;
      ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog()) != nullptr; }, 20));
      expectWhole(*dialog, QString::fromLatin1(name) + font.suffix());
      dialog->reject();
      ASSERT_TRUE(waitUntil([] { return shownDialog() == nullptr; }, 20));
    }
  }
}
