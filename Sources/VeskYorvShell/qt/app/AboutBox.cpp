#include "qt/app/AboutBox.hpp"

#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>

namespace shell::qt {

QMessageBox* AboutBox::make(QWidget* parent) {
  const QString name = QString::fromStdString(ProductName::visible());
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("About %1").arg(name));
  box->setIconPixmap(parent ? parent->windowIcon().pixmap(64, 64) : QPixmap());
  // Plain texts: the name and version wrap as lines, never as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(name);
  box->setInformativeText(QStringLiteral("Version %1 (build %2)\n\nA long-term memory for your AI coding agents, "
                                         "kept on this computer.")
                              .arg(QString::fromStdString(ShellBuild::shortVersion()),
                                   QString::fromStdString(ShellBuild::number())));
  box->setDefaultButton(box->addButton(QMessageBox::Ok));
  // The box is as wide as its title needs, with room for the window
  // manager's buttons beside it, so the title is never cut.
  QFont titleFont = box->font();
  titleFont.setBold(true);
  const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + titleButtonsAllowance;
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
  return box;
}

void AboutBox::show(QWidget* parent) {
  QMessageBox* box = make(parent);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  box->open();
}

}  // namespace shell::qt
