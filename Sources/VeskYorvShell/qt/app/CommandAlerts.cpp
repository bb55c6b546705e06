/*
 * Builds the message boxes that close a diagnostics save, a library export and an uninstall run
 * from the app. Each function passes its words through one local helper, adds the buttons and
 * returns the box unshown. The caller owns the result, runs it, and after an uninstall also reads
 * which button was clicked.
 */
#include "qt/app/CommandAlerts.hpp"

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace shell::qt {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// Made without buttons, so each caller adds its own. The unique_ptr owns the box even when it has
// a parent, so it must be released before the parent is destroyed, or both would delete it.
std::unique_ptr<QMessageBox> box(QMessageBox::Icon icon, const QString& title, const QString& message,
                                 const QString& detail, QWidget* parent) {
  auto made = std::make_unique<QMessageBox>(icon, title, message, QMessageBox::NoButton, parent);
  made->setInformativeText(detail);
  return made;
}

}  // namespace

std::unique_ptr<QMessageBox> CommandAlerts::diagnosticsSaved(const std::string& path, const std::string& manifest,
                                                             QWidget* parent) {
  auto made = box(QMessageBox::Information, QStringLiteral("Diagnostics saved"), QStringLiteral("Diagnostics saved"),
                  text(path + "\n\n" + manifest), parent);
  made->setStandardButtons(QMessageBox::Ok);
  return made;
}

std::unique_ptr<QMessageBox> CommandAlerts::diagnosticsNotSaved(const std::string& reason, QWidget* parent) {
  auto made = box(QMessageBox::Warning, QStringLiteral("Diagnostics could not be saved"),
                  QStringLiteral("Diagnostics could not be saved"),
                  text(reason), parent);
  made->setStandardButtons(QMessageBox::Ok);
  return made;
}

std::unique_ptr<QMessageBox> CommandAlerts::exportFailed(QWidget* parent) {
  const std::string product = ProductName::visible();
  auto made = box(QMessageBox::Critical, text(product), QStringLiteral("The export did not finish."),
                  text(ShownWords::fill("Choose another folder and try again. If it fails again, quit and reopen {} "
                                        "first.",
                                        {product})),
                  parent);
  made->setStandardButtons(QMessageBox::Ok);
  return made;
}

std::unique_ptr<QMessageBox> CommandAlerts::exported(const std::string& summary, QWidget* parent) {
  auto made = box(QMessageBox::Information, text(ProductName::visible()), QStringLiteral("Library exported."),
                  text(summary), parent);
  made->setStandardButtons(QMessageBox::Ok);
  return made;
}

std::unique_ptr<QMessageBox> CommandAlerts::uninstallOutcome(const UninstallOutcome::Alert& outcome, QWidget* parent) {
  auto made = box(outcome.critical ? QMessageBox::Critical : QMessageBox::Information, text(ProductName::visible()),
                  text(outcome.messageText), text(outcome.informativeText), parent);
  made->setWindowModality(Qt::ApplicationModal);
  // What is left comes with the lines that remove it, to be copied.
  made->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QAbstractButton* first = nullptr;
  for (const auto& title : outcome.buttons) {
    // The first title gets the accept role and later ones the reject role. With the titles "Show"
    // and "Quit", `first` is null just for "Show", so "Show" alone becomes the default.
    // QtShellCommands::runUninstall compares the clicked button with that default, so the order of
    // the titles carries meaning.
    auto* button = made->addButton(text(title), first ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
    if (!first) {
      first = button;
      made->setDefaultButton(qobject_cast<QPushButton*>(button));
    }
  }
  return made;
}

}  // namespace shell::qt
