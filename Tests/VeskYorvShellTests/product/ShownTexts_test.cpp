// Every text the shell shows a person, walked as it is shown: the menu bar's
// titles and tool tips, the status menu's rows, the native pages, the
// first-run pages, the uninstall alerts and the sentences of the shared
// catalogue that reach a window. None names a place or a tool of another
// system; values put into them are left out of the walk. Nothing rewrites a
// text on its way to the screen, so the sentences the helper writes (which
// the shell shows as they come) are walked where they are written, with every
// program's log lines.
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
#include "UTF8Scalar.hpp"
#include "YorvBackgroundItem.hpp"
#include "YorvCopy.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvSources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // Hits are gathered rather than asserted one by one, so a failed comparison with the empty list
  // prints them with their places.
  std::vector<std::string> found;
  for (const auto& [where, text] : texts)
    for (const auto& word : yorvtest::foreignWordsIn(text)) found.push_back(where + ": \"" + word + "\" in " + text);
  return found;
}

// Walks depth first: a row's children are entries of the same type and go through here again, so
// submenus are covered at whatever depth. Optional parts are read only when set.
void stMenuRows(const std::vector<StatusMenuEntry>& entries, const std::string& where, std::vector<StShown>& out) {
  for (const auto& e : entries) {
    out.push_back({where, e.title});
    out.push_back({where, e.line});
    const auto& r = e.row;
    out.push_back({where, r.title});
    if (r.subtitle) out.push_back({where, *r.subtitle});
    if (r.badge) out.push_back({where, *r.badge});
    if (r.tooltip) out.push_back({where, *r.tooltip});
    stMenuRows(r.children, where, out);
  }
}

