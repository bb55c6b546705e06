// Every text the shell shows a person, walked as it is shown: the menu bar's
// titles and tool tips, the status menu's rows, the native pages, the
// first-run pages, the uninstall alerts and the sentences of the shared
// catalogue that reach a window. None names a place or a tool of another
// system; values put into them are left out of the walk.
#include "menu/ShellMenu.hpp"
#include "onboarding/FinishSetup.hpp"
#include "onboarding/Onboarding.hpp"
#include "onboarding/SourcesStep.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "recovery/RecoveryPage.hpp"
#include "recovery/RecoveryStatus.hpp"
#include "registration/RegistrationOwnership.hpp"
#include "state/ShellState.hpp"
#include "status/StatusMenuPlan.hpp"
#include "uninstall/UninstallOutcome.hpp"
#include "updates/UpdateFeed.hpp"

#include "ForeignWords.hpp"
#include "YorvBackgroundItem.hpp"
#include "YorvCopy.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvSources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shell;

namespace {

struct StShown {
  std::string where;
  std::string text;
};

// Each shown text that holds a word of another system, with the word.
std::vector<std::string> stForeign(const std::vector<StShown>& texts) {
  std::vector<std::string> found;
  for (const auto& [where, text] : texts)
    for (const auto& word : yorvtest::foreignWordsIn(text)) found.push_back(where + ": \"" + word + "\" in " + text);
  return found;
}

void stMenuRows(const std::vector<StatusMenuEntry>& entries, const std::string& where, std::vector<StShown>& out) {
  for (const auto& e : entries) {
    out.push_back({where, ShownWords::adapt(e.title)});
    out.push_back({where, ShownWords::adapt(e.line)});
    const auto& r = e.row;
    out.push_back({where, ShownWords::adapt(r.title)});
    if (r.subtitle) out.push_back({where, ShownWords::adapt(*r.subtitle)});
    if (r.badge) out.push_back({where, ShownWords::adapt(*r.badge)});
    if (r.tooltip) out.push_back({where, ShownWords::adapt(*r.tooltip)});
    stMenuRows(r.children, where, out);
  }
}

void stPage(const RecoveryPage::Content& c, const std::string& where, std::vector<StShown>& out) {
  out.push_back({where, c.headline});
  out.push_back({where, c.reason});
  for (const auto& step : c.steps) out.push_back({where, step});
  if (c.detail) out.push_back({where, *c.detail});
}

}  // namespace

TEST(ShownTextsTest, TheMenusAndTheStatusMenuSpeakOfThisSystem) {
  std::vector<StShown> texts;
  const std::string app = ProductName::visible();
  const UpdateFeed noFeed;  // a build without a feed: the menus say why
  for (const auto& unavailable : {noFeed.unavailableReason(), std::optional<std::string>()})
    for (const auto& menu : ShellMenu::build(app, unavailable)) {
      texts.push_back({"menu", ShownWords::adapt(menu.title)});
      for (const auto& command : menu.commands) {
        texts.push_back({"menu " + menu.title, ShownWords::adapt(command.title)});
        if (command.tooltip) texts.push_back({"menu " + menu.title, ShownWords::adapt(*command.tooltip)});
      }
    }
  const auto& windowMenu = ShellMenu::build(app, std::nullopt);
  for (const auto& menu : windowMenu)
    for (const auto& command : menu.commands) {
      EXPECT_NE(ShownWords::adapt(command.title), "Zoom");
      EXPECT_NE(ShownWords::adapt(command.title), "Bring All to Front");
    }

  StatusItemModel model;
  model.glyph = YorvGlyph::degraded;
  model.stateLine = "Needs attention";
  model.canStart = true;
  model.canStop = true;
  model.lanes.push_back({"your library", "stopped", std::string("detail"), RecoveryPage::quitAndReopenStep()});
  HealthLane disk;
  disk.key = "disk";
  disk.status = HealthStatus::red;
  disk.label = "Disk";
  disk.reason = "Low on space.";
  HealthLane client;
  client.key = "mcp";
  client.status = HealthStatus::yellow;
  client.label = "Claude Code";
  client.command = "claude mcp list";
  const auto health = HealthReading::report("Two checks need you", {disk, client});
  for (auto mode : {KeepAwakeMode::never, KeepAwakeMode::aboveFloor, KeepAwakeMode::normal}) {
    KeepAwakeSettings settings;
    settings.mode = mode;
    stMenuRows(StatusMenuPlan::entries(app, model, health, StatusMenuPlan::Sleep{settings, KeepAwakeState{}},
                                       noFeed.unavailableReason()),
               "status menu", texts);
  }
  EXPECT_EQ(stForeign(texts), std::vector<std::string>());
}

