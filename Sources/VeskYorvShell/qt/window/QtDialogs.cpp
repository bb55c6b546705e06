#include "qt/window/QtDialogs.hpp"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace shell::qt {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A message box with the buttons in order; the first is the default.
QMessageBox* makeBox(QWidget* parent, const std::string& message, const std::string& informative,
                     const std::vector<std::string>& buttons, std::vector<QPushButton*>& made) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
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
  auto* box = makeBox(parentForSheet(), message, informative, buttons, made);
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
  auto* dialog = new QFileDialog(parentForSheet(), q(title));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  openPanel(dialog, std::move(done));
}

void QtDialogs::chooseSaveLocation(const std::string& title, const std::string& suggestedName,
                                   std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(parentForSheet(), q(title));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->selectFile(q(suggestedName));
  openPanel(dialog, std::move(done));
}

}  // namespace shell::qt