// A page's text before it is rendered; the words of the HTML around it are walked where
// RecoveryPage::html is called.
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
  // Built twice, with the reason a missing feed gives and with none, so that the menus are read in
  // both forms.
  for (const auto& unavailable : {noFeed.unavailableReason(), std::optional<std::string>()})
    for (const auto& menu : ShellMenu::build(app, unavailable)) {
      texts.push_back({"menu", menu.title});
      for (const auto& command : menu.commands) {
        texts.push_back({"menu " + menu.title, command.title});
        if (command.tooltip) texts.push_back({"menu " + menu.title, *command.tooltip});
      }
    }
  const auto& windowMenu = ShellMenu::build(app, std::nullopt);
  for (const auto& menu : windowMenu)
    for (const auto& command : menu.commands) {
      // Both are standard Window menu titles on macOS made of everyday words, so they are compared
      // as whole titles instead of being left to the word search.
      EXPECT_NE(command.title, "Zoom");
      EXPECT_NE(command.title, "Bring All to Front");
    }

  // Start and stop are offered at once, the lane has a detail and a step, and the health report
  // has a red check and a yellow one with a command. The mix need not occur in practice; it gives
  // optional rows some text to show.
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
  // Each combination is tried, likely or not: 7 phases, 2 library modes, 4 healths and 5
  // background item states make 280 pages. A new enum value has to be added to these lists by
  // hand, or its sentences go unread.
  for (auto phase : {YorvPhase::idle, YorvPhase::starting, YorvPhase::ready, YorvPhase::failed, YorvPhase::stopping,
                     YorvPhase::stopped, YorvPhase::heldForUpdate})
    for (auto mode : {YorvLibraryMode::managed, YorvLibraryMode::existing})
      for (auto health : {YorvHealth::unknown, YorvHealth::starting, YorvHealth::failed, YorvHealth::ready})
        for (auto item : {YorvBackgroundItem::on, YorvBackgroundItem::off, YorvBackgroundItem::needsApproval,
                          YorvBackgroundItem::missing, YorvBackgroundItem::unknown}) {
          // Both services get the same health, but only postgres carries a detail text, so
          // services with and without one pass through the page code.
          auto s = status(phase, mode, {service(YorvRole::postgres, health, "refused"), service(YorvRole::web, health)});
          const auto page = RecoveryPage::content(s, RecoveryPage::brokenService(s), RecoveryPage::itemStep(item),
                                                  RecoveryPage::itemDetail(item), 120);
          stPage(page, "status page", texts);
          if (auto disk = RecoveryPage::diskFull(
                  page, s, yorv::YorvDiskSpace::Reading{yorv::YorvDiskSpace::Measured{5, "/srv/library"}}))
            stPage(*disk, "disk page", texts);
        }
  auto failed = status(YorvPhase::failed, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::failed)});
  // The result of startFailure is dereferenced directly, so a cause added here must be one that
  // has a page for a managed library whose postgres failed.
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
    for (const auto& step : offer.steps) texts.push_back({"not responding", step});
    texts.push_back({"not responding", offer.note});
  }
  // The pages the shell renders itself, as documents.
  texts.push_back({"setup page", Onboarding::setupPage()});
  // These are whole documents, so the markup and styles they carry are searched with the
  // sentences. The word search therefore has to let a font name such as BlinkMacSystemFont
  // through, as the catalogue test checks.
  texts.push_back({"welcome page", Onboarding::page(true, true)});
  texts.push_back({"sources page", SourcesStep::page()});
  texts.push_back({"finish page", FinishSetup::page()});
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
    texts.push_back({"background label", yorv::YorvBackgroundItems::label(item)});
    if (auto r = yorv::YorvBackgroundItems::recovery(item)) texts.push_back({"background", *r});
    texts.push_back({"background", yorv::YorvBackgroundItems::recoveryWhenNothingAnswers(item, {})});
  }
  for (const char* text :
       {yorv::YorvSourcesCopy::refusedFolder, yorv::YorvCopy::Attach::allowFolder, yorv::YorvCopy::wikiMoveFirst,
        yorv::YorvCopy::wikiCommandIntro, yorv::YorvCopy::readerDiskFullStep})
    texts.push_back({"catalogue", text});
  texts.push_back({"catalogue", yorv::YorvSourcesCopy::systemBoundary});
  texts.push_back({"catalogue", yorv::YorvCopy::wikiSyncCaveat("~/wiki")});
  // One root is read twice: first present but unreadable, then readable but partial. Both flags
  // change in between, so that each call describes one trouble alone.
  yorv::YorvDiscoveredRoot unreadable;
  unreadable.exists = true;
  unreadable.readable = false;
  texts.push_back({"sources detail", unreadable.detail()});
  unreadable.partial = true;
  unreadable.readable = true;
  texts.push_back({"sources detail", unreadable.detail()});

  const UninstallOutcome::Backups kept{"/media/backups", {"20261217T010000Z", "20261218T010000Z"}};
  // The alerts are built with and without kept backups, and once with an extra note, so that
  // sentences added for these are read too.
  for (const auto& alert : {UninstallOutcome::removed("/srv/library"), UninstallOutcome::removedIncomplete("/srv/library"),
                            UninstallOutcome::removed("/srv/library", {}, kept),
                            UninstallOutcome::removedIncomplete("/srv/library", {"a note"}, kept),
                            UninstallOutcome::stoppedPartWay("/srv/logs"), UninstallOutcome::refused("/srv/logs")}) {
    texts.push_back({"uninstall alert", alert.messageText});
    texts.push_back({"uninstall alert", alert.informativeText});
    for (const auto& button : alert.buttons) texts.push_back({"uninstall alert", button});
  }
  texts.push_back({"uninstall sheet", UninstallOutcome::sheetText("/srv/library", 42'725'376, std::nullopt)});
  texts.push_back({"uninstall sheet", UninstallOutcome::sheetText("/srv/library", 42'725'376, std::nullopt, kept)});
  EXPECT_EQ(stForeign(texts), std::vector<std::string>());

  // The walk finds what it looks for.
  EXPECT_EQ(stForeign({{"t", "Open the Dock"}, {"t", "a Mac"}, {"t", "login keychain"}}).size(), 3u);
  EXPECT_EQ(stForeign({{"t", "needs macOS 13"}, {"t", "a launchd job"}, {"t", "unreachable over xpc"},
                       {"t", "Run it in Terminal."}, {"t", "Move it to /Applications."}, {"t", "Drag it into Applications"}})
                .size(),
            6u);
  EXPECT_EQ(stForeign({{"t", "(OSStatus -67050)"}, {"t", "SecItem write failed"}, {"t", "re-reading SMAppService.status"},
                       {"t", "the cdhash requirement"}, {"t", "/opt/homebrew/bin"},
                       {"t", "~/Library/Application Support"}})
                .size(),
            6u);
  // Near misses must give nothing: Mac and Dock inside longer words, terminal in small letters,
  // and Applications where it is a folder under a home or part of another name.
  EXPECT_EQ(stForeign({{"t", "BlinkMacSystemFont, Macintosh, Docked"}, {"t", "in a terminal, (Default Applications)"},
                       {"t", "/home/ann/Applications/lib"}}),
            std::vector<std::string>());
}

