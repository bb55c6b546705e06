// The About box, the alerts the app's commands end with and the alerts and
// panels the library's actions raise, each shown offscreen at the default size and with
// the application's font a quarter larger: every line shows whole, none
// names a place or a tool of another system, and a screenshot of each is
// kept.
#include "qt/app/AboutBox.hpp"
#include "qt/app/ApplicationIdentity.hpp"
#include "qt/app/CommandAlerts.hpp"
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
#include <QFontMetrics>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <memory>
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
    // Wide enough for its whole title beside the window manager's buttons.
    QFont titleFont = box->font();
    titleFont.setBold(true);
    EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) +
                                shell::qt::AboutBox::titleButtonsAllowance);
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
      // An alert is titled with the product's name, never the program's.
      if (QString::fromLatin1(name) == QStringLiteral("alert-logs-folder")) {
        EXPECT_EQ(dialog->windowTitle(), QString::fromStdString(shell::ProductName::visible()));
      }
      expectWhole(*dialog, QString::fromLatin1(name) + font.suffix());
      dialog->reject();
      ASSERT_TRUE(waitUntil([] { return shownDialog() == nullptr; }, 20));
    }
  }
}

// The alerts saving diagnostics, an export and an uninstall from the app end
// with: whole at either size, in this system's words, and the paths in them
// shown as they are, even where a path holds a word this system would say
// otherwise.
TEST(WholeTextsTest, TheCommandsClosingAlertsShowTheirWholeTextAndKeepThePathsInThem) {
  using shell::UninstallOutcome;
  using shell::qt::CommandAlerts;
  QMainWindow window;
  window.resize(900, 600);
  window.show();
  const std::string home = "/home/someone/.local/share/net.ombrel.vesk";
  const std::string root = "/home/someone/Libraries/agent memory";
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<QMessageBox>()>>> alerts{
      {"alert-diagnostics-saved",
       [&] {
         return CommandAlerts::diagnosticsSaved("/home/someone/Desktop/vesk-memory-diagnostics.zip",
                                                "status.json, helper.log, shell.log, sources.json", &window);
       }},
      {"alert-diagnostics-not-saved",
       [&] {
         return CommandAlerts::diagnosticsNotSaved(
             "could not write /home/someone/Desktop/vesk-memory-diagnostics.zip: Permission denied", &window);
       }},
      {"alert-export-failed", [&] { return CommandAlerts::exportFailed(&window); }},
      {"alert-exported",
       [&] {
         return CommandAlerts::exported("/home/someone/Exports/agent memory export (2.1 GB)", &window);
       }},
      {"alert-uninstall-removed",
       [&] { return CommandAlerts::uninstallOutcome(UninstallOutcome::forExitCode(0, root, home), &window); }},
      {"alert-uninstall-incomplete",
       [&] { return CommandAlerts::uninstallOutcome(UninstallOutcome::forExitCode(4, root, home), &window); }},
      {"alert-uninstall-part-way",
       [&] { return CommandAlerts::uninstallOutcome(UninstallOutcome::forExitCode(5, root, home), &window); }},
      {"alert-uninstall-refused",
       [&] { return CommandAlerts::uninstallOutcome(UninstallOutcome::forExitCode(1, root, home), &window); }},
  };
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    const widgettest::ScaledFont font(scale);
    for (const auto& [name, make] : alerts) {
      SCOPED_TRACE(name);
      const auto alert = make();
      alert->show();
      ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }, 20));
      expectWhole(*alert, QString::fromLatin1(name) + font.suffix());
      alert->close();
    }
  }

  // Paths holding words no sentence may use are values: shown as written.
  const std::string odd = "/srv/this Mac data/Applications/lib";
  const auto removed = CommandAlerts::uninstallOutcome(UninstallOutcome::forExitCode(0, odd, home), &window);
  EXPECT_TRUE(removed->informativeText().contains(QString::fromStdString(odd)))
      << removed->informativeText().toStdString();
  ASSERT_NE(removed->defaultButton(), nullptr);
  EXPECT_EQ(removed->defaultButton()->text().toStdString(), UninstallOutcome::forExitCode(0, odd, home).buttons[0]);
  const auto exported = CommandAlerts::exported(odd + "/export", &window);
  EXPECT_EQ(exported->informativeText().toStdString(), odd + "/export");
  const auto unsaved = CommandAlerts::diagnosticsNotSaved("could not write " + odd + "/d.zip", &window);
  EXPECT_EQ(unsaved->informativeText().toStdString(), "could not write " + odd + "/d.zip");
}

// What the application says of itself: the product's name, which the window
// manager puts in every window's title (so no dialog is titled with the
// program's file name), and the web engine's start-up report kept out of the
// terminal, unless the person set Qt's logging rules.
TEST(WholeTextsTest, TheApplicationNamesTheProductAndKeepsTheEnginesReportQuietUnlessAsked) {
  const QString displayBefore = QGuiApplication::applicationDisplayName();
  const char* rulesBefore = std::getenv("QT_LOGGING_RULES");
  const std::string rules = rulesBefore ? rulesBefore : "";
  ::unsetenv("QT_LOGGING_RULES");
  QLoggingCategory engine("qt.webenginecontext");
  shell::qt::ApplicationIdentity::apply();
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QString::fromStdString(shell::ProductName::visible()));
  EXPECT_FALSE(engine.isInfoEnabled());
  EXPECT_TRUE(engine.isWarningEnabled()) << "its warnings still show";

  // The person's rules decide.
  QLoggingCategory::setFilterRules(QString());
  ::setenv("QT_LOGGING_RULES", "qt.webenginecontext.info=true", 1);
  shell::qt::ApplicationIdentity::apply();
  EXPECT_TRUE(engine.isInfoEnabled());

  if (rulesBefore) ::setenv("QT_LOGGING_RULES", rules.c_str(), 1);
  else ::unsetenv("QT_LOGGING_RULES");
  QLoggingCategory::setFilterRules(QString());
  QGuiApplication::setApplicationDisplayName(displayBefore);
}
