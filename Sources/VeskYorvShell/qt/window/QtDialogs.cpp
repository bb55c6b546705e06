#include "qt/window/QtDialogs.hpp"

#include "product/ProductName.hpp"

#include "System.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QPageLayout>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::qt {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A message box with the buttons in order; the first is the default.
QMessageBox* makeBox(QWidget* parent, const std::string& message, const std::string& informative,
                     const std::vector<std::string>& buttons, std::vector<QPushButton*>& made) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(q(ProductName::visible()));
  box->setText(q(message));
  box->setInformativeText(q(informative));
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    auto* button = box->addButton(q(buttons[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    made.push_back(button);
  }
  if (!made.empty()) box->setDefaultButton(made.front());
  return box;
}

// open() makes any dialog window-modal: a dialog without a window to sit on
// is shown application-modal instead.
void present(QDialog* dialog) {
  dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  if (dialog->parentWidget())
    dialog->open();
  else
    dialog->show();
}

}  // namespace

QWidget* QtDialogs::parentForSheet() const { return window_ && window_->isVisible() ? window_.data() : nullptr; }

void QtDialogs::alert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons, std::function<void(int)> done) {
  std::vector<QPushButton*> made;
  showBox(makeBox(parentForSheet(), message, informative, buttons, made), made, std::move(done));
}

void QtDialogs::alertSelectable(const std::string& message, const std::string& informative,
                                const std::vector<std::string>& buttons, std::function<void(int)> done) {
  std::vector<QPushButton*> made;
  auto* box = makeBox(parentForSheet(), message, informative, buttons, made);
  // Whatever the desktop's style makes of alerts; the box's own setting
  // reaches its first text alone.
  const auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
  box->setTextInteractionFlags(selectable);
  for (auto* label : box->findChildren<QLabel*>())
    if (label->text() == box->informativeText()) label->setTextInteractionFlags(selectable);
  showBox(box, made, std::move(done));
}

void QtDialogs::showBox(QMessageBox* box, const std::vector<QPushButton*>& made, std::function<void(int)> done) {
  QObject::connect(box, &QMessageBox::finished, box, [box, made, done = std::move(done)](int) {
    int index = static_cast<int>(made.size()) - 1;  // closing the box is the last button
    for (std::size_t i = 0; i < made.size(); ++i)
      if (box->clickedButton() == made[i]) index = static_cast<int>(i);
    if (done) done(index);
  });
  present(box);
}

void QtDialogs::askText(const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons,
                        std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QInputDialog(parentForSheet());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setLabelText(q(message + (informative.empty() ? "" : "\n\n" + informative)));
  dialog->setTextEchoMode(QLineEdit::Normal);
  if (!buttons.empty()) dialog->setOkButtonText(q(buttons[0]));
  if (buttons.size() > 1) dialog->setCancelButtonText(q(buttons[1]));
  QObject::connect(dialog, &QInputDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    if (!done) return;
    if (result == QDialog::Accepted)
      done(dialog->textValue().toStdString());
    else
      done(std::nullopt);
  });
  present(dialog);
}

QString QtDialogs::homeFolder() { return QString::fromStdString(platform::homeDirectory()); }

// A file panel, a sheet while the window is visible, that answers the first
// file chosen, or nothing when cancelled.
static void openPanel(QFileDialog* dialog, std::function<void(std::optional<std::string>)> done) {
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    if (!done) return;
    const auto chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty())
      done(chosen.front().toStdString());
    else
      done(std::nullopt);
  });
  present(dialog);
}

void QtDialogs::chooseFolder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(parentForSheet(), q(title), homeFolder());
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  openPanel(dialog, std::move(done));
}

void QtDialogs::chooseSaveLocation(const std::string& title, const std::string& suggestedName,
                                   std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(parentForSheet(), q(title), homeFolder());
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->selectFile(q(suggestedName));
  openPanel(dialog, std::move(done));
}

}  // namespace shell::qt

namespace shell::qt {

void QtDialogs::chooseFolderWith(const FolderPanel& panel, std::function<void(std::optional<std::string>)> done) {
  // Qt's own panel, so the accept label and the message show on every desktop.
  const QString start = !panel.startIn.empty() && QFileInfo(q(panel.startIn)).isDir() ? q(panel.startIn) : homeFolder();
  auto* dialog = new QFileDialog(parentForSheet(), QString(), start);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setOption(QFileDialog::ReadOnly, !panel.canCreateFolders);
  dialog->setLabelText(QFileDialog::Accept, q(panel.acceptLabel));
  dialog->setWindowTitle(q(panel.acceptLabel));
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = new QLabel(q(panel.message), dialog);
    message->setObjectName(QStringLiteral("panelMessage"));
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    grid->addWidget(message, grid->rowCount(), 0, 1, -1);
  }
  openPanel(dialog, std::move(done));
}

