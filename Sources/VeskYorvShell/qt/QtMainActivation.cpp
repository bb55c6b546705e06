/*
 * Posts a local notification each time Qt reports the application active and ignores other states;
 * the application is also the connection's context, so the connection ends with it.
 */
#include "qt/QtMainActivation.hpp"

#include "connections/AgentConnections.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

#include <QGuiApplication>

namespace shell::qt {

void forwardActivation(QGuiApplication& app) {
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, [](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
      LocalNotifications::center().post(MCPConnectionScanScheduler::applicationDidBecomeActive);
  });
}

}  // namespace shell::qt
