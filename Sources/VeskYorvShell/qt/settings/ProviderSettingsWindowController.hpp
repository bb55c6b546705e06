// The OpenAI key section's window: the masked key field, Save key, Test,
// Remove and Refresh, the region menu and the two lines under them. Every
// action asks the helper (20 s at most) through the model on the section's
// own queue, never on the main thread, and its controls wait meanwhile; the
// typed key is sent once and never put back into a control or a log.
// The Settings window takes this window's content for its Semantic tab.
#pragma once
#include "provider/ProviderSettingsModel.hpp"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace shell {
class SerialQueue;
}

namespace shell::qt {

class ProviderSettingsWindowController : public QMainWindow {
  Q_OBJECT

 public:
  // `send`: the helper client's transport (20 s) then the version check.
  explicit ProviderSettingsWindowController(ProviderSettingsModel::Send send, QWidget* parent = nullptr);

  // Hands the content to the Settings window, leaving an empty one here.
  QWidget* takeContent();

  void save();
  void test();
  void remove();
  void refresh();
  void chooseRegion(int index);
  // Draws a result and the current status (a window already has show()).
  void showResult(const ActionResult& result);
  // Whether a request is on its way (the controls wait for it).
  bool asking() const { return asking_; }
  // Called on the main queue once Save key or Remove has answered, so that
  // what depends on the key can ask again.
  std::function<void()> onKeyChanged;

  ProviderSettingsModel& model() { return *model_; }
  QLineEdit* field() const { return field_; }
  QLabel* stateLabel() const { return state_; }
  QLabel* resultLabel() const { return result_; }
  QComboBox* regionPopup() const { return region_; }

 private:
  void ask(std::function<ActionResult(ProviderSettingsModel&)> request, bool changesKey = false);

  std::shared_ptr<ProviderSettingsModel> model_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<QWidget*> controls_;
  bool asking_ = false;
  QLineEdit* field_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* result_ = nullptr;
  QComboBox* region_ = nullptr;
};

}  // namespace shell::qt
