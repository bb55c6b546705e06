/*
 * Carries out the shell's commands that live outside the web page: the settings and diagnostics
 * windows, folders, the diagnostics archive, the library's export and the uninstall. Settings tabs
 * are described by pairs of closures, one that builds a tab and one that refreshes it when shown,
 * and both work on members of QtShellCommands by reference. Long work runs on a thread of its own
 * behind a modal progress dialog, while the calling function waits for the result. showUninstall
 * leads to exportLibrary or to runUninstall, and a run that removed the app ends in quitting.
 */
#include "qt/app/QtShellCommands.hpp"

#include "qt/app/CommandAlerts.hpp"

#include "desktop/FolderHandoff.hpp"
#include "diagnostics/DiagnosticsBundle.hpp"
#include "queues/GlobalQueue.hpp"
#include "queues/MainQueue.hpp"
#include "queues/SerialQueue.hpp"
#include "helperclient/HelperClient.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "qt/diagnostics/DiagnosticsWindow.hpp"
#include "qt/integrations/MCPSettingsWindowController.hpp"
#include "qt/semantic/SemanticSettingsWindowController.hpp"
#include "qt/settings/ProviderSettingsWindowController.hpp"
#include "qt/settings/GeneralPanes.hpp"
#include "qt/settings/SettingsPanes.hpp"
#include "qt/settings/SettingsWindowController.hpp"
#include "qt/settings/TopicsView.hpp"
#include "qt/sources/SourcesSettingsWindowController.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "qt/window/ApplicationQuit.hpp"
#include "qt/window/MainWindow.hpp"
#include "qt/window/QtDialogs.hpp"
#include "registration/RegistrationOwnership.hpp"
#include "settings/SettingsWindow.hpp"
#include "status/StatusItemPresentation.hpp"
#include "uninstall/UninstallOutcome.hpp"
#include "desktop/workspace/DesktopHandoffs.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <exception>
#include <thread>

