// Where every window of the app keeps its place: one file in the app's own
// configuration folder (AppHomePath::windowPlacesFile), never Qt's default
// folder for an application without an organization, nor the app home.
#pragma once
#include <QSettings>

namespace shell::qt {

QSettings windowPlaces();

}  // namespace shell::qt
