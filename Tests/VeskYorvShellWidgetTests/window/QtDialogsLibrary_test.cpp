// The dialogs the library page's actions need, offscreen and answered from a
// timer as a person would: the folder panel with its own button and message,
// the alert with a (masked) field, and the recovery sheet printed to a PDF
// whose text is read back with pdftotext.
#include "qt/window/QtDialogs.hpp"

#include "settings/LibraryBackupUI.hpp"
#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPrintDialog>
#include <QPageSize>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

using widgettest::keepGrab;
using widgettest::waitUntil;

// Returns the first top-level widget of the wanted type that is on screen, or null while there is
// none, so it can be polled through waitUntil after a call that opens a dialog. The visibility
// test passes over a dialog that has been closed but still exists, which matters where one test
// opens several of the same type in turn.
template <class T>
T* visibleTop() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<T*>(w); found && found->isVisible()) return found;
  return nullptr;
}

// A dialog with a line edit named "alertField" (the alert with a field).
QDialog* fieldAlert() {
  // The search needs both the type and the object name, so whatever it returns surely has an
  // "alertField" child. That is why the callers fetch that line edit again without a null check.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->findChild<QLineEdit*>("alertField")) return d;
  return nullptr;
}

// Runs pdftotext and collects what it writes, the final "-" sending the text to standard output.
// If the tool cannot be started or reads nothing, the result is an empty string, so the searches
// for the key and the date fail rather than pass unnoticed.
std::string pdfText(const QString& path) {
  // With -layout the text keeps the lines it has on the page, so a key broken over two printed
  // lines would not be found as one string.
  const std::string command = "pdftotext -layout '" + path.toStdString() + "' -";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Sets the process's umask for a scope.
struct UmaskFor {
  // umask returns the mask it replaces, which is the only way to learn it. The destructor puts it
  // back, also when a failed ASSERT leaves the test early; the mask belongs to the whole process,
  // so other tests would otherwise inherit it.
  explicit UmaskFor(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskFor() { ::umask(saved); }
  mode_t saved;
};

}  // namespace

TEST(QtDialogsLibraryTest, TheFolderPanelShowsItsButtonAndMessageAndAnswersTheFolder) {
  QMainWindow window;
  window.show();
  shell::qt::QtDialogs dialogs(&window);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The marker keeps three outcomes apart: "unset" means no answer yet, an empty optional means
  // cancelled, and any other text is the folder chosen.
  std::optional<std::string> chosen = std::string("unset");
  shell::DialogsPort::FolderPanel panel{"Use for Backups", "Choose a folder for this library's nightly backups.", true};
  dialogs.chooseFolderWith(panel, [&](std::optional<std::string> f) { chosen = std::move(f); });
  QFileDialog* files = nullptr;
  // The assignment inside the condition leaves the panel found in files, which the checks and the
  // timers below then use.
  ASSERT_TRUE(waitUntil([&] { return (files = visibleTop<QFileDialog>()) != nullptr; }, 20));
  // Qt's own panel is made of widgets, so the message label can be found in it and the test can
  // drive it; a desktop's native panel would offer neither.
  EXPECT_TRUE(files->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_TRUE(files->testOption(QFileDialog::ShowDirsOnly));
  // The last field of the panel's description decides this: true here leaves the panel able to
  // make folders, false for the restore panel below sets ReadOnly.
  EXPECT_FALSE(files->testOption(QFileDialog::ReadOnly));
  EXPECT_EQ(files->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(files->labelText(QFileDialog::Accept), QStringLiteral("Use for Backups"));
  auto* message = files->findChild<QLabel*>("panelMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->text(), QStringLiteral("Choose a folder for this library's nightly backups."));
  EXPECT_FALSE(keepGrab(*files, "dialog-backup-folder").isEmpty());
  // The zero timer fires once the event loop runs again. Naming the panel as its context drops the
  // call if the panel is destroyed first.
  QTimer::singleShot(0, files, [files, &dir] {
    files->setDirectory(dir.path());
    files->selectFile(dir.path());
    // QFileDialog declares accept as protected, so it is called by name through the meta-object;
    // reject is public and is called directly further down.
    QMetaObject::invokeMethod(files, "accept");
  });
  // An empty optional also differs from the marker, so this wait ends on a cancel too. The next
  // check is what proves that a folder was answered.
  ASSERT_TRUE(waitUntil([&] { return chosen != std::optional<std::string>("unset"); }, 20));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path().toStdString());

  // The restore panel makes no folders; cancelling answers nothing.
  panel = {"Restore", "Choose one backup.", false};
  // A value has to be in place again, because the wait below is for an empty optional and must end
  // only through the panel's answer.
  chosen = std::string("unset");
  dialogs.chooseFolderWith(panel, [&](std::optional<std::string> f) { chosen = std::move(f); });
  ASSERT_TRUE(waitUntil([&] { return (files = visibleTop<QFileDialog>()) != nullptr; }, 20));
  EXPECT_TRUE(files->testOption(QFileDialog::ReadOnly));
  QTimer::singleShot(0, files, [files] { files->reject(); });
  ASSERT_TRUE(waitUntil([&] { return !chosen.has_value(); }, 20));
}

TEST(QtDialogsLibraryTest, TheFieldAlertIsMaskedSizedFocusedAndOnlyItsFirstButtonAnswers) {
  QMainWindow window;
  window.show();
  window.activateWindow();
  shell::qt::QtDialogs dialogs(&window);
  std::optional<std::string> typed = std::string("unset");
  shell::LibraryBackupUI::askRecoveryKey(dialogs, [&](std::optional<std::string> t) { typed = std::move(t); });
  QDialog* alert = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (alert = fieldAlert()) != nullptr; }, 20));
  auto* edit = alert->findChild<QLineEdit*>("alertField");
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit->width(), 360);
  EXPECT_GE(edit->height(), 24) << "as asked, or as high as its font needs";
  EXPECT_EQ(edit->placeholderText(), QStringLiteral("VESK1 \u2026"));
  // focusWidget is the dialog's own record of which child has the focus, so the check does not
  // depend on the offscreen window being the active one.
  EXPECT_TRUE(waitUntil([&] { return alert->focusWidget() == edit; }, 10));
  auto* box = alert->findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->buttons().size(), 2);
  QPushButton* restore = nullptr;
  // The button is looked up by its text, since a button box arranges its buttons by role and
  // style, not by the order in which they were given.
  for (auto* b : box->buttons())
    if (b->text() == QStringLiteral("Restore")) restore = qobject_cast<QPushButton*>(b);
  ASSERT_NE(restore, nullptr);
  EXPECT_TRUE(restore->isDefault());
  // The spaces at both ends are deliberate: the answer is expected with them below, so the dialog
  // passes on the text untrimmed.
  QTest::keyClicks(edit, QStringLiteral(" VESK1-AAAA "));
  EXPECT_FALSE(keepGrab(*alert, "dialog-restore-key").isEmpty());
  QTimer::singleShot(0, restore, [restore] { restore->click(); });
  ASSERT_TRUE(waitUntil([&] { return typed != std::optional<std::string>("unset"); }, 20));
  EXPECT_EQ(typed, std::optional<std::string>(" VESK1-AAAA "));

  // The clear-lock alert: a plain field; Cancel answers nothing.
  yorv::YorvBackupLock lock;
  lock.readable = true;
  // The host is what the alert must show as its placeholder, so the person sees the name to type.
  lock.host = "studio";
  typed = std::string("unset");
  shell::LibraryBackupUI::askClearLock(dialogs, lock, [&](std::optional<std::string> t) { typed = std::move(t); });
  ASSERT_TRUE(waitUntil([&] { return (alert = fieldAlert()) != nullptr; }, 20));
  edit = alert->findChild<QLineEdit*>("alertField");
  EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(edit->width(), 300);
  EXPECT_EQ(edit->placeholderText(), QStringLiteral("studio"));
  // The field is filled before Cancel is pressed, so the empty answer can only come from the
  // button and not from an empty field.
  QTest::keyClicks(edit, QStringLiteral("studio"));
  QPushButton* cancel = nullptr;
  for (auto* b : alert->findChild<QDialogButtonBox*>()->buttons())
    if (b->text() == QStringLiteral("Cancel")) cancel = qobject_cast<QPushButton*>(b);
  ASSERT_NE(cancel, nullptr);
  QTimer::singleShot(0, cancel, [cancel] { cancel->click(); });
  ASSERT_TRUE(waitUntil([&] { return !typed.has_value(); }, 20));
}

