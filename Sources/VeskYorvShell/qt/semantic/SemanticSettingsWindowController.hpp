// The semantic indexing section's window: the explanation, the estimate's
// cost lines and the monthly limit, the nine buttons, the status and
// progress lines, the last result and the refresh note, drawn from the
// pane's view state. It refreshes itself every five seconds while its tab is
// shown. The Settings window takes this window's content for its tab.
#pragma once
#include "semantic/SemanticSettingsPane.hpp"

#include <QMainWindow>

#include <array>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace shell::qt {

class ProviderSettingsWindowController;

class SemanticSettingsWindowController : public QMainWindow {
  Q_OBJECT

 public:
  // `runner` drives the model; `openLogs` opens the app home's logs folder.
  SemanticSettingsWindowController(std::unique_ptr<SemanticActionRunner> runner, std::function<void()> openLogs,
                                   QWidget* parent = nullptr);
  // The live model through the helper: 30 s for status, 960 s to estimate, 90 s otherwise.
  static std::unique_ptr<SemanticActionRunner> liveRunner(SemanticSettingsModel::Send send);

  QWidget* takeContent();
  // Reads the state again whenever the OpenAI key section stores or removes
  // a key.
  void follow(ProviderSettingsWindowController& keys);
  // The host: the tab is shown (then it refreshes at once and every 5 s) or hidden.
  void paneDidShow();
  void paneDidHide();

  SemanticSettingsPane& pane() { return *pane_; }
  QPushButton* button(SemanticPaneView::Button which) const { return buttons_[which]; }
  QLineEdit* capField() const { return capField_; }
  QLabel* headlineLabel() const { return headline_; }
  QLabel* termsLabel() const { return terms_; }
  QLabel* stateLabel() const { return state_; }
  QLabel* resultLabel() const { return result_; }
  QLabel* refreshLabel() const { return refresh_; }
  QLabel* progressLabel() const { return progress_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void draw(const SemanticPaneView& view);

  QLabel *headline_ = nullptr, *ready_ = nullptr, *terms_ = nullptr, *state_ = nullptr, *refresh_ = nullptr,
         *result_ = nullptr, *progress_ = nullptr;
  QLineEdit* capField_ = nullptr;
  std::array<QPushButton*, SemanticPaneView::buttonCount> buttons_{};
  std::shared_ptr<SemanticSettingsPane> pane_;
};

}  // namespace shell::qt
