/*
 * Lays out the session folders as rows and carries the user's clicks between the view and the
 * model. The model's requests run on the work executor, and their results are posted to the main
 * one, where the view is touched. The buttons are switched off before work is posted and on again
 * after it returns, which keeps the main side from reading the model while a request changes it.
 * plan and stateLine depend only on the report they are given.
 */
#include "sources/SourcesTab.hpp"

#include "queues/MainQueue.hpp"
#include "log/AppLog.hpp"

namespace shell {

using yorv::YorvDiscoveredRoot;

namespace {
constexpr const char* separator = "  \u00b7  ";
}

std::string SourcesTab::projectTitle(const yorv::YorvSourceProject& project) {
  std::string count;
  if (project.readable)
    count = std::to_string(project.sessions) + " session" + (project.sessions == 1 ? "" : "s");
  else
    count = project.error ? project.error->code : std::string("unreadable");
  // The count is the number of sessions, or for an unreadable project its error code, or
  // "unreadable" when no error came with it.
  return "    " + project.label() + separator + project.dir + separator + project.provenance() + separator + count;
}

std::vector<SourcesTabRow> SourcesTab::plan(const std::optional<yorv::YorvSourcesReport>& report) {
  using T = SourcesTabRow::Type;
  std::vector<SourcesTabRow> rows;
  rows.push_back({T::boundary, yorv::YorvSourcesCopy::systemBoundary});
  // Before a first successful refresh, and after a failed one, the boundary text is the only row.
  if (!report) return rows;
  const bool stored = report->recordsChoices();
  for (const auto& root : report->roots) {
    // Until choices have been recorded, the tick shows the default for the folder's kind;
    // afterwards it shows what was approved.
    const bool wanted = stored ? root.enabled : yorv::defaultEnabled(root.kind);
    // Each folder as the approval stores it: one approved whose folder has
    // gone stays ticked (its approval outlives the absence, and a save
    // keeps it), though there is nothing to tick or untick now.
    const bool approvedAway = stored && root.enabled && !root.exists;
    // A missing folder is ticked only if it was approved, so a default alone does not tick one
    // that is not there.
    const bool on = root.exists ? wanted : approvedAway;
    rows.push_back({T::root, std::string(yorv::title(root.kind)) + " \u2014 " + root.path, root.path, on,
                    root.exists});
    const bool unknown = root.state() == YorvDiscoveredRoot::State::unknown;
    // An unreadable folder is a matter of its file permissions here: the
    // detail says so, and no button leads to settings that could change it.
    std::string detail = root.detail();
    if (approvedAway) {
      detail = approvedAwayDetail;
    } else if (stored && root.exists && !root.enabled) {
      // Joins the two sentences with one full stop, whether or not the detail already ends in one.
      detail += (detail.ends_with(".") ? " " : ". ") + std::string(notApprovedDetail);
    }
    rows.push_back({T::rootDetail, detail, root.path, false, true, unknown});
    std::set<std::string> excluded(report->excludedProjects.begin(), report->excludedProjects.end());
    // A project is read only under an approved folder: its tick shows what
    // is stored for it, and can be changed once its folder is ticked.
    for (std::size_t i = 0; i < root.projects.size() && i < SourcesModel::projectCap; ++i) {
      const auto& project = root.projects[i];
      // The tick and whether it can be changed are independent: a project not excluded under an
      // unticked folder shows as ticked but locked.
      rows.push_back({T::project, projectTitle(project), project.dir, !excluded.contains(project.dir), on});
    }
    // With 620 projects, 500 get rows and this line says "and 120 more folders".
    if (root.projects.size() > SourcesModel::projectCap)
      rows.push_back({T::more,
                      "    and " + std::to_string(root.projects.size() - SourcesModel::projectCap) +
                          " more folders, kept as they are. The count above covers all of them.",
                      root.path});
  }
  rows.push_back({T::names, namesProvenance});
  return rows;
}

std::string SourcesTab::stateLine(const std::optional<yorv::YorvSourcesReport>& report) {
  if (!report) return "sources unknown";
  std::size_t ready = 0;
  for (const auto& root : report->roots)
    if (root.state() == YorvDiscoveredRoot::State::ready) ++ready;
  return "approval: " + report->approvalState + " \u00b7 " + std::to_string(ready) + " readable of " +
         std::to_string(report->roots.size()) + " roots \u00b7 " + report->approvalPath;
}

std::shared_ptr<SourcesTab> SourcesTab::make(SourcesModel::Send send, Executor& work, Executor& main,
                                             SourcesTabView& view) {
  // A shared_ptr must own the tab: without one, weak_from_this gives an empty pointer and the
  // posted work would return without doing anything.
  return std::shared_ptr<SourcesTab>(new SourcesTab(std::move(send), work, main, view));
}

SourcesTab::SourcesTab(SourcesModel::Send send, Executor& work, Executor& main, SourcesTabView& view)
    : model_(std::move(send)), work_(work), main_(main), view_(view) {}

void SourcesTab::setBusy(bool busy, const std::optional<std::string>& word) {
  // The first flag also needs a report, so after a failed refresh it stays off while the second
  // comes back on.
  view_.setButtons(!busy && model_.report().has_value(), !busy);
  if (word) view_.showBusy(*word);
}

void SourcesTab::redraw() { view_.draw(plan(model_.report())); }

void SourcesTab::show(const ActionResult& result) {
  view_.showResult(result, stateLine(model_.report()));
  AppLog::write("sources settings: " + ActionResult::rawValue(result.kind) + " \u2014 " + result.headline);
}

void SourcesTab::reload() {
  setBusy(true, "Looking\u2026");
  // The posted steps hold the tab weakly, so one closed in the meantime is not kept alive by
  // queued work. Once locked, self keeps it alive until the request has returned.
  std::weak_ptr<SourcesTab> weak = weak_from_this();
  work_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    ActionResult result = self->model_.refresh();
    self->main_.post([weak, result] {
      auto tab = weak.lock();
      if (!tab) return;
      tab->redraw();
      tab->setBusy(false, std::nullopt);
      tab->show(result);
    });
  });
}

void SourcesTab::saveTapped() {
  const auto& report = model_.report();
  if (!report) {
    show({ActionResult::Kind::failure, "Nothing to save yet", "The list of sources has not been read."});
    return;
  }
  // The ticks are read from the view here, before the switch to the work executor, and the
  // finished document is copied into the task.
  const auto document = SourcesModel::document(*report, view_.rootTicks(), view_.uncheckedProjects());
  setBusy(true, "Saving\u2026");
  std::weak_ptr<SourcesTab> weak = weak_from_this();
  work_.post([weak, document] {
    auto self = weak.lock();
    if (!self) return;
    ActionResult result = self->model_.save(document, false);
    // Only the report is wanted from this refresh; its own result is dropped so that the user
    // still sees the message about the conflict.
    const bool conflicted = self->model_.conflicted();
    if (conflicted) self->model_.refresh();
    self->main_.post([weak, result, conflicted] {
      auto tab = weak.lock();
      if (!tab) return;
      // After a conflict the rows are drawn again from the newly read approval, which replaces the
      // user's ticks. Otherwise the ticks stay as they were, so a refused save can be tried again.
      if (conflicted) tab->redraw();
      tab->setBusy(false, std::nullopt);
      tab->show(result);
    });
  });
}


}  // namespace shell