namespace {

struct StLiteral {
  std::string where;      // file:line
  std::string text;       // adjacent literals joined, escapes read
};

// The cast is needed because a byte above 127 may be negative as a char, which isalnum does not
// accept. Underscore counts, so an R that ends a longer name is not taken for a raw string prefix.
bool stIdentifier(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The string literals of one C++ file, outside comments and #include lines.
std::vector<StLiteral> stLiterals(const std::filesystem::path& file) {
  std::ifstream in(file);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<StLiteral> out;
  // True while nothing but blanks and comments has followed the last literal; the next one then
  // continues the same text, as the compiler would join them. "open " "file" gives one text, so a
  // phrase split over two lines is still found.
  bool joining = false;
  std::size_t i = 0;
  // Counts the newlines before the offset, so the first line is 1. A joined text keeps the place
  // of its first piece.
  auto lineAt = [&](std::size_t at) { return 1 + std::count(s.begin(), s.begin() + static_cast<long>(at), '\n'); };
  auto add = [&](std::size_t at, std::string text) {
    if (joining) {
      out.back().text += text;
    } else {
      out.push_back({file.filename().string() + ":" + std::to_string(lineAt(at)), std::move(text)});
    }
    joining = true;
  };
  // A string is taken whole, so a // inside it never reaches the comment check. A find that meets
  // nothing returns npos, which is larger than the file's size and so ends the loop.
  while (i < s.size()) {
    const char c = s[i];
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i);
      // Without this check npos + 2 would wrap round to 1 and the scan would start over near the
      // top of the file.
      if (i != std::string::npos) i += 2;
      continue;
    }
    // A # counts only when just blanks separate it from the line's start. Skipping the rest of the
    // line keeps quoted header names out of the texts.
    if (c == '#' && (i == 0 || s[s.find_last_not_of(" \t", i - 1)] == '\n')) {
      i = s.find('\n', i);
      joining = false;
      continue;
    }
    // After a digit the quote is a separator, as in 42'725'376, and not the start of a character.
    // Real character literals are skipped whole, or '"' would be taken for the opening of a
    // string.
    if (c == '\'' && (i == 0 || !std::isdigit(static_cast<unsigned char>(s[i - 1])))) {
      for (++i; i < s.size() && s[i] != '\''; ++i)
        if (s[i] == '\\') ++i;
      ++i;
      joining = false;
      continue;
    }
    // Must come before the plain string case, which would read backslashes in a raw string as
    // escapes and stop at its first inner quote.
    if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !stIdentifier(s[i - 1]))) {
      const auto open = s.find('(', i);
      // The text ends at its own delimiter, not at the first quote: for R"x(ab)x" the end is )x",
      // the text is ab, and i moves on by 9 to just past the closing quote.
      const std::string end = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const auto close = s.find(end, open);
      add(i, s.substr(open + 1, close - open - 1));
      i = close + end.size();
      continue;
    }
    if (c == '"') {
      std::string text;
      const std::size_t start = i;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\') {
          text += s[i];
          continue;
        }
        const char e = s[++i];
        if (e == 'n') text += '\n';
        else if (e == 't') text += '\t';
        else if (e == 'u' || e == 'U') {
          const int digits = e == 'u' ? 4 : 8;
          text += yorvtest::utf8(static_cast<char32_t>(std::stoul(s.substr(i + 1, digits), nullptr, 16)));
          i += digits;
        } else text += e;
      }
      ++i;
      add(start, std::move(text));
      continue;
    }
    // Blanks keep two literals joined; other code, such as the comma in "a", "b", makes them
    // separate texts.
    if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
    ++i;
  }
  return out;
}

}  // namespace

