// The Topics section under "Choose Library…": the switch, the size note,
// the status line, Download Again and Delete Downloaded Model, and a note.
// It draws what its Qt-free TopicsPane answers and hands it the clicks.
#pragma once
#include "topics/TopicsPane.hpp"

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;

namespace shell::qt {

class TopicsView : public QWidget {
  Q_OBJECT

 public:
  // `queue` runs the requests one at a time (the pane's own serial queue).
  TopicsView(TopicsSettingsModel model, std::shared_ptr<Executor> queue, QWidget* parent = nullptr);

  TopicsPane& pane() { return *pane_; }
  QCheckBox* toggle() const { return toggle_; }
  QLabel* line() const { return line_; }
  QLabel* note() const { return note_; }
  QPushButton* retry() const { return retry_; }
  QPushButton* remove() const { return delete_; }

 private:
  QCheckBox* toggle_ = nullptr;
  QLabel* line_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* delete_ = nullptr;
  std::shared_ptr<TopicsPane> pane_;
};

}  // namespace shell::qt
