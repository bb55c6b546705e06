/*
 * Gives a window two shortcuts it owns and marks it with a dynamic property, so a repeated call
 * returns early.
 */
#include "qt/window/WindowKeys.hpp"

#include "qt/window/ApplicationQuit.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace shell::qt {

namespace {

constexpr const char* keysGiven = "veskWindowKeys";

}  // namespace

void giveWindowKeys(QWidget& window) {
  // Two shortcuts on one key would be ambiguous, and Qt would then not emit activated for either.
  if (window.property(keysGiven).toBool()) return;
  window.setProperty(keysGiven, true);
  // The key the menus show beside Quit.
  auto* quit = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Q")), &window);
  QObject::connect(quit, &QShortcut::activated, &window, [] { quitApplication(); });
  auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
  QObject::connect(close, &QShortcut::activated, &window, [target = &window] { target->close(); });
}

}  // namespace shell::qt
