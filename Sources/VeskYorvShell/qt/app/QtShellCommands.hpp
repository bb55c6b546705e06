// What the application menu and the Settings window reach beyond the main
// window: the Settings window and its pane table, the logs folder, the
// Diagnostics window and its saved archive, and uninstalling the app from
// inside it with the offer to export the library first. The long steps (the
// library's measurement, the export, the uninstall) run on a worker under an
// application-modal progress dialog, so the window never freezes.
#pragma once
#include "settings/SettingsTab.hpp"
#include "uninstall/Uninstall.hpp"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace shell {
class HelperClient;
}

namespace shell::qt {

class DiagnosticsWindow;
class QtStatusWindow;
class SettingsWindowController;
class SourcesSettingsWindowController;
class MCPSettingsWindowController;
class SemanticSettingsWindowController;
class ProviderSettingsWindowController;
struct SettingsPane;

class QtShellCommands {
 public:
  QtShellCommands(QtStatusWindow& window, std::shared_ptr<HelperClient> client,
                  std::function<std::string()> libraryFolder);
  ~QtShellCommands();

  void presentSettings(std::optional<SettingsTab> tab);
  std::map<SettingsTab, SettingsPane> settingsPanes();
  void openFolder(const std::string& folder);
  void openLogs();
  void showDiagnostics();
  void saveDiagnostics();
  void showUninstall();
  void exportLibrary(const Uninstall::Library& library);
  void runUninstall(const Uninstall::Library& library);

  // Runs `work` on a worker while an application-modal dialog without a
  // Cancel button says `label`; answers its result.
  template <class Work>
  static auto withProgress(QWidget* parent, const QString& label, Work work) -> decltype(work());

 private:
  static void runWithProgress(QWidget* parent, const QString& label, std::function<void()> work);

  QtStatusWindow& window_;
  std::shared_ptr<HelperClient> client_;
  std::function<std::string()> libraryFolder_;
  // The panes' own controllers outlive the Settings window holding their content.
  std::unique_ptr<MCPSettingsWindowController> integrations_;
  std::unique_ptr<SemanticSettingsWindowController> semantic_;
  std::unique_ptr<ProviderSettingsWindowController> provider_;
  std::unique_ptr<SettingsWindowController> settings_;
  std::unique_ptr<SourcesSettingsWindowController> sources_;
  std::unique_ptr<DiagnosticsWindow> diagnostics_;
};

template <class Work>
auto QtShellCommands::withProgress(QWidget* parent, const QString& label, Work work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  runWithProgress(parent, label, [&] { result.emplace(work()); });
  return std::move(*result);
}

}  // namespace shell::qt