TEST(ShownTextsTest, TheSentencesAndLogLinesOfEveryProgramSpeakOfThisSystem) {
  // Every literal of the programs and the libraries under them, log lines
  // included: the logs are read by a person too. What no person reads keeps
  // the words it is read by elsewhere: stored files, wire values, the forms of
  // the requirement texts, and paths, which are values.
  const std::pair<const char*, const char*> notShown[] = {
      {"UpdateEngine.cpp", "Info.plist"},                       // the bundle's own file is named so here too
      {"Bundle.cpp", "/Contents/Info.plist"},                   // the same file, found
      {"YorvRemoval.cpp", "/Applications"},                     // a folder uninstall never removes
      {"YorvEmbedPolicy.cpp", "xpc"},                           // matches an older helper's sentence
      {"YorvProviderStatus.hpp", "keychainService"},            // a wire key
      {"MCPStatusRecord.cpp", "keychain_unreadable"},           // a wire value
      {"MaintenanceLog.cpp", "xpc"},                            // a field of a stored record
      {"PgConf.cpp", "# Computed for this Mac"},                // a stored file's comment
      {"FileSecretStore.cpp", ".keychain"},                     // the name of the stored items' folder
      {"YorvPeer.hpp", "cdhash"},                               // the kind of a pin, a wire value
      {"YorvPeer.cpp", "cdhash H\""},                          // a clause of a requirement text
      {"CodeSigning.cpp", "cdhash"},                            // the clause, read
  };
  std::vector<StShown> texts;
  // The sources are read from disk, so the tree must still be at YORV_SOURCE_DIR when the test
  // runs. A missing folder makes the iterator throw, which fails the test.
  const std::filesystem::path sources = std::filesystem::path(YORV_SOURCE_DIR) / "Sources";
  std::size_t walked = 0;
  std::vector<std::string> programs;
  for (const char* program : {"VeskYorvHelper", "SharedProtocol", "VeskYorvShell", "Platform", "Launcher"}) {
    std::size_t before = walked;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources / program)) {
      const auto extension = entry.path().extension();
      if (extension != ".cpp" && extension != ".hpp") continue;
      for (auto& literal : stLiterals(entry.path())) {
        // Counted before the exceptions are applied, so walked measures what the scanner found,
        // not what is checked.
        ++walked;
        const std::string name = entry.path().filename().string();
        bool kept = false;
        // An exception needs the exact file name and its words within the literal. It then drops
        // the whole literal, so its words should be narrow; the same words in another file still
        // count.
        for (const auto& [file, words] : notShown)
          kept = kept || (name == file && literal.text.find(words) != std::string::npos);
        if (!kept) texts.push_back({literal.where, literal.text});
      }
    }
    if (walked > before) programs.push_back(program);
  }
  // Guards against an empty walk: a scanner that lost its place early would find little, and the
  // search would pass for want of texts. A folder added to or removed from the list above changes
  // the 5 below.
  EXPECT_GT(walked, 5000u);
  EXPECT_EQ(programs.size(), 5u) << "every program's folder is walked";
  EXPECT_EQ(stForeign(texts), std::vector<std::string>());
}
