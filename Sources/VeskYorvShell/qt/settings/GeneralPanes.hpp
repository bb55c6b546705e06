// The widgets of the General and Updates tabs that are this shell's own:
// the Pages section, the pull-request switch and the Updates column. Each
// mirrors its Qt-free pane (settings/PagesPane, PRSyncToggle, UpdatesPane)
// and hands it the clicks; the Settings window places the views.
#pragma once
#include "settings/PRSyncToggle.hpp"
#include "settings/PagesPane.hpp"
#include "settings/UpdatesPane.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace shell {
class DialogsPort;
class WorkspacePort;
}

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace shell::qt {

// The General tab's "Data folder" rows: heading, caption, the app home's
// path (monospaced, truncated in the middle, selectable, the whole path as
// tool tip) and a row of "Show in File Manager" (the app home, shown by
// the desktop's file manager, and named in an alert on `dialogs` when
// nothing shows it) and "Open Logs", which runs `openLogs`: the window's
// Open logs, which says so when nothing opens the folder.
std::vector<QWidget*> dataFolderViews(const std::string& appHome, WorkspacePort& workspace, DialogsPort* dialogs,
                                      std::function<void()> openLogs);

class PagesPaneView {
 public:
  // `ports.draw` is the view's own.
  explicit PagesPaneView(PagesPane::Ports ports);
  // The object name of the Open in Browser switch.
  static constexpr const char* browserSwitchName = "openInBrowser";

  // The ten views, in display order, for the General tab's column.
  const std::vector<QWidget*>& views() const { return views_; }
  PagesPane& pane() { return *pane_; }

  QPointer<QCheckBox> everyPage, atlas, wiki, browser;
  QPointer<QLineEdit> port;
  QPointer<QPushButton> save;
  QPointer<QLabel> note;

 private:
  void draw(const PagesPane::Drawing& drawing);

  std::vector<QWidget*> views_;
  std::shared_ptr<PagesPane> pane_;
};

// The pull-request switch and its note, stacked 6 apart.
class PRSyncToggleView : public QWidget {
  Q_OBJECT

 public:
  PRSyncToggleView(PRSyncToggle::Send send, std::shared_ptr<Executor> background, QWidget* parent = nullptr);
  PRSyncToggle& toggle() { return *toggle_; }
  QCheckBox* box() const { return box_; }
  QLabel* note() const { return note_; }

 private:
  QCheckBox* box_ = nullptr;
  QLabel* note_ = nullptr;
  std::shared_ptr<PRSyncToggle> toggle_;
};

// The Updates tab's column: heading, check button, switch, note.
class UpdatesPaneView : public QWidget {
  Q_OBJECT

 public:
  UpdatesPaneView(std::function<UpdatesPaneState()> state, std::function<void()> check,
                  std::function<void()> toggleAutomatic, QWidget* parent = nullptr);
  UpdatesPane& pane() { return *pane_; }
  QPushButton* checkButton() const { return check_; }
  QCheckBox* toggle() const { return toggle_; }
  QLabel* note() const { return note_; }

 private:
  QPushButton* check_ = nullptr;
  QCheckBox* toggle_ = nullptr;
  QLabel* note_ = nullptr;
  std::unique_ptr<UpdatesPane> pane_;
};

}  // namespace shell::qt
