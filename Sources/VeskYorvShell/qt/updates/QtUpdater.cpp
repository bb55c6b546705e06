/*
 * Builds the self-updater and starts its schedule. The standard ports of the delegate and the
 * engine are taken first, then the alert, the install question and the relaunch are replaced with
 * Qt versions, and both sets go to the controller.
 */
#include "qt/updates/QtUpdater.hpp"

#include "app/AppRelaunch.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "qt/window/ApplicationQuit.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

namespace shell::qt {

std::unique_ptr<QtUpdater> QtUpdater::start(std::unique_ptr<HelperClient> client, std::shared_ptr<UpdateSeam> updateSeam,
                                            std::function<void(const std::string&, const std::string&)> presentAlert) {
  (void)ShellBuild::bundle();  // captured before an update can move it
  auto updater = std::make_unique<QtUpdater>();
  // The client moves into its final owner before the ports are built from a reference to it. It is
  // declared ahead of the controller in the struct, so it is also destroyed after it.
  updater->client = std::move(client);
  auto delegatePorts = YorvUpdaterDelegate::standardPorts(*updater->client, std::move(updateSeam));
  delegatePorts.presentAlert = std::move(presentAlert);
  auto enginePorts = UpdateEngine::standardPorts();
  enginePorts.confirm = [](const UpdateFeed::Item& item) {
    const QString product = QString::fromStdString(ProductName::visible());
    QMessageBox box(QMessageBox::Question, QStringLiteral("Software Update"),
                    QStringLiteral("%1 %2 is available").arg(product, QString::fromStdString(item.version)));
    box.setInformativeText(QStringLiteral("You have build %1; the new build is %2. Install it now? %3 stops the "
                                          "library, replaces itself and opens again.")
                               .arg(QString::fromStdString(ShellBuild::number()),
                                    QString::fromStdString(item.build), product));
    auto* install = box.addButton(QStringLiteral("Install and Relaunch"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    // Blocks in a nested event loop until answered. Only the install button counts as consent;
    // dismissing the dialog gives false, like Not Now.
    box.exec();
    return box.clickedButton() == static_cast<QAbstractButton*>(install);
  };
  enginePorts.relaunch = [](const std::string&) { AppRelaunch::now([] { quitApplication(); }); };
  updater->controller = UpdaterController::make(UpdaterController::currentEnvironment(), std::move(delegatePorts),
                                                std::move(enginePorts));
  // Without a controller the client is released with the updater and no schedule starts, so
  // callers must expect null.
  if (!updater->controller) return nullptr;
  updater->controller->startSchedule();
  return updater;
}

}  // namespace shell::qt