namespace shell::qt {

namespace {

std::string product() { return ProductName::visible(); }

// No status yet is told apart from a known mode. With a status, anything but `existing` counts as
// managed.
shell::SettingsPanes::Mode paneMode(const std::optional<yorv::YorvStatus>& status) {
  if (!status) return shell::SettingsPanes::Mode::unknown;
  return status->libraryMode == yorv::YorvLibraryMode::existing ? shell::SettingsPanes::Mode::existing
                                                                : shell::SettingsPanes::Mode::managed;
}

// A request to the helper on a connection of its own, waiting at most
// `timeout` seconds.
auto sendAlone(const std::shared_ptr<HelperClient>& client, double timeout) {
  // The client is captured as a shared pointer by value, so the returned function keeps it alive
  // for as long as a pane or its background work holds the function. `timeout` is handed to
  // waitFor with the request, so the final wait is settled for each request.
  return [client, timeout](const yorv::YorvRequest& request) {
    return HelperClient::checkVersion(client->transportAlone(request, HelperClient::waitFor(request, timeout)));
  };
}

// General: the data folder, Diagnostics, the GitHub switch, the version and
// the pages.
SettingsPane generalPane(QtShellCommands& commands, StatusWindowController& controller,
                         const std::weak_ptr<StatusWindowController>& weak,
                         const std::shared_ptr<HelperClient>& client, QPointer<PRSyncToggleView>& prSync,
                         std::unique_ptr<PagesPaneView>& pages) {
  SettingsPane pane;
  // The captured references name members of QtShellCommands, or objects its window owns, and not
  // locals of this function. They stay good after it returns, but the panes must not outlive the
  // commands object. The pane functions below rely on the same rule.
  pane.make = [&commands, &controller, weak, &client, &prSync, &pages] {
    // The helper's own account of the data folder comes first. The path the shell works out for
    // itself is used when there is no status yet or its folder is empty.
    const std::string folder =
        controller.lastStatus && !controller.lastStatus->appHome.empty() ? controller.lastStatus->appHome
                                                                          : AppHomePath::root();
    std::vector<QWidget*> views = dataFolderViews(folder, *controller.ports().workspace, controller.ports().dialogs,
                                                 [&commands] { commands.openLogs(); });
    views.push_back(SettingsPanes::heading(QStringLiteral("Diagnostics")));
    views.push_back(
        SettingsPanes::caption(QStringLiteral("Service status and a report you can copy when something goes wrong.")));
    views.push_back(new ClosureButton(QStringLiteral("Diagnostics\u2026"), [&commands] { commands.showDiagnostics(); }));
    views.push_back(SettingsPanes::heading(QStringLiteral("GitHub")));
    // `prSync` is a QPointer, which turns null when Qt deletes the view along with its parent. A
    // view still alive is used again; otherwise a new one is made.
    if (!prSync) prSync = new PRSyncToggleView(sendAlone(client, PRSyncToggle::timeout), GlobalQueue::userInitiated());
    views.push_back(prSync);
    views.push_back(SettingsPanes::caption(
        QString::fromStdString("Version " + ShellBuild::shortVersion() + " (" + ShellBuild::number() + ")")));
    PagesPane::Ports ports;
    ports.appHome = AppHomePath::root();
    // A controller that is gone and one without a status both give nullopt, so the pane sees "not
    // known" rather than a default mode.
    ports.mode = [weak]() -> std::optional<yorv::YorvLibraryMode> {
      auto self = weak.lock();
      if (!self || !self->lastStatus) return std::nullopt;
      return self->lastStatus->libraryMode;
    };
    ports.browserTaken = [weak]() -> std::optional<std::string> {
      auto self = weak.lock();
      if (!self || !self->lastStatus) return std::nullopt;
      return PagesPane::browserTaken(*self->lastStatus);
    };
    ports.pagesChanged = [weak](std::optional<yorv::YorvFeature> turnedOff) {
      if (auto self = weak.lock()) self->pagesChanged(turnedOff);
    };
    ports.background = GlobalQueue::userInitiated();
    // Replaced each time the tab is built, unlike `prSync`. The object stays with QtShellCommands,
    // so that the show hook can refresh it, while its views go into the column.
    pages = std::make_unique<PagesPaneView>(std::move(ports));
    views.insert(views.end(), pages->views().begin(), pages->views().end());
    return SettingsPanes::column(views);
  };
  pane.didShow = [&prSync, &pages] {
    if (pages) pages->pane().refresh();
    // Asked at each showing, so the switch follows the helper's present state and not the one it
    // had when the tab was built.
    if (prSync) prSync->toggle().ask(yorv::YorvRequest(yorv::YorvOp::prSyncStatus));
  };
  return pane;
}

// Sources: the sources window's content.
SettingsPane sourcesPane(const std::shared_ptr<HelperClient>& client,
                         std::unique_ptr<SourcesSettingsWindowController>& sources) {
  SettingsPane pane;
  pane.make = [&client, &sources]() -> QWidget* {
    // The controller is made on the first build and kept for later ones; takeContent then hands
    // over its widget for the tab.
    if (!sources)
      sources = std::make_unique<SourcesSettingsWindowController>(sendAlone(client, 120), *MainQueue::executor());
    return sources->takeContent();
  };
  return pane;
}

// Library: the library in use, the button that chooses another, and Topics.
SettingsPane libraryPane(QtShellCommands& commands, const std::weak_ptr<StatusWindowController>& weak,
                         const std::shared_ptr<HelperClient>& client, std::shared_ptr<SerialQueue>& topicsQueue,
                         QPointer<TopicsView>& topics) {
  // A small shared cell, because building and refreshing are two separate closures: the first
  // writes the label's address into it and the second reads it. It holds null until the tab has
  // been built.
  auto current = std::make_shared<QLabel*>(nullptr);
  auto libraryLine = [weak] {
    auto self = weak.lock();
    // The status is copied, so both values passed on come from the same one. With no controller or
    // no status, the line is made for the unknown mode without a path.
    const auto status = self ? self->lastStatus : std::nullopt;
    return QString::fromStdString(shell::SettingsPanes::libraryLine(
        paneMode(status), status ? std::optional<std::string>(status->libraryRoot) : std::nullopt));
  };
  SettingsPane pane;
  pane.make = [&commands, &client, &topicsQueue, &topics, current, libraryLine] {
    // The library in use is a caption under the section's sentence.
    *current = SettingsPanes::caption(libraryLine());
    TopicsSettingsModel model{[client](const yorv::YorvRequest& request, double timeout) {
      return HelperClient::checkVersion(client->transportAlone(request, timeout));
    }};
    // One queue serves all topic views made over the life of the commands object, so their
    // requests share a single order.
    if (!topicsQueue) topicsQueue = std::make_shared<SerialQueue>(TopicsSettingsModel::queueLabel);
    // The layout's parent will own the view; `topics` only watches it and turns null when it is
    // deleted.
    topics = new TopicsView(std::move(model), topicsQueue);
    return SettingsPanes::library(
        *current,
        [&commands] {
          // The hook is set from outside after construction. It is tested at the click, because
          // calling an empty std::function throws.
          if (commands.chooseLibrary) commands.chooseLibrary();
        },
        [&commands] { commands.openLibraryPage(); }, topics);
  };
  pane.didShow = [&topics, current, libraryLine] {
    // The library may have changed since the tab was built, so its line is worked out again at
    // each showing.
    if (*current) (*current)->setText(libraryLine());
    if (topics) topics->pane().refresh();
  };
  return pane;
}

// Integrations: the agent clients' connections. The pane and the tab both
// ask the window's connection scans: the ones every ready status arms.
SettingsPane integrationsPane(const std::shared_ptr<MCPConnectionScanScheduler>& scans,
                              const std::shared_ptr<HelperClient>& client,
                              std::unique_ptr<MCPSettingsWindowController>& integrations) {
  SettingsPane pane;
  pane.make = [scans, &client, &integrations]() -> QWidget* {
    if (!integrations) {
      MCPSettingsPresenter::Ports ports;
      // The port stays empty when the window has no scan scheduler. Here the presenter says
      // whether a scan was asked for by hand; the show hook below always passes false.
      if (scans) ports.requestScan = [scans](bool manual) { scans->request(manual); };
      integrations = std::make_unique<MCPSettingsWindowController>(std::move(ports), sendAlone(client, 20),
                                                                   std::make_shared<DesktopWorkspace>());
    }
    return integrations->takeContent();
  };
  // Shown, the tab asks for a background scan and draws what is known now;
  // the scan's result redraws it again when published.
  pane.didShow = [scans, &integrations] {
    if (scans) scans->request(false);
    if (integrations) integrations->presenter().redrawConnections();
  };
  return pane;
}

// Semantic indexing: the OpenAI key section above the indexing section.
SettingsPane semanticPane(QtShellCommands& commands, const std::shared_ptr<HelperClient>& client,
                          std::unique_ptr<ProviderSettingsWindowController>& provider,
                          std::unique_ptr<SemanticSettingsWindowController>& semantic) {
  SettingsPane pane;
  pane.make = [&commands, &client, &provider, &semantic]() -> QWidget* {
    if (!provider) provider = std::make_unique<ProviderSettingsWindowController>(sendAlone(client, 20));
    if (!semantic) {
      // One connection for the section's whole life: the helper binds an
      // estimate's token to the connection that asked for it.
      auto send = [sibling = client->sibling()](const yorv::YorvRequest& request, double seconds) {
        // This uses `transport` on one kept sibling, where the other panes go through sendAlone.
        // With a connection for each request, the token of an estimate would no longer match the
        // connection that later presents it.
        return HelperClient::checkVersion(sibling->transport(request, seconds));
      };
      semantic = std::make_unique<SemanticSettingsWindowController>(SemanticSettingsWindowController::liveRunner(send),
                                                                    [&commands] { commands.openLogs(); });
    }
    // Done at each build and not just the first. It needs both controllers, which is why the
    // provider's is made above even if the indexing section already exists.
    semantic->follow(*provider);
    return SettingsPanes::semantic(provider->takeContent(), semantic->takeContent());
  };
  pane.didShow = [&semantic] {
    if (semantic) semantic->paneDidShow();
  };
  // The one pane here with a hide hook: its section is told when it goes out of sight as well as
  // when it comes back.
  pane.didHide = [&semantic] {
    if (semantic) semantic->paneDidHide();
  };
  return pane;
}

// Updates: the update checks of the window's controller.
SettingsPane updatesPane(const std::weak_ptr<StatusWindowController>& weak, QPointer<UpdatesPaneView>& updates) {
  SettingsPane pane;
  pane.make = [weak, &updates] {
    // Qt owns the view once it is placed in the window; the QPointer lets the show hook notice
    // when it has been deleted. The three closures ask the controller at each use.
    updates = new UpdatesPaneView(
        [weak] {
          auto self = weak.lock();
          // With the controller gone the pane is drawn from an empty input, so the view always has
          // a state to show.
          return self ? self->updatesPaneState() : UpdatesPane::state({});
        },
        [weak] {
          if (auto self = weak.lock()) self->checkForUpdates();
        },
        [weak] {
          if (auto self = weak.lock()) self->toggleAutomaticUpdateChecks();
        });
    return updates.data();
  };
  pane.didShow = [&updates] {
    if (updates) updates->pane().refresh();
  };
  return pane;
}

}  // namespace

// Only stores what it is given. The settings and diagnostics windows are made when first asked
// for, so `window` must outlive this object.
QtShellCommands::QtShellCommands(QtStatusWindow& window, std::shared_ptr<HelperClient> client,
                                 std::shared_ptr<UpdateSeam> updateSeam, std::function<std::string()> libraryFolder)
    : window_(window),
      client_(std::move(client)),
      updateSeam_(std::move(updateSeam)),
      libraryFolder_(std::move(libraryFolder)) {}

QtShellCommands::~QtShellCommands() = default;

// Returns only when `work` has ended, so `work` may capture the caller's locals by reference. It
// runs off the main thread and must not touch widgets. An exception it throws is carried over and
// thrown again here, on the caller's thread. Events are still handled meanwhile, so other
// main-thread code can run before this returns.
void QtShellCommands::runWithProgress(QWidget* parent, const QString& label, std::function<void()> work) {
  // A range from 0 to 0 makes the bar show activity without a percentage, as the length of the
  // work is not known. With a minimum duration of 0 the dialog does not wait before appearing.
  QProgressDialog dialog(label, QString(), 0, 0, parent);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setCancelButton(nullptr);
  dialog.setMinimumDuration(0);
  // Closing it would not stop the work; it stays until the work is done.
  dialog.setWindowFlag(Qt::WindowCloseButtonHint, false);
  QEventLoop loop;
  std::atomic<bool> done = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      // An exception that left the thread's function would end the whole process, so it is kept
      // here for the caller.
      failure = std::current_exception();
    }
    // Set before the quit is posted, so whoever has seen the quit also finds `done` true. The quit
    // is queued to the loop's own thread and not called from this one.
    done = true;
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  dialog.show();
  // Work that has already ended skips the loop. If it ends between this test and exec, its quit is
  // still waiting in the event queue and stops the loop soon after it starts, so the wait cannot
  // hang.
  if (!done) loop.exec(QEventLoop::DialogExec);
  // The worker refers to the loop, the flag and `failure`, so it must be finished before they go
  // out of scope. The join also makes its write to `failure` visible to the next line.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- settings

void QtShellCommands::presentSettings(std::optional<SettingsTab> tab) {
  // Built once and used again, so later calls find the tabs and their controllers as they were
  // left.
  if (!settings_) {
    settings_ = std::make_unique<SettingsWindowController>(settingsPanes());
    settings_->setOwner(&window_.window());
  }
  settings_->present(tab);
  settings_->raise();
  settings_->activateWindow();
}

void QtShellCommands::presentBrowserSetting() {
  presentSettings(SettingsTab::general);
  // presentSettings comes first: it makes `settings_` if needed and brings up the General tab,
  // whose pages pane holds the switch to be revealed.
  settings_->reveal(QString::fromLatin1(PagesPaneView::browserSwitchName));
}

// The six tabs. A pane a show hook refreshes is kept beside the view it
// built; before the tab is made, the hook finds nothing and skips it.
std::map<SettingsTab, SettingsPane> QtShellCommands::settingsPanes() {
  // The panes hold the controller weakly and ask it at each use. General also takes a plain
  // reference, which it reads while its tab is being built.
  auto& controller = window_.controller();
  std::weak_ptr<StatusWindowController> weak =
      std::static_pointer_cast<StatusWindowController>(controller.shared_from_this());
  std::map<SettingsTab, SettingsPane> panes;
  panes[SettingsTab::general] = generalPane(*this, controller, weak, client_, prSync_, pages_);
  panes[SettingsTab::sources] = sourcesPane(client_, sources_);
  panes[SettingsTab::library] = libraryPane(*this, weak, client_, topicsQueue_, topics_);
  panes[SettingsTab::integrations] = integrationsPane(controller.ports().connectionScans, client_, integrations_);
  panes[SettingsTab::semantic] = semanticPane(*this, client_, provider_, semantic_);
  panes[SettingsTab::updates] = updatesPane(weak, updates_);
  return panes;
}

// ---------------------------------------------------------------- folders

void QtShellCommands::openFolder(const std::string& folder) {
  // Without a workspace there is nothing that could open a folder, and the call does nothing.
  auto& ports = window_.controller().ports();
  if (ports.workspace)
    FolderHandoff::show(*ports.workspace, ports.dialogs, folder, [](const std::string& line) { AppLog::write(line); });
}

void QtShellCommands::openLogs() { window_.controller().openLogs(); }

void QtShellCommands::openLibraryPage() { window_.controller().show("/library"); }

// ---------------------------------------------------------------- diagnostics

void QtShellCommands::showDiagnostics() {
  // The window is built once. The sources below are closures, so each fill or redraw reads the
  // controller's present state and not that of the first opening.
  if (!diagnostics_) {
    std::weak_ptr<StatusWindowController> weak =
        std::static_pointer_cast<StatusWindowController>(window_.controller().shared_from_this());
    DiagnosticsWindow::Sources sources;
    // Read when the window fills (opening it, Re-check), not at every redraw.
    auto managerRuns = std::make_shared<bool>(true);
    // The answer is also put in a flag shared with `report`, so a redraw uses the last answer
    // without asking the service manager again. Until the first asking the flag is true.
    sources.managerRuns = [client = client_, managerRuns] {
      *managerRuns = client->serviceManagerAnswers();
      return *managerRuns;
    };
    // The helper's path is copied when the window is built, while status and background item are
    // read at each call. If the controller is gone, a plain sentence takes the report's place.
    sources.report = [weak, managerRuns, helper = client_->target().helperExecutable] {
      auto self = weak.lock();
      if (!self) return std::string("No status to show.");
      return Diagnostics::presentation(StatusItemPresentation::model(self->presentationOutcome),
                                       self->lastBackgroundItem(), *managerRuns, helper);
    };
    sources.backgroundItem = [weak] {
      auto self = weak.lock();
      return self ? self->lastBackgroundItem() : yorv::YorvBackgroundItem::unknown;
    };
    sources.rawReport = [weak] {
      auto self = weak.lock();
      return self ? self->diagnosticsReport() : std::string("No status to show.");
    };
    sources.revealLogs = [this] { openLogs(); };
    diagnostics_ = std::make_unique<DiagnosticsWindow>(client_->sibling(), std::move(sources));
  }
  diagnostics_->present(&window_.window());
}

void QtShellCommands::diagnosticsRedraw(yorv::YorvBackgroundItem item) {
  // Before the window was first opened there is nothing to redraw, and the new reading is not kept
  // here.
  if (diagnostics_) diagnostics_->redraw(item);
}

// Asks for a destination, gathers what the shell knows, then builds the archive behind the
// progress dialog. Whichever way the save ends, one alert tells the person.
void QtShellCommands::saveDiagnostics() {
  const QString chosen = QFileDialog::getSaveFileName(&window_.window(), QStringLiteral("Save Diagnostics"),
                                                      QtDialogs::homeFolder() + QStringLiteral("/vesk-memory-diagnostics.zip"),
                                                      QStringLiteral("Zip archives (*.zip)"));
  // An empty name means the dialog was cancelled; nothing is written and no alert follows.
  if (chosen.isEmpty()) return;
  std::string destination = chosen.toStdString();
  // "report" becomes "report.zip", while "report.ZIP" is left as it is, since the ending is
  // compared without regard to case.
  if (!chosen.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive)) destination += ".zip";
  // Status and background item are read here on the main thread, before the worker starts. The
  // worker sees these copies and does not reach into the controller.
  const auto status = window_.controller().lastStatus;
  const auto background = client_->backgroundItem();
  const std::string appHome = status && !status->appHome.empty() ? status->appHome : AppHomePath::root();
  auto saved = withProgress(&window_.window(), QStringLiteral("Saving diagnostics\u2026"), [&] {
    std::optional<yorv::YorvSourcesReport> sources;
    HelperClient fresh;
    // The sources report is an extra. If the helper does not answer within twenty seconds or
    // refuses, `sources` stays empty and the archive is still saved, so a broken helper does not
    // prevent the report about it.
    if (auto reply = HelperClient::checkVersion(fresh.transport(yorv::YorvRequest(yorv::YorvOp::sourcesDiscover), 20));
        reply && reply->ok)
      sources = reply->sourcesReport;
    return DiagnosticsBundle::save(destination, appHome, status, ShellBuild::number(), background, sources);
  });
  const auto alert = saved ? CommandAlerts::diagnosticsSaved(saved->path, saved->manifest, &window_.window())
                           : CommandAlerts::diagnosticsNotSaved(saved.error().description, &window_.window());
  alert->exec();
}

