// The main window's find-on-page strip: a search field, the outcome label
// and Previous, Next and Done. It does not search: its owner runs the web
// view's find with what `onSearch` receives and writes the outcome into
// `countLabel`.
#pragma once
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace shell::qt {

class FindBar : public QWidget {
 public:
  explicit FindBar(QWidget* parent = nullptr);

  // The text and the direction (true: forwards). Set by the owner.
  std::function<void(const std::string& text, bool forward)> onSearch;
  std::function<void()> onClose;

  // The search text; the owner reads it for Find Next and Find Previous.
  QLineEdit* field() const { return field_; }
  // The outcome ("found", "no match"), written by the owner.
  QLabel* countLabel() const { return countLabel_; }
  QPushButton* previousButton() const { return previous_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* doneButton() const { return done_; }

  // An empty field does nothing.
  void searchForward();
  void searchBackward();
  // Empties the label, then calls `onClose`.
  void done();

 protected:
  // Escape, from the bar or any of its controls, is Done.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void search(bool forward);

  QLineEdit* field_;
  QLabel* countLabel_;
  QPushButton* previous_;
  QPushButton* next_;
  QPushButton* done_;
};

}  // namespace shell::qt
