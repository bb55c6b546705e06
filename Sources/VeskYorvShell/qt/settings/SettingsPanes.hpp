// The controls every settings pane is built from: a push button that runs a
// stored action, captions and notes, the column that hugs the top of a tab,
// and the frames of the Library and Semantic Search tabs.
#pragma once
#include "product/PaneText.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <initializer_list>

#include <functional>
#include <vector>

class QHBoxLayout;

namespace shell::qt {

class ClosureButton : public QPushButton {
  Q_OBJECT

 public:
  ClosureButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);
  explicit ClosureButton(QWidget* parent = nullptr) : ClosureButton(QString(), {}, parent) {}

 private:
  std::function<void()> action_;
};

// A plain-text label that wraps within `widest` points. A layout wider than
// that still asks for the height of the text at the width the label really
// gets, so no wrapped line is cut off.
class WrappingLabel : public QLabel {
  Q_OBJECT

 public:
  explicit WrappingLabel(const QString& text = QString(), int widest = 560, QWidget* parent = nullptr);
  int heightForWidth(int width) const override;
};

// A check box whose title wraps under itself when the pane is narrower than
// the title, beside the box at the top; the whole title toggles it, as an
// unwrapped one does.
class WrappingCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  // Where the title starts: past the box and the gap after it.
  int indent() const;
  QRect titleRect() const;
};

struct SettingsPanes {
  // A wrapping label, 11 points, secondary colour, 560 points wide at most.
  static QLabel* caption(const QString& text);
  // A wrapping 12-point label in a column of its own.
  static QWidget* note(const QString& text);
  // The views stacked from the top, 12 apart, inset 20 / 24 / 20 / 24.
  static QWidget* column(const std::vector<QWidget*>& views);
  // A section heading: semibold, 15 points.
  static QLabel* heading(const QString& text);
  // `openPage` shows the library's own page, where its backups are.
  static QWidget* library(QLabel* current, std::function<void()> choose, std::function<void()> openPage,
                          QWidget* topics);
  static QWidget* semantic(QWidget* key, QWidget* indexing);
  // Colours a label by its tone: the secondary or the label colour, the
  // system green, orange or red.
  static void paint(QLabel* label, PaneTone tone);
  // Widgets side by side, 8 points apart, pushed to the left.
  static QHBoxLayout* buttonRow(std::initializer_list<QWidget*> widgets);
};

}  // namespace shell::qt