// ---------------------------------------------------------------- uninstall

void QtShellCommands::showUninstall() {
  QWidget* parent = &window_.window();
  const auto library = Uninstall::library();
  // Measuring runs on the worker because it may take long for a large library. If it fails, the
  // size counts as 0 and the question is asked all the same.
  const std::int64_t bytes = withProgress(parent, QStringLiteral("Measuring your library\u2026"), [&] {
    auto measured = Uninstall::measureResult(library.root, Uninstall::ExportScope{});
    return measured ? measured->bytes : std::int64_t{0};
  });
  const auto wikiNote = Uninstall::wikiCopiesNote(platform::homeDirectory());

  QMessageBox box(QMessageBox::Warning, QString::fromStdString(product()),
                  QString::fromStdString("Remove " + product() + "?"));
  box.setWindowModality(Qt::ApplicationModal);
  // Filled with the library's path and size as they are.
  box.setInformativeText(
      QString::fromStdString(UninstallOutcome::sheetText(library.root, bytes, wikiNote, Uninstall::backupsKept())));
  auto* exportButton = box.addButton(QStringLiteral("Export Library\u2026"), QMessageBox::ActionRole);
  auto* removeButton = box.addButton(QStringLiteral("Remove App, Keep Library"), QMessageBox::DestructiveRole);
  // The safe choice is the default: Return keeps everything as it is.
  box.setDefaultButton(box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole));
  box.exec();
  // Cancel and closing the box both end in the last branch. An export does not go on to remove
  // anything: the person has to choose the command again for that.
  if (box.clickedButton() == exportButton) exportLibrary(library);
  else if (box.clickedButton() == removeButton) runUninstall(library);
  else AppLog::write("uninstall cancelled");
}

