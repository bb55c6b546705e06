// The Sources tab of Settings without its widgets: the rows it draws for a
// report (one tick per session folder, one per shown project), and the
// controller that runs Look again and Save on the tab's own serial queue
// and hands the outcome to the view on the main queue. Unlike the first-run
// page it saves without starting the ingest: the change waits for the next
// full scan, which the tab says in a fixed line.
#pragma once
#include "sources/SourcesModel.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell {

class Executor;

struct SourcesTabRow {
  enum class Type {
    boundary,      // the sentence on what the system gates
    root,          // a session folder's tick
    rootDetail,    // its detail line (warning colour when `warn`)
    project,       // a project's tick
    more,          // the line about projects beyond the cap
    names,         // where the project names came from
  };
  Type type = Type::boundary;
  std::string text;  // a title, a sentence or a button label
  std::string key;   // the root's path, or the project's dir
  bool on = false;
  bool enabled = true;
  bool warn = false;
  bool operator==(const SourcesTabRow&) const = default;
};

// What the tab's widgets do for the controller; called on the main queue.
class SourcesTabView {
 public:
  virtual ~SourcesTabView() = default;
  virtual void draw(const std::vector<SourcesTabRow>& rows) = 0;
  virtual void setButtons(bool saveEnabled, bool reloadEnabled) = 0;
  // The busy word in the result line, in the secondary colour.
  virtual void showBusy(const std::string& word) = 0;
  // The result line (headline ". " detail) in the kind's colour, and the
  // state line below it.
  virtual void showResult(const ActionResult& result, const std::string& stateLine) = 0;
  // The folder ticks by path, and the projects whose tick is off.
  virtual std::map<std::string, bool> rootTicks() const = 0;
  virtual std::set<std::string> uncheckedProjects() const = 0;
};

class SourcesTab : public std::enable_shared_from_this<SourcesTab> {
 public:
  static constexpr const char* queueLabel = "net.ombrel.vesk.yorv.sources-settings";
  // The detail of a folder the approval names that is not here now, and
  // what follows the detail of one found that the approval leaves out.
  static constexpr const char* approvedAwayDetail =
      "Approved, but the folder is not on this computer now. The approval is kept, and the folder is read again "
      "when it is back.";
  static constexpr const char* notApprovedDetail = "Not approved, so nothing in it is read. Tick it to approve it.";
  // Where the names came from, as Settings has it: a change waits for Save
  // (the first run's page, which continues instead, says "continue").
  static constexpr const char* namesProvenance =
      "To show these names, the app read the first line of one session file in each folder. A change here is "
      "stored, and what it adds is indexed, only once you click Save.";

  // The rows for a report (only the boundary sentence without one). A
  // project's row follows its folder's: enabled only while that is ticked.
  static std::vector<SourcesTabRow> plan(const std::optional<yorv::YorvSourcesReport>& report);
  // "approval: ok · 2 readable of 5 roots · <path>", or "sources unknown".
  static std::string stateLine(const std::optional<yorv::YorvSourcesReport>& report);
  // A project's tick title: label, dir, provenance and count.
  static std::string projectTitle(const yorv::YorvSourceProject& project);

  // `work` runs every model call, `main` every view call. The view must
  // outlive the controller; queued work holds the controller weakly.
  static std::shared_ptr<SourcesTab> make(SourcesModel::Send send, Executor& work, Executor& main,
                                          SourcesTabView& view);

  // Look again: a discovery, then the redraw.
  void reload();
  // Save: the approval from the ticks, written without starting the ingest;
  // a conflict reads the list again and redraws what is stored.
  void saveTapped();

  // For the view's state and for tests; read on the main queue.
  const SourcesModel& model() const { return model_; }

 private:
  SourcesTab(SourcesModel::Send send, Executor& work, Executor& main, SourcesTabView& view);
  void setBusy(bool busy, const std::optional<std::string>& word);
  void show(const ActionResult& result);
  void redraw();

  SourcesModel model_;
  Executor& work_;
  Executor& main_;
  SourcesTabView& view_;
};

}  // namespace shell
