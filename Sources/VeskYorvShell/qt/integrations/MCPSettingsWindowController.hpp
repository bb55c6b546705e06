// The Integrations tab's window: the Claude Code and Codex rows, the wiki
// command row, the notify switch and the folder chooser, drawn from the
// presenter's view state. Every decision is the presenter's; buttons carry
// their client's tag and hand it back. The Settings window takes this
// window's content for its tab.
#pragma once
#include "queues/SerialQueue.hpp"
#include "integrations/pane/MCPSettingsPresenter.hpp"

#include <QFileDialog>
#include <QMainWindow>
#include <QPointer>

#include <map>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace shell {
class WorkspacePort;
}

namespace shell::qt {

class MCPSettingsWindowController : public QMainWindow {
  Q_OBJECT

 public:
  struct RowViews {
    QLabel *state = nullptr, *result = nullptr, *writeNote = nullptr, *skills = nullptr, *headline = nullptr,
           *times = nullptr, *profile = nullptr, *coverage = nullptr, *entries = nullptr;
    QCheckBox* write = nullptr;
    QPushButton* copy = nullptr;
    std::map<ConnectionRowPlan::Action, QPushButton*> actions;
    QPushButton* chooseFolders = nullptr;  // Claude Code only
  };
  struct WikiViews {
    QLabel *state = nullptr, *result = nullptr, *command = nullptr, *commandIntro = nullptr, *pushNote = nullptr;
    QPushButton *copyCommand = nullptr, *turnOn = nullptr, *turnOff = nullptr;
    QCheckBox* push = nullptr;
  };

  // `ports` as the presenter takes them; the model, the background queue,
  // the clipboard and the reveal are filled here when absent (the model then
  // reaches the helper through `send`). The first refresh runs at once.
  MCPSettingsWindowController(MCPSettingsPresenter::Ports ports, MCPRegistrationModel::Send send = {},
                              std::shared_ptr<WorkspacePort> workspace = nullptr, QWidget* parent = nullptr);
  ~MCPSettingsWindowController() override;

  // Hands the content to the Settings window, leaving an empty one here.
  QWidget* takeContent();
  MCPSettingsPresenter& presenter() { return *presenter_; }
  const RowViews& row(yorv::YorvMCPClient client) const { return rows_.at(client); }
  const WikiViews& wiki() const { return wiki_; }
  QLabel* pathLabel() const { return pathLabel_; }
  QCheckBox* notifyBox() const { return notify_; }
  QPushButton* allowNotificationsButton() const { return allowNotifications_; }
  // The open project-folder panel, while it is open.
  QFileDialog* folderPanel() const { return folderPanel_.data(); }

 private:
  QWidget* buildRow(yorv::YorvMCPClient client);
  QWidget* buildWiki();
  void draw(const MCPPaneView& view);
  void chooseFolders();
  // While the control the person used waits for its work (every row is
  // locked, and the keyboard focus leaves it for a row further down), the
  // pane stays where it was, with that control in view.
  void keepActedOnInView();

  std::shared_ptr<SerialQueue> background_;
  std::map<yorv::YorvMCPClient, RowViews> rows_;
  WikiViews wiki_;
  QLabel* pathLabel_ = nullptr;
  QLabel* wikiCaveat_ = nullptr;
  QCheckBox* notify_ = nullptr;
  QPushButton* allowNotifications_ = nullptr;
  QPointer<QFileDialog> folderPanel_;  // cleared when the panel goes
  QScrollArea* scroll_ = nullptr;
  QPointer<QWidget> actedOn_;
  int actedAt_ = 0;  // the scroll position when it was used
  std::shared_ptr<MCPSettingsPresenter> presenter_;
};

}  // namespace shell::qt
