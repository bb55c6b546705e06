// The Diagnostics window: the short diagnosis in a read-only text view, the
// keyring round trip's label, the background-item switch and the buttons
// Re-check, Copy diagnostics and Open logs. 720 × 460, its place kept under
// "VeskYorvDiagnostics"; closing hides it. The decisions are
// DiagnosticsController's.
#pragma once
#include "diagnostics/Diagnostics.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace shell::qt {

class DiagnosticsWindow : public QWidget {
 public:
  static constexpr const char* geometryKey = "VeskYorvDiagnostics";

  struct Sources {
    std::function<std::string()> report;
    std::function<yorv::YorvBackgroundItem()> backgroundItem;
    std::function<std::string()> rawReport;
    std::function<void()> revealLogs;
    // Whether a user service manager answers; read when the window fills.
    std::function<bool()> managerRuns;
  };

  // `client`: a connection of the window's own; the keyring round trip runs
  // on a worker over it, so a keyring that asks for a password holds neither
  // this window nor anyone else's requests.
  DiagnosticsWindow(std::shared_ptr<HelperClient> client, Sources sources, QWidget* parent = nullptr);

  // Fills the text and the switch, then shows the window in front, over
  // `owner` when it is given.
  void present(QWidget* owner = nullptr);
  // Only while shown: the text and the switch again.
  void redraw(yorv::YorvBackgroundItem item);
  void refresh();

  QPlainTextEdit* text() const { return text_; }
  QLabel* keyringLabel() const { return keyring_; }
  QCheckBox* backgroundSwitch() const { return switch_; }
  QLabel* backgroundNote() const { return switchNote_; }
  QPushButton* roundTripButton() const { return roundTrip_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void reflect(yorv::YorvBackgroundItem item);
  void showSwitch(const DiagnosticsController::Switch& shownSwitch);
  void runRoundTrip();

  std::shared_ptr<HelperClient> client_;
  DiagnosticsController controller_;
  Sources sources_;
  QPlainTextEdit* text_;
  QLabel* keyring_;
  QCheckBox* switch_;
  QLabel* switchNote_;
  QPushButton* roundTrip_ = nullptr;
};

}  // namespace shell::qt