void QtShellCommands::exportLibrary(const Uninstall::Library& library) {
  QWidget* parent = &window_.window();
  // The dialog opens in the folder that holds the library: for a root of /home/me/Library that is
  // /home/me.
  QFileDialog panel(parent, QStringLiteral("Export Library"),
                    QFileInfo(QString::fromStdString(library.root)).absolutePath());
  panel.setFileMode(QFileDialog::Directory);
  panel.setOption(QFileDialog::ShowDirsOnly, true);
  panel.setLabelText(QFileDialog::Accept, QStringLiteral("Export Here"));
  // Leaving the dialog without a folder ends the export without an alert.
  if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return;
  const std::string destination = panel.selectedFiles().first().toStdString();
  auto exported = withProgress(parent, QStringLiteral("Exporting your library\u2026"), [&] {
    // The client and the Uninstall object belong to the worker and end with it, so `client_` is
    // not used from that thread. `fresh` is declared first and is therefore destroyed last.
    HelperClient fresh;
    Uninstall::Ports ports;
    ports.updateSeam = updateSeam_;
    Uninstall uninstall(fresh, std::move(ports));
    return uninstall.exportLibrary(library, destination, Uninstall::ExportScope{}, true);
  });
  if (!exported) {
    // The exact reason goes to the log; the alert gives general advice without it.
    AppLog::write("export did not run: " + exported.error());
    CommandAlerts::exportFailed(parent)->exec();
    return;
  }
  CommandAlerts::exported(*exported, parent)->exec();
}

