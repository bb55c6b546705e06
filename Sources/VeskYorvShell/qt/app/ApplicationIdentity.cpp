#include "qt/app/ApplicationIdentity.hpp"

#include "product/ProductName.hpp"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cstdlib>

namespace shell::qt {

void ApplicationIdentity::apply() {
  QGuiApplication::setApplicationDisplayName(QString::fromStdString(ProductName::visible()));
  // The engine reports its graphics set-up at every start as information.
  // Rules the person sets (QT_LOGGING_RULES, QT_LOGGING_CONF or Qt's own
  // qtlogging.ini) decide instead: the first two outrank rules set here, and
  // with the third present none are set.
  const bool ownRules =
      std::getenv("QT_LOGGING_RULES") || std::getenv("QT_LOGGING_CONF") ||
      !QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("QtProject/qtlogging.ini")).isEmpty();
  if (!ownRules) QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

}  // namespace shell::qt
