// What the application menu and the Settings window reach beyond the main
// window: the Settings window and its pane table, the logs folder, the
// Diagnostics window and its saved archive, and uninstalling the app from
// inside it with the offer to export the library first. The long steps (the
// library's measurement, the export, the uninstall) run on a worker under an
// application-modal progress dialog, so the window never freezes.
#pragma once
#include "location/SettingsTab.hpp"
#include "uninstall/Uninstall.hpp"

#include "YorvBackgroundItem.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace shell {
class HelperClient;
class SerialQueue;
class UpdateSeam;
}  // namespace shell

namespace shell::qt {

class DiagnosticsWindow;
class QtStatusWindow;
class SettingsWindowController;
class SourcesSettingsWindowController;
class MCPSettingsWindowController;
class PagesPaneView;
class PRSyncToggleView;
class SemanticSettingsWindowController;
class ProviderSettingsWindowController;
class TopicsView;
class UpdatesPaneView;
struct SettingsPane;

class QtShellCommands {
 public:
  // `updateSeam` is the process's: the export and the uninstall hold the
  // helper through it.
  QtShellCommands(QtStatusWindow& window, std::shared_ptr<HelperClient> client, std::shared_ptr<UpdateSeam> updateSeam,
                  std::function<std::string()> libraryFolder);
  ~QtShellCommands();

  void presentSettings(std::optional<SettingsTab> tab);
  // General, scrolled to the Open in Browser switch, which takes the focus.
  void presentBrowserSetting();
  std::map<SettingsTab, SettingsPane> settingsPanes();
  void openFolder(const std::string& folder);
  void openLogs();
  void showDiagnostics();
  // After each refresh of the main window: an open Diagnostics window shows
  // the report and the background item again.
  void diagnosticsRedraw(yorv::YorvBackgroundItem item);
  void saveDiagnostics();
  void showUninstall();
  void exportLibrary(const Uninstall::Library& library);
  void runUninstall(const Uninstall::Library& library);
  // After an uninstall that removed the app: shows the folder, then ends
  // the app once a failure was said or the hand-off had time to fail.
  void revealThenQuit(const std::string& folder);
  static constexpr double revealSettleSeconds = 10;

  // The Library tab's "Choose Library…": the library choice in the main
  // window, raised.
  std::function<void()> chooseLibrary;
  // The Library tab's "Open the Library Page": the library's own page in the
  // main window, raised.
  void openLibraryPage();

  // Runs `work` on a worker while an application-modal dialog without a
  // Cancel button says `label`; answers its result.
  template <class Work>
  static auto withProgress(QWidget* parent, const QString& label, Work work) -> decltype(work());

 private:
  static void runWithProgress(QWidget* parent, const QString& label, std::function<void()> work);

  QtStatusWindow& window_;
  std::shared_ptr<HelperClient> client_;
  std::shared_ptr<UpdateSeam> updateSeam_;
  std::function<std::string()> libraryFolder_;
  // The panes' own controllers outlive the Settings window holding their content.
  std::unique_ptr<MCPSettingsWindowController> integrations_;
  std::unique_ptr<SemanticSettingsWindowController> semantic_;
  std::unique_ptr<ProviderSettingsWindowController> provider_;
  std::unique_ptr<SettingsWindowController> settings_;
  std::unique_ptr<SourcesSettingsWindowController> sources_;
  std::unique_ptr<DiagnosticsWindow> diagnostics_;
  // The panes a tab's show hook refreshes; empty until the tab was made.
  std::unique_ptr<PagesPaneView> pages_;
  QPointer<PRSyncToggleView> prSync_;
  QPointer<UpdatesPaneView> updates_;
  QPointer<TopicsView> topics_;
  std::shared_ptr<SerialQueue> topicsQueue_;
};

template <class Work>
auto QtShellCommands::withProgress(QWidget* parent, const QString& label, Work work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  runWithProgress(parent, label, [&] { result.emplace(work()); });
  return std::move(*result);
}

}  // namespace shell::qt