// Removes the app and keeps the library. The controller is told before the run and again after it
// with the outcome. If the app was not removed, the shell carries on; if it was, both remaining
// paths lead to quitting.
void QtShellCommands::runUninstall(const Uninstall::Library& library) {
  QWidget* parent = &window_.window();
  auto& controller = window_.controller();
  controller.uninstallBegan();
  // What the run leaves outside the library, named in the alert after it.
  std::vector<std::string> left;
  // The backup folder stays; it is named as it was before the run.
  const auto backups = Uninstall::backupsKept();
  // The worker fills `left` through the leftBehind port. It is read only after withProgress has
  // returned, when the worker is finished, so it needs no lock.
  const int code = withProgress(parent, QString::fromStdString("Removing " + product() + "\u2026"), [this, &left] {
    HelperClient fresh;
    Uninstall::Ports ports;
    ports.updateSeam = updateSeam_;
    ports.leftBehind = [&left](const std::string& note) { left.push_back(note); };
    return Uninstall::runInApp({"--uninstall", "--skip-export"}, fresh, std::move(ports));
  });
  const auto outcome =
      UninstallOutcome::forExitCode(code, RegistrationOwnership::canonical(library.root), AppHomePath::root(), left,
                                    backups);
  // Told before the alert is shown, so the controller already knows the outcome while the person
  // is still reading it.
  controller.uninstallEnded(outcome.appRemoved);
  // The page engine writes its last files as the app ends: they go after it.
  if (outcome.appRemoved) Uninstall::sweepOwnFoldersAtExit();
  const auto box = CommandAlerts::uninstallOutcome(outcome, parent);
  box->exec();
  // True when the default button was clicked and the outcome names a folder. The first test
  // matters: with no button clicked and no default set, the comparison would match null with null
  // and count as a yes.
  const bool reveal = box->clickedButton() && box->clickedButton() == box->defaultButton() && outcome.reveal;
  // The app is still in place, so the folder is opened in the ordinary way and the shell goes on
  // running.
  if (!outcome.appRemoved) {
    if (reveal) openFolder(*outcome.reveal);
    return;
  }
  if (reveal) revealThenQuit(*outcome.reveal);
  else quitApplication();
}