TEST(QtDialogsLibraryTest, TheRecoverySheetPrintsToAPdfThatHoldsTheKey) {
  QMainWindow window;
  window.show();
  shell::qt::QtDialogs dialogs(&window);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  bool returned = false;
  QPrintDialog* panel = nullptr;

  // Unsteered, the panel's file starts in the home under the given name.
  using Printed = shell::DialogsPort::Printed;
  Printed printed;
  // Every print in this test reports here. It keeps the latest outcome in printed and raises
  // returned, so each round must lower returned before it calls printText, or its wait would end
  // at once on the previous answer.
  const auto left = [&](Printed how) {
    printed = std::move(how);
    returned = true;
  };
  // preparePrinter is not set yet, so the panel shows the file name that printText chooses by
  // itself. It is then rejected, and the home must stay without that file.
  dialogs.printText("sheet", "Named recovery key.pdf", left);
  ASSERT_TRUE(waitUntil([&] { return (panel = visibleTop<QPrintDialog>()) != nullptr; }, 20));
  EXPECT_EQ(panel->printer()->outputFileName(), QDir::homePath() + QStringLiteral("/Named recovery key.pdf"));
  QTimer::singleShot(0, panel, [panel] { panel->reject(); });
  ASSERT_TRUE(waitUntil([&] { return returned; }, 30));
  EXPECT_FALSE(QFile::exists(QDir::homePath() + QStringLiteral("/Named recovery key.pdf")));
  EXPECT_EQ(printed.kind, Printed::Kind::cancelled);

  // A key of the printed form: on A4 and on Letter it reads back on one line,
  // from a file only its owner can read (whatever the umask).
  const std::string key = "VESK1 0f1e2d3c-4b5a6978-8796a5b4-c3d2e1f0-01234567-89abcdef-fedcba98-76543210-9a3c";
  // The time is noon UTC on December 15, 2025 (1,765,756,800 is that day's midnight, plus 43,200
  // seconds). Locale and zone are passed in, so the printed date checked below does not depend on
  // the machine.
  const auto sheet =
      shell::LibraryBackupUI::recoveryDocument(key, "/home/u/.local/share/lib", 1'765'800'000.0, "en_US", "UTC");
  // With a mask of 0 nothing is taken off the mode a file is created with, so the 0600 found below
  // must come from the printing itself. The mask stays in force to the end of the test and so also
  // applies to the target file made later.
  const UmaskFor permissive(0);
  for (const auto& [name, size] : {std::pair{"a4", QPageSize::A4}, std::pair{"letter", QPageSize::Letter}}) {
    const QString pdf = dir.filePath(QString::fromLatin1(name) + QStringLiteral(".pdf"));
    // The hook steers the printer to a file of the test's own. It refers to this round's
    // variables, so it has to be replaced before printText is called in another round.
    dialogs.preparePrinter = [&](QPrinter& printer) {
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(pdf);
      printer.setPageSize(QPageSize(size));
    };
    returned = false;
    dialogs.printText(sheet, "unused.pdf", left);
    ASSERT_TRUE(waitUntil([&] { return (panel = visibleTop<QPrintDialog>()) != nullptr; }, 20)) << name;
    QTimer::singleShot(0, panel, [panel] { panel->accept(); });
    ASSERT_TRUE(waitUntil([&] { return returned; }, 30)) << name;
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(pdf).constData(), &st), 0) << name;
    // The mask drops the file type from st_mode and keeps the permission and special bits, so the
    // comparison is exact: read and write for the owner, nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find(key), std::string::npos) << name << "\n" << text;
    EXPECT_NE(text.find("Printed Monday, December 15, 2025 for the library at"), std::string::npos) << text;
    // The caller learns the file written, to name it.
    EXPECT_EQ(printed.kind, Printed::Kind::file) << name;
    EXPECT_EQ(printed.detail, pdf.toStdString()) << name;
  }

  // A chosen file that cannot be the person's own is not written, and the
  // caller is told why in a sentence: a link (its target stays as it was), a
  // folder.
  const QString target = dir.filePath(QStringLiteral("target"));
  {
    // The inner scope closes the file, so its bytes are on disk before the link to it is used and
    // it is read back.
    QFile made(target);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.write("mine");
  }
  const QString link = dir.filePath(QStringLiteral("link.pdf"));
  ASSERT_TRUE(QFile::link(target, link));
  const QString folder = dir.filePath(QStringLiteral("folder.pdf"));
  ASSERT_TRUE(QDir().mkdir(folder));
  for (const auto& [chosen, why] :
       {std::pair{link, std::string("is a link")}, std::pair{folder, std::string("is a folder")}}) {
    dialogs.preparePrinter = [&](QPrinter& printer) {
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(chosen);
    };
    returned = false;
    dialogs.printText(sheet, "unused.pdf", left);
    ASSERT_TRUE(waitUntil([&] { return (panel = visibleTop<QPrintDialog>()) != nullptr; }, 20)) << why;
    QTimer::singleShot(0, panel, [panel] { panel->accept(); });
    ASSERT_TRUE(waitUntil([&] { return returned; }, 30)) << why;
    ASSERT_EQ(printed.kind, Printed::Kind::refused) << why;
    // Only the start of the sentence is fixed, for instance "Nothing was printed: " followed by
    // the link's path and " is a link"; what comes after may vary.
    EXPECT_TRUE(printed.detail.starts_with("Nothing was printed: " + chosen.toStdString() + " " + why)) << printed.detail;
  }
  QFile kept(target);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("mine"));
  // The target was created under the mask of 0, so others may read it. That bit still being set
  // shows that the refused print did not narrow the target's permissions through the link either.
  EXPECT_EQ(QFileInfo(target).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);

  // Cancelled: the call still returns, nothing is printed, and nothing is
  // said to have been refused.
  const QString second = dir.filePath(QStringLiteral("cancelled.pdf"));
  dialogs.preparePrinter = [&](QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(second);
  };
  returned = false;
  dialogs.printText(sheet, "unused.pdf", left);
  ASSERT_TRUE(waitUntil([&] { return (panel = visibleTop<QPrintDialog>()) != nullptr; }, 20));
  QTimer::singleShot(0, panel, [panel] { panel->reject(); });
  ASSERT_TRUE(waitUntil([&] { return returned; }, 30));
  EXPECT_FALSE(QFile::exists(second));
  EXPECT_EQ(printed.kind, Printed::Kind::cancelled);
}
