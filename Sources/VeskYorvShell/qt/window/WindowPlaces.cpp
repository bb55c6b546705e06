/*
 * Builds the settings object in the return statement, since QSettings cannot be copied.
 */
#include "qt/window/WindowPlaces.hpp"

#include "product/AppHomePath.hpp"

namespace shell::qt {

QSettings windowPlaces() {
  return QSettings(QString::fromStdString(AppHomePath::windowPlacesFile()), QSettings::IniFormat);
}

}  // namespace shell::qt
