// The Sources tab's window: the list of session folders and their projects
// with a tick each, Save and Look again, and the lines under them. The
// decisions are SourcesTab's; this window only draws its rows and hands it
// the ticks. The Settings window takes this window's content for its tab.
#pragma once
#include "queues/SerialQueue.hpp"
#include "sources/SourcesTab.hpp"

#include <QMainWindow>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace shell::qt {

class SourcesSettingsWindowController : public QMainWindow, private SourcesTabView {
  Q_OBJECT

 public:
  // `send` reaches the helper (120 seconds, version checked); `main` runs
  // the view's work on the event loop.
  SourcesSettingsWindowController(SourcesModel::Send send, Executor& main, QWidget* parent = nullptr);
  ~SourcesSettingsWindowController() override;

  // Hands the content to the Settings window, leaving an empty one here.
  QWidget* takeContent();
  SourcesTab& tab() { return *tab_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* reloadButton() const { return reload_; }
  QLabel* resultLabel() const { return result_; }
  QLabel* stateLabel() const { return state_; }
  const std::vector<std::pair<std::string, QCheckBox*>>& projectBoxes() const { return projectBoxes_; }
  const std::map<std::string, QCheckBox*>& rootBoxes() const { return rootBoxes_; }

 private:
  void draw(const std::vector<SourcesTabRow>& rows) override;
  void setButtons(bool saveEnabled, bool reloadEnabled) override;
  void showBusy(const std::string& word) override;
  void showResult(const ActionResult& result, const std::string& stateLine) override;
  std::map<std::string, bool> rootTicks() const override;
  std::set<std::string> uncheckedProjects() const override;

  SerialQueue work_;
  QVBoxLayout* stack_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* effect_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* reload_ = nullptr;
  std::map<std::string, QCheckBox*> rootBoxes_;
  std::vector<std::pair<std::string, QCheckBox*>> projectBoxes_;
  std::shared_ptr<SourcesTab> tab_;
};

}  // namespace shell::qt