TEST(ShownTextsTest, TheNativePagesSpeakOfThisSystem) {
  using namespace recoverytest;
  using yorv::YorvBackgroundItem;
  using yorv::YorvHealth;
  using yorv::YorvLibraryMode;
  using yorv::YorvPhase;
  using yorv::YorvRole;
  std::vector<StShown> texts;
  const std::string app = ProductName::visible();
  for (auto phase : {YorvPhase::idle, YorvPhase::starting, YorvPhase::ready, YorvPhase::failed, YorvPhase::stopping,
                     YorvPhase::stopped, YorvPhase::heldForUpdate})
    for (auto mode : {YorvLibraryMode::managed, YorvLibraryMode::existing})
      for (auto health : {YorvHealth::unknown, YorvHealth::starting, YorvHealth::failed, YorvHealth::ready})
        for (auto item : {YorvBackgroundItem::on, YorvBackgroundItem::off, YorvBackgroundItem::needsApproval,
                          YorvBackgroundItem::missing, YorvBackgroundItem::unknown}) {
          auto s = status(phase, mode, {service(YorvRole::postgres, health, "refused"), service(YorvRole::web, health)});
          const auto page = RecoveryPage::content(s, RecoveryPage::brokenService(s), RecoveryPage::itemStep(item),
                                                  RecoveryPage::itemDetail(item), 120);
          stPage(page, "status page", texts);
          if (auto disk = RecoveryPage::diskFull(
                  page, s, yorv::YorvDiskSpace::Reading{yorv::YorvDiskSpace::Measured{5, "/srv/library"}}))
            stPage(*disk, "disk page", texts);
        }
  auto failed = status(YorvPhase::failed, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::failed)});
  for (auto cause : {yorv::YorvPGStartCause::diskFull, yorv::YorvPGStartCause::port, yorv::YorvPGStartCause::pidRefused,
                     yorv::YorvPGStartCause::permission, yorv::YorvPGStartCause::dataDirMissing,
                     yorv::YorvPGStartCause::dataDirDamaged})
    stPage(*RecoveryPage::startFailure(RecoveryPage::pageNotOpened("x"), failed,
                                       yorv::YorvPGStartFailure{cause, std::nullopt, "/srv/library/log"}),
           "start failure", texts);
  stPage(RecoveryPage::buildMismatch("1", "2", std::string("refused"), std::nullopt), "build mismatch", texts);
  stPage(RecoveryPage::buildMismatch("1", "2", std::nullopt, std::string("failed")), "build mismatch", texts);
  stPage(RecoveryPage::cannotReport(std::nullopt), "cannot report", texts);
  for (auto item : {YorvBackgroundItem::on, YorvBackgroundItem::off, YorvBackgroundItem::missing}) {
    const auto offer = RegistrationOwnership::offerWhenNothingAnswers(
        item, {RegistrationOwnership::BundleLocation::Kind::stable, ""}, std::nullopt, std::nullopt, std::nullopt);
    for (const auto& step : offer.steps) texts.push_back({"not responding", ShownWords::adaptKeeping(step, {app})});
    texts.push_back({"not responding", ShownWords::adaptKeeping(offer.note, {app})});
  }
  // The pages the shell renders itself, as documents.
  texts.push_back({"setup page", Onboarding::setupPage(ShellTheme::dark)});
  texts.push_back({"welcome page", Onboarding::page(ShellTheme::dark, true, true)});
  texts.push_back({"sources page", SourcesStep::page(ShellTheme::dark)});
  texts.push_back({"finish page", FinishSetup::page(ShellTheme::dark)});
  texts.push_back({"recovery page", RecoveryPage::html("H", "R", {}, RecoveryPage::Tone::stuck, "/srv/library",
                                                       std::nullopt, true, std::nullopt, true, app)});
  EXPECT_EQ(stForeign(texts), std::vector<std::string>());
}

TEST(ShownTextsTest, TheCatalogueSentencesAWindowShowsSpeakOfThisSystem) {
  using yorv::YorvBackgroundItem;
  std::vector<StShown> texts;
  const std::string app = ProductName::visible();
  for (auto item : {YorvBackgroundItem::on, YorvBackgroundItem::off, YorvBackgroundItem::needsApproval,
                    YorvBackgroundItem::missing, YorvBackgroundItem::unknown}) {
    texts.push_back({"background label", ShownWords::adapt(yorv::YorvBackgroundItems::label(item))});
    if (auto r = yorv::YorvBackgroundItems::recovery(item)) texts.push_back({"background", ShownWords::adapt(*r)});
    texts.push_back({"background", ShownWords::adapt(yorv::YorvBackgroundItems::recoveryWhenNothingAnswers(item, {}))});
  }
  for (const char* text :
       {yorv::YorvSourcesCopy::refusedFolder, yorv::YorvCopy::Attach::allowFolder, yorv::YorvCopy::wikiMoveFirst,
        yorv::YorvCopy::wikiCommandIntro, yorv::YorvCopy::readerDiskFullStep})
    texts.push_back({"catalogue", ShownWords::adapt(text)});
  texts.push_back({"catalogue", ShownWords::adapt(yorv::YorvSourcesCopy::systemBoundary)});
  texts.push_back({"catalogue", ShownWords::adaptKeeping(yorv::YorvCopy::wikiSyncCaveat("~/wiki"), {"~/wiki"})});
  yorv::YorvDiscoveredRoot unreadable;
  unreadable.exists = true;
  unreadable.readable = false;
  texts.push_back({"sources detail", ShownWords::adapt(unreadable.detail())});
  unreadable.partial = true;
  unreadable.readable = true;
  texts.push_back({"sources detail", ShownWords::adapt(unreadable.detail())});

  for (const auto& alert : {UninstallOutcome::removed("/srv/library"), UninstallOutcome::removedIncomplete("/srv/library"),
                            UninstallOutcome::stoppedPartWay("/srv/logs"), UninstallOutcome::refused("/srv/logs")}) {
    texts.push_back({"uninstall alert", alert.messageText});
    texts.push_back({"uninstall alert", alert.informativeText});
    for (const auto& button : alert.buttons) texts.push_back({"uninstall alert", button});
  }
  texts.push_back({"uninstall sheet", UninstallOutcome::sheetText("/srv/library", 42'725'376, std::nullopt)});
  EXPECT_EQ(stForeign(texts), std::vector<std::string>());

  // The walk finds what it looks for.
  EXPECT_EQ(stForeign({{"t", "Open the Dock"}, {"t", "a Mac"}, {"t", "login keychain"}}).size(), 3u);
  EXPECT_EQ(stForeign({{"t", "BlinkMacSystemFont, Macintosh, Docked"}}), std::vector<std::string>());
}
