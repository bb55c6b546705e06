// The alerts the app's own commands end with: a diagnostics archive saved or
// not, a library exported or not, and how an uninstall from the app ended.
// Each is built here, apart from showing it, so that it can be looked at as
// a person meets it.
#pragma once
#include "uninstall/UninstallOutcome.hpp"

#include <memory>
#include <string>

class QMessageBox;
class QWidget;

namespace shell::qt {

struct CommandAlerts {
  static std::unique_ptr<QMessageBox> diagnosticsSaved(const std::string& path, const std::string& manifest,
                                                       QWidget* parent);
  // `reason` is the save's own sentence; the destination in it is shown as
  // the person chose it.
  static std::unique_ptr<QMessageBox> diagnosticsNotSaved(const std::string& reason, QWidget* parent);
  static std::unique_ptr<QMessageBox> exportFailed(QWidget* parent);
  // `summary` names where the copy went.
  static std::unique_ptr<QMessageBox> exported(const std::string& summary, QWidget* parent);
  // The outcome's texts are already in this system's words with their
  // values in place; its first button is the default.
  static std::unique_ptr<QMessageBox> uninstallOutcome(const UninstallOutcome::Alert& outcome, QWidget* parent);
};

}  // namespace shell::qt