void QtDialogs::askField(const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons, const TextField& field,
                         std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QDialog(parentForSheet());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(q(message));
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(q(message), dialog);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setTextFormat(Qt::PlainText);
  auto* body = new QLabel(q(informative), dialog);
  body->setWordWrap(true);
  body->setTextFormat(Qt::PlainText);
  body->setMaximumWidth(420);
  auto* edit = new QLineEdit(dialog);
  edit->setObjectName(QStringLiteral("alertField"));
  // The field's width as asked; its height as asked or what its font needs.
  edit->setFixedWidth(field.width);
  edit->setFixedHeight(std::max(field.height, edit->sizeHint().height()));
  edit->setPlaceholderText(q(field.placeholder));
  edit->setEchoMode(field.masked ? QLineEdit::Password : QLineEdit::Normal);
  auto* box = new QDialogButtonBox(dialog);
  std::vector<QPushButton*> made;
  for (std::size_t i = 0; i < buttons.size(); ++i)
    made.push_back(box->addButton(q(buttons[i]), i == 0 ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole));
  if (!made.empty()) {
    made.front()->setDefault(true);
    made.front()->setAutoDefault(true);
  }
  layout->addWidget(title);
  layout->addWidget(body);
  layout->addWidget(edit);
  layout->addWidget(box);
  // Only the first button answers the text; every other way out is nothing.
  auto chosen = std::make_shared<int>(-1);
  QObject::connect(box, &QDialogButtonBox::clicked, dialog, [dialog, made, chosen](QAbstractButton* button) {
    for (std::size_t i = 0; i < made.size(); ++i)
      if (made[i] == button) *chosen = static_cast<int>(i);
    if (*chosen == 0)
      dialog->accept();
    else
      dialog->reject();
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [edit, chosen, done = std::move(done)](int) {
    if (!done) return;
    if (*chosen == 0)
      done(edit->text().toStdString());
    else
      done(std::nullopt);
  });
  edit->setFocus();
  present(dialog);
  edit->setFocus();
}

void QtDialogs::printText(const std::string& text, const std::string& fileName, std::function<void(Printed)> done) {
  // The printer lives as long as its panel. A copy printed to a file starts
  // in the home under the given name, never in the folder the program was
  // started from; the format goes back to the system's printing, so a person
  // with printers still starts on their own.
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  if (!fileName.empty()) {
    printer->setOutputFileName(homeFolder() + QLatin1Char('/') + q(fileName));
    printer->setOutputFormat(QPrinter::NativeFormat);
  }
  if (preparePrinter) preparePrinter(*printer);
  auto* dialog = new QPrintDialog(printer.get(), parentForSheet());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [printer, text = q(text), done = std::move(done)](int result) {
                     Printed printed;
                     if (result == QDialog::Accepted) {
                       if (auto notPrinted = preparePrintedFile(*printer)) {
                         printed = {Printed::Kind::refused, std::move(*notPrinted)};
                       } else {
                         QTextDocument document;
                         document.setDefaultFont(sheetFont(*printer, text));
                         document.setPlainText(text);
                         document.print(printer.get());
                         const bool toFile =
                             printer->outputFormat() == QPrinter::PdfFormat && !printer->outputFileName().isEmpty();
                         printed = toFile ? Printed{Printed::Kind::file, printer->outputFileName().toStdString()}
                                          : Printed{Printed::Kind::printer, printer->printerName().toStdString()};
                       }
                     }
                     if (done) done(std::move(printed));
                   });
  present(dialog);
}

std::optional<std::string> QtDialogs::preparePrintedFile(const QPrinter& printer) {
  if (printer.outputFormat() != QPrinter::PdfFormat || printer.outputFileName().isEmpty()) return std::nullopt;
  // The printer writes its file with the process's umask, readable by
  // everyone; the file is made (or taken over) here first, readable by the
  // person only, so it never exists in another form. A link in its place is
  // not followed, and another user's file is not written.
  const QByteArray path = QFile::encodeName(printer.outputFileName());
  const std::string shown = printer.outputFileName().toStdString();
  const auto refused = [&](const std::string& why) {
    return "Nothing was printed: " + shown + " " + why + " Print again and choose another file.";
  };
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return refused("is a link, and the sheet is never written through one.");
    if (error == EISDIR) return refused("is a folder.");
    return refused("could not be written (" + std::string(std::strerror(error)) + ").");
  }
  struct stat st {};
  std::optional<std::string> reason;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    reason = refused("is not a plain file.");
  else if (st.st_uid != ::getuid())
    reason = refused("belongs to another user.");
  else if (::fchmod(fd, 0600) != 0)
    reason = refused("could not be made readable by you only (" + std::string(std::strerror(errno)) + ").");
  ::close(fd);
  return reason;
}

QFont QtDialogs::sheetFont(const QPrinter& printer, const QString& text) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(11);
  font.setWeight(QFont::Normal);
  // A text document prints within 2 cm margins of the printable area. A line
  // wider than what is left (a recovery key on A4) would wrap at a hyphen, so
  // the whole sheet takes the size at which its widest line fits.
  const double points = printer.pageLayout().paintRect(QPageLayout::Point).width() - 2 * 72 * 2 / 2.54;
  const QFontMetricsF metrics(font, &printer);
  double widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n')))
    widest = std::max(widest, metrics.horizontalAdvance(line) * 72.0 / printer.logicalDpiX());
  if (points > 0 && widest > points) font.setPointSizeF(std::max(6.0, 11 * points / widest * 0.97));
  return font;
}

}  // namespace shell::qt