// The app is gone and ends, but not before a failed hand-off was said: the
// folder's opener fails within moments when nothing opens folders, and its
// alert stays until the person answers it. An opener still running by then
// has shown the folder (a file manager it runs in the foreground).
void QtShellCommands::revealThenQuit(const std::string& folder) {
  auto& ports = window_.controller().ports();
  // With nothing to open the folder, there is no failure to wait for and the application quits at
  // once.
  if (!ports.workspace) return quitApplication();
  // Shared by the failure callback and the timer, both of which run after this function has
  // returned; a local flag would be gone by then.
  auto failing = std::make_shared<bool>(false);
  ports.workspace->openFolder(folder, [failing, folder, dialogs = ports.dialogs](const std::string& why) {
    *failing = true;
    AppLog::write("could not open " + platform::logValue(folder) + ": " + why);
    if (!dialogs) return quitApplication();
    const FolderHandoff::Words words;
    // The alert has one button, so the answer's number is ignored and any answer quits.
    dialogs->alert(words.message, FolderHandoff::informative(words, folder), {"OK"}, [](int) { quitApplication(); });
  });
  // The seconds are turned into milliseconds, so 1.5 would give 1500. If the opener has failed by
  // then, `failing` is true and the timer does nothing, leaving the quit to the alert's answer.
  // Otherwise the application ends here.
  QTimer::singleShot(static_cast<int>(revealSettleSeconds * 1000), qApp, [failing] {
    if (!*failing) quitApplication();
  });
}

}  // namespace shell::qt
