/*
 * Pins the wording shown to users and to connected clients, character by character. Fixed
 * sentences are compared through one table, and later tests cover sentences built from a role, a
 * name, a folder, a time or a failure reason. The last tests follow the choice of sentence: a
 * phase selects the launcher's answer, and role, health and library mode together select a lane's
 * recovery step. Expected texts are mostly written out here, so a change of wording has to be made
 * in both places.
 */
#include "YorvCopy.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <string_view>

using namespace yorv;

namespace {

// One row pairs a constant with its expected text; the name only labels a failure, since many rows
// share a sentence.
struct Sentence {
  const char* name;
  const char* actual;
  std::string_view expected;
};

}  // namespace

TEST(YorvCopy, EverySentenceIsExact) {
  // Several constants carry the same text, such as quitAndReopen, managedFailed and existingWeb.
  // Each has its own row, so giving one of them new wording fails only that row. Adjacent literals
  // are joined by the compiler, which means a break inside a sentence must keep the space on one
  // side of it.
  const Sentence sentences[] = {
      {"product", YorvCopy::product, "Ombrel Viraro"},
      {"quitAndReopen", YorvCopy::quitAndReopen, "Quit and reopen Ombrel Viraro."},
      {"managedFailed", YorvCopy::managedFailed, "Quit and reopen Ombrel Viraro."},
      {"existingWeb", YorvCopy::existingWeb, "Quit and reopen Ombrel Viraro."},
      {"opensByItself", YorvCopy::opensByItself, "Ombrel Viraro opens by itself when ready."},
      {"managedStarting", YorvCopy::managedStarting, "Ombrel Viraro opens by itself when ready."},
      {"nothingToDo", YorvCopy::nothingToDo, "Nothing to do. This window opens by itself."},
      {"restartingStep", YorvCopy::restartingStep, "Nothing to do. This window opens by itself."},
      {"existingNotRun", YorvCopy::existingNotRun, "Your existing library reads its own sessions."},
      {"existingDatabase", YorvCopy::existingDatabase, "Start the PostgreSQL that holds your library. Ombrel Viraro opens it by itself when it answers."},
      {"readerStoppedDiskFull", YorvCopy::readerStoppedDiskFull, "Reading sessions stopped: the disk is full"},
      {"readerDiskFullStep", YorvCopy::readerDiskFullStep, "Free some space on this computer. Reading starts again by "
                                                           "itself."},
      {"readerStoppedCrashing", YorvCopy::readerStoppedCrashing, "Reading sessions stopped: it kept crashing"},
      {"mcpNotReady", YorvCopy::mcpNotReady, "Ombrel Viraro is still opening. Try again in a minute."},
      {"mcpNotReadyLegacy", YorvCopy::mcpNotReadyLegacy, "web not ready"},
      {"mcpStopped", YorvCopy::mcpStopped, "Ombrel Viraro is not running. Open Ombrel Viraro, then try again."},
      {"mcpFailed", YorvCopy::mcpFailed, "Ombrel Viraro stopped working. Quit and reopen Ombrel Viraro, then try again."},
      {"mcpGrantExisting", YorvCopy::mcpGrantExisting, "This library is attached read-only, so agents can search it but not write to it. To let them write, switch to the app's own library in Settings > Library."},
      {"mcpGrantBeforeSwitch", YorvCopy::mcpGrantBeforeSwitch, "Connected before agents could write, so it may only read. Tick the box to let it write and spend on embeddings."},
      {"mcpGrantTitle", YorvCopy::mcpGrantTitle, "May write and spend on embeddings"},
      {"mcpGrantOnDetail", YorvCopy::mcpGrantOnDetail, "Agents can write checkpoints, bookmarks and board items, "
                                                       "assemble sessions, and search by meaning \u2014 a new query "
                                                       "costs one embedding call on your OpenAI key. This setting does "
                                                       "not stop another agent on this computer account from using "
                                                       "another client's connection."},
      {"mcpGrantOffDetail", YorvCopy::mcpGrantOffDetail, "Agents can only read. Their searches match words, not "
                                                         "meaning, unless the query was embedded before. This setting "
                                                         "does not stop another agent on this computer account from "
                                                         "using another client's connection."},
      {"wikiQuitAndReopen", YorvCopy::wikiQuitAndReopen, "This copy of Ombrel Viraro started before the wiki command was there. Quit and reopen Ombrel Viraro, then run the command again."},
      {"wikiMoved", YorvCopy::wikiMoved, "Ombrel Viraro moved while it was running. Quit and reopen Ombrel Viraro, then run the command again."},
      {"wikiNotOn", YorvCopy::wikiNotOn, "The wiki command is off. Open Ombrel Viraro, go to Settings › Integrations and press Turn on."},
      {"wikiWaiting", YorvCopy::wikiWaiting, "waiting for Ombrel Viraro to start"},
      {"wikiTurnOn", YorvCopy::wikiTurnOn, "Turn on"},
      {"wikiTurnOff", YorvCopy::wikiTurnOff, "Turn off"},
      {"wikiAllowPush", YorvCopy::wikiAllowPush, "Allow push"},
      {"wikiCopyCommand", YorvCopy::wikiCopyCommand, "Copy command"},
      {"wikiAbout", YorvCopy::wikiAbout, "Pull your wiki pages into a folder, edit them in any editor, and push your edits back. A page you push waits under Wiki › Pending review until you approve it here."},
      {"wikiCommandIntro", YorvCopy::wikiCommandIntro, "Run this in a terminal, followed by pull, status, diff or push:"},
      {"wikiMoveFirst", YorvCopy::wikiMoveFirst, "Move Ombrel Viraro to a folder of its own (for example ~/.local/lib) "
                                                 "and open it from there, then press Turn on. The command would stop "
                                                 "working when this copy goes away."},
      {"wikiLibraryBusy", YorvCopy::wikiLibraryBusy, "The library is busy — press Turn on again in a minute."},
      {"wikiOnManaged", YorvCopy::wikiOnManaged, "The command can pull pages and push your edits. Copy it below."},
      {"wikiOnAttached", YorvCopy::wikiOnAttached, "The command can pull and compare pages. This library is attached read-only, so it cannot push."},
      {"wikiOnPushOff", YorvCopy::wikiOnPushOff, "The command can pull and compare pages. Tick Allow push to let it push your edits."},
      {"wikiOff", YorvCopy::wikiOff, "The command no longer works. Your copy folder is kept, with any edits you have not pushed."},
      {"wikiPushOn", YorvCopy::wikiPushOn, "The command can push your edits. Each one waits for your review."},
      {"wikiPushOff", YorvCopy::wikiPushOff, "The command can pull and compare pages, but not push."},
      {"wikiPushAttached", YorvCopy::wikiPushAttached, "This library is attached read-only, so the command can pull pages but not push them."},
      {"wikiPushTurnOnFirst", YorvCopy::wikiPushTurnOnFirst, "Turn on the wiki command first."},
      {"setupStarting", YorvCopy::setupStarting, "Starting setup…"},
      {"setupReady", YorvCopy::setupReady, "Ready."},
      {"setupStopped", YorvCopy::setupStopped, "Setup stopped. Try again."},
      {"setupUnreadable", YorvCopy::setupUnreadable, "Could not check your library. Try again."},
      {"Attach::notAnswering", YorvCopy::Attach::notAnswering, "Your library is not answering"},
      {"Attach::badAddress", YorvCopy::Attach::badAddress, "The address for your library looks wrong"},
      {"Attach::checkAddress", YorvCopy::Attach::checkAddress, "Check it in Library…."},
      {"Attach::folderMissing", YorvCopy::Attach::folderMissing, "Can't find your library's folder"},
      {"Attach::chooseAgain", YorvCopy::Attach::chooseAgain, "Choose it again in Library…."},
      {"Attach::folderUnreadable", YorvCopy::Attach::folderUnreadable, "Can't read your library's folder"},
      {"Attach::allowFolder", YorvCopy::Attach::allowFolder, "Give your account read permission on it (for example "
                                                             "chmod -R u+rX in a terminal), then try again."},
      {"Attach::damaged", YorvCopy::Attach::damaged, "Ombrel Viraro is damaged"},
      {"Attach::reinstall", YorvCopy::Attach::reinstall, "Reinstall Ombrel Viraro."},
      {"Attach::signInRefused", YorvCopy::Attach::signInRefused, "Your library did not accept the sign-in"},
      {"Attach::checkPassword", YorvCopy::Attach::checkPassword, "Check the password in Library…."},
      {"Attach::didNotFinish", YorvCopy::Attach::didNotFinish, "Your library answered but did not finish"},
      {"Attach::seeDiagnostics", YorvCopy::Attach::seeDiagnostics, "Open Diagnostics to see why, then try again."},
      {"Attach::notALibrary", YorvCopy::Attach::notALibrary, "This is not an Ombrel Viraro library"},
      {"Attach::chooseAnother", YorvCopy::Attach::chooseAnother, "Choose another in Library…."},
      {"Attach::needsUpdate", YorvCopy::Attach::needsUpdate, "Your library needs updating"},
      {"Attach::updateIt", YorvCopy::Attach::updateIt, "Update it with its own tools, then try again."},
      {"mcpGrantSameAccount", YorvCopy::mcpGrantSameAccount,
       "This setting does not stop another agent on this computer account from using another client's connection."},
      {"existingDatabaseStep", YorvRecovery::existingDatabaseStep,
       "Start the PostgreSQL that holds your library. Ombrel Viraro opens it by itself when it answers."},
      {"dataBoundary", YorvProviderCopy::dataBoundary,
       "With a key stored, Ombrel Viraro sends text to OpenAI: the words of a search when semantic search needs "
       "them, and the text of a record you use Find similar on before it is indexed. If you turn on indexing in "
       "Semantic Search, it sends the text of each eligible record. Full-text search never leaves this computer. Test "
       "sends one short string."},
  };
  // Both sides are compared as string_view, so the characters are compared and not the addresses
  // of the literals.
  for (const auto& s : sentences) EXPECT_EQ(std::string_view(s.actual), s.expected) << s.name;
}

TEST(YorvCopy, SpecialCharactersAreTheSingleCodePoints) {
  // "…" U+2026, "—" U+2014, "›" U+203A, each as its UTF-8 bytes.
  EXPECT_EQ(std::string_view(YorvCopy::setupStarting), "Starting setup\xE2\x80\xA6");
  // The ellipsis belongs to the name of the menu item, so the sentence still needs its own full
  // stop after it.
  EXPECT_EQ(std::string_view(YorvCopy::Attach::checkAddress), "Check it in Library\xE2\x80\xA6.");
  // A hex escape takes in every hex digit that follows it. The space after \x94 ends it here; a
  // letter from a to f in that place would become part of the escape.
  EXPECT_NE(std::string_view(YorvCopy::wikiLibraryBusy).find(" \xE2\x80\x94 "), std::string_view::npos);
  EXPECT_NE(std::string_view(YorvCopy::wikiNotOn).find("Settings \xE2\x80\xBA Integrations"), std::string_view::npos);
  // The system settings path keeps the plain ">".
  EXPECT_NE(std::string_view(YorvCopy::mcpGrantExisting).find("Settings > Library."), std::string_view::npos);
  // Both details close with the same-account sentence.
  for (std::string_view detail : {YorvCopy::mcpGrantOnDetail, YorvCopy::mcpGrantOffDetail})
    EXPECT_TRUE(detail.ends_with(std::string(" ") + YorvCopy::mcpGrantSameAccount)) << detail;
}

TEST(YorvCopy, RoleSentences) {
  struct Row {
    YorvRole role;
    const char* name;
    const char* restarting;
    const char* didNotStart;
  };
  // The bare name is lower case because it is used inside a sentence, as in "Restarting search…".
  // Where the role opens the sentence its first letter is raised, so "your library" becomes "Your
  // library did not start".
  const Row rows[] = {
      {YorvRole::postgres, "your library", "Restarting your library…", "Your library did not start"},
      {YorvRole::ingest, "the session reader", "Restarting the session reader…", "The session reader did not start"},
      {YorvRole::web, "search", "Restarting search…", "Search did not start"},
      {YorvRole::derive, "session sorting", "Restarting session sorting…", "Session sorting did not start"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(YorvCopy::name(r.role), r.name);
    EXPECT_EQ(YorvCopy::restarting(r.role), r.restarting);
    EXPECT_EQ(YorvCopy::didNotStart(r.role), r.didNotStart);
  }
  // The count is printed as given, with no grouping of digits: 12345 does not become 12,345.
  EXPECT_EQ(YorvCopy::keptCrashing(YorvRole::ingest, 5), "The session reader stopped after 5 crashes in a row");
  EXPECT_EQ(YorvCopy::keptCrashing(YorvRole::web, 3), "Search stopped after 3 crashes in a row");
  EXPECT_EQ(YorvCopy::keptCrashing(YorvRole::postgres, 12345), "Your library stopped after 12345 crashes in a row");
}

TEST(YorvCopy, SentencesBuiltFromArguments) {
  // Client names go in unchanged.
  EXPECT_EQ(YorvCopy::mcpNotConnected("Claude Code"),
            "Claude Code is not connected. Open Ombrel Viraro and press Connect.");
  EXPECT_EQ(YorvCopy::mcpGrantUnregistered("Codex"),
            "Connect Codex first. The switch is saved with its credential, and a new connection may write until "
            "you turn it off.");
  // The folder is shown just as the caller wrote it: "~" is not expanded here, and the full home
  // path in the next check is not shortened to "~".
  EXPECT_EQ(YorvCopy::wikiSyncCaveat("~/Ombrel Wiki"),
            "Your copy goes in ~/Ombrel Wiki. The command marks it to be left out of indexing and backups, but it "
            "cannot see every sync tool: a Dropbox or Syncthing folder elsewhere in your home folder can still copy it "
            "if you put it there.");
  EXPECT_EQ(YorvCopy::wikiCopiesKept("/home/u/Ombrel Wiki"),
            "Your wiki copies in /home/u/Ombrel Wiki are kept. They hold any edits you have not pushed.");
}

// A reason another part gave in its own words reads as one sentence when a
// text is built from it: capitalised where it starts with a plain word, with
// one full stop, and names (of programs too) left as they are.
TEST(YorvCopy, AReasonJoinedIntoATextReadsAsASentence) {
  // The parts are the raw reasons in order, and text is the single string they should join into.
  struct Row {
    std::vector<std::string_view> parts;
    std::string text;
  };
  // Each part is trimmed, given a capital if it starts with a plain word, closed with a full stop
  // if it has no end mark, and joined by one space. So "don't close it" and "timed out" become
  // "Don't close it. Timed out." A closing "?", "!" or "…" counts as an end mark, and a part that
  // is blank, or blank once its request name is dropped, adds neither text nor space. Names such
  // as psql and initdb look like plain words yet stay in lower case, so spelling alone cannot
  // decide.
  const Row rows[] = {
      {{"could not reach the provider: Could not resolve host: api.openai.com", "The stored key is unchanged."},
       "Could not reach the provider: Could not resolve host: api.openai.com. The stored key is unchanged."},
      {{"This library is read-only. Choose the app's own library from Library to use these controls.",
        "Click Refresh to check again."},
       "This library is read-only. Choose the app's own library from Library to use these controls. Click Refresh to "
       "check again."},
      {{"  no OpenAI key is stored\n"}, "No OpenAI key is stored."},
      // A request's name is the wire's word: dropped before a colon, said as
      // "This request" as the subject; a name that is no request stays.
      {{"embed.confirm needs the estimate that was shown", "Click Refresh to check again."},
       "This request needs the estimate that was shown. Click Refresh to check again."},
      {{"embed.confirm: the library is not ready", "Click Refresh to check again."},
       "The library is not ready. Click Refresh to check again."},
      {{"  library.backup.run:  A backup is already running."}, "A backup is already running."},
      {{"embed.status is for the app's own window only"}, "This request is for the app's own window only."},
      {{"embed.confirm:", "Click Refresh to check again."}, "Click Refresh to check again."},
      {{"embed.confirmed: it ran"}, "embed.confirmed: it ran."},
      {{"api.openai.com: connection refused"}, "api.openai.com: connection refused."},
      {{"pipe() failed: Too many open files"}, "pipe() failed: Too many open files."},
      {{"psql could not connect: server closed the connection"}, "psql could not connect: server closed the connection."},
      {{"xdg-open: no method available for opening it"}, "xdg-open: no method available for opening it."},
      {{"pg_dump stopped with status 1", "secret-tool is not installed"},
       "pg_dump stopped with status 1. secret-tool is not installed."},
      {{"initdb failed", "postgres: could not bind the socket"},
       "initdb failed. postgres: could not bind the socket."},
      {{"/usr/bin/node is missing"}, "/usr/bin/node is missing."},
      {{"don't close it", "timed out"}, "Don't close it. Timed out."},
      {{"is it there?", "Reading\u2026", "stop!"}, "Is it there? Reading\u2026 Stop!"},
      {{"", "  ", "The key works"}, "The key works."},
      {{}, ""},
  };
  for (const auto& row : rows) {
    std::string joined;
    // A braced list has a length fixed when it is compiled, so each row size needs its own call.
    // Rows may hold at most three parts: the default case passes exactly three, and a longer row
    // needs a new case.
    switch (row.parts.size()) {
      case 0: joined = YorvCopy::sentences({}); break;
      case 1: joined = YorvCopy::sentences({row.parts[0]}); break;
      case 2: joined = YorvCopy::sentences({row.parts[0], row.parts[1]}); break;
      default: joined = YorvCopy::sentences({row.parts[0], row.parts[1], row.parts[2]}); break;
    }
    EXPECT_EQ(joined, row.text);
  }
  // The single form applies the same capital and full stop to one text.
  EXPECT_EQ(YorvCopy::sentence("could not read it"), "Could not read it.");
  // Blank input gives an empty string, not a lone full stop.
  EXPECT_EQ(YorvCopy::sentence(" \t"), "");
}

TEST(YorvCopy, ReaderRetryStepShowsTheLocalShortTime) {
  // 2026-03-01 13:07:59 UTC.
  const double at = 1772370479;
  // Seconds are dropped, not rounded: 13:07:59 shows as 1:07 PM, not 1:08.
  EXPECT_EQ(YorvCopy::readerRetryStep(at, YorvCalendar::utc()),
            "It tries again by itself at 1:07 PM. If it keeps stopping, quit and reopen Ombrel Viraro.");
  // Fourteen hours earlier is 23:07 on the previous day, so the offset has to carry across
  // midnight. The sentence shows the time alone, without the date.
  EXPECT_EQ(YorvCopy::readerRetryStep(at, YorvCalendar::fixedOffset(-14 * 3600)),
            "It tries again by itself at 11:07 PM. If it keeps stopping, quit and reopen Ombrel Viraro.");
  // Hour 0 and hour 12 both print as 12, told apart by AM and PM. Minutes are padded to two digits
  // but hours are not, so 3900 seconds gives 1:05 AM. A time before the epoch must wrap backwards:
  // -60 becomes 86340 seconds into the day before, which is 11:59 PM; a plain remainder would stay
  // negative.
  const std::pair<double, const char*> times[] = {
      {0, "12:00 AM"}, {59, "12:00 AM"}, {3600 + 5 * 60, "1:05 AM"}, {12 * 3600, "12:00 PM"},
      {23 * 3600 + 59 * 60, "11:59 PM"}, {-60, "11:59 PM"},
  };
  for (auto [t, text] : times) EXPECT_EQ(shortTime(t, YorvCalendar::utc()), text) << t;
}

TEST(YorvCopy, LauncherAnswersFollowThePhase) {
  // Four phases, ready among them, share the "still opening" answer. That text is one of the two
  // the next test accepts as worth waiting for, so a phase moved between these groups also changes
  // whether a client keeps trying.
  const std::pair<YorvPhase, const char*> rows[] = {
      {YorvPhase::idle, YorvCopy::mcpNotReady},        {YorvPhase::starting, YorvCopy::mcpNotReady},
      {YorvPhase::ready, YorvCopy::mcpNotReady},       {YorvPhase::heldForUpdate, YorvCopy::mcpNotReady},
      {YorvPhase::stopping, YorvCopy::mcpStopped},     {YorvPhase::stopped, YorvCopy::mcpStopped},
      {YorvPhase::failed, YorvCopy::mcpFailed},
  };
  for (auto [phase, text] : rows) EXPECT_EQ(YorvCopy::mcpNotReadyAnswer(phase), text) << rawValue(phase);
}

TEST(YorvCopy, OnlyTheTwoStillOpeningTextsAreWorthWaitingFor) {
  // The whole text must match: a missing final full stop or a capital W is enough to refuse it.
  // Both accepted texts are spelled out, so rewording the constant without thought for clients
  // that compare it fails here.
  EXPECT_TRUE(YorvCopy::mcpWaitable(std::string("web not ready")));
  EXPECT_TRUE(YorvCopy::mcpWaitable(std::string("Ombrel Viraro is still opening. Try again in a minute.")));
  EXPECT_FALSE(YorvCopy::mcpWaitable(std::string("Ombrel Viraro is still opening. Try again in a minute")));
  EXPECT_FALSE(YorvCopy::mcpWaitable(std::string("Web not ready")));
  EXPECT_FALSE(YorvCopy::mcpWaitable(std::string("")));
  // No answer at all is not a reason to wait, and neither is an empty one.
  EXPECT_FALSE(YorvCopy::mcpWaitable(std::nullopt));
  EXPECT_FALSE(YorvCopy::mcpWaitable(std::string(YorvCopy::mcpStopped)));
}

TEST(YorvRecovery, DefaultStepOfEveryLane) {
  using M = YorvLibraryMode;
  using H = YorvHealth;
  // These four texts are the only default steps expected below.
  const char* opens = "Ombrel Viraro opens by itself when ready.";
  const char* reopen = "Quit and reopen Ombrel Viraro.";
  const char* startDb =
      "Start the PostgreSQL that holds your library. Ombrel Viraro opens it by itself when it answers.";
  const char* ownSessions = "Your existing library reads its own sessions.";
  for (auto role : allCases<YorvRole>()) {
    // A ready lane needs no step, whatever its role or library mode.
    for (auto mode : allCases<YorvLibraryMode>()) EXPECT_EQ(YorvRecovery::text(role, H::ready, mode), std::nullopt);
    // In managed mode the role makes no difference, only the health does: starting asks for
    // patience, while failed and unknown both ask for a restart.
    EXPECT_EQ(YorvRecovery::text(role, H::starting, M::managed), opens);
    EXPECT_EQ(YorvRecovery::text(role, H::failed, M::managed), reopen);
    EXPECT_EQ(YorvRecovery::text(role, H::unknown, M::managed), reopen);
    for (auto health : {H::starting, H::failed, H::unknown}) {
      // In existing mode it is the other way round: the role decides and the health does not. The
      // database step goes to postgres and the restart to web, even while web is only starting.
      // Other roles get the sentence about the library's own sessions, and a role added later
      // would be expected to get it too until this line is extended.
      const char* expected = role == YorvRole::postgres ? startDb : role == YorvRole::web ? reopen : ownSessions;
      EXPECT_EQ(YorvRecovery::text(role, health, M::existing), expected)
          << rawValue(role) << " " << rawValue(health);
    }
  }
}

TEST(YorvRecovery, FilledKeepsAStepAlreadySet) {
  YorvLane lane;
  lane.health = YorvHealth::failed;
  lane.reason = "exited";
  auto filled = YorvRecovery::filled(lane, YorvRole::ingest, YorvLibraryMode::managed);
  // The lane had no step, so the default for a failed lane in managed mode is filled in, and the
  // reason passes through unchanged.
  EXPECT_EQ(filled.recovery, "Quit and reopen Ombrel Viraro.");
  EXPECT_EQ(filled.reason, "exited");

  lane.recovery = "Free some space on this computer. Reading starts again by itself.";
  // A step that is already set wins. The default here would be to quit and reopen, which would
  // hide the more exact advice about disk space.
  EXPECT_EQ(YorvRecovery::filled(lane, YorvRole::ingest, YorvLibraryMode::managed).recovery, lane.recovery);

  YorvLane ready;
  ready.health = YorvHealth::ready;
  // Filling must leave recovery unset when the default is absent, as it is for a ready lane.
  EXPECT_FALSE(YorvRecovery::filled(ready, YorvRole::web, YorvLibraryMode::existing).recovery);
}

TEST(YorvRecovery, SupportStepNamesTheConfiguredAddressOnce) {
  const std::string address = YorvRecovery::supportAddress;
  // An empty address would be found at position 0 of any text, so the searches below would prove
  // nothing.
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(address, YORV_SUPPORT_ADDRESS);
  const std::string step = YorvRecovery::supportStep();
  EXPECT_EQ(step, "If it fails again, choose Help > Save Diagnostics… and email the file to " + address + ".");
  auto first = step.find(address);
  // This must stop the test on failure: npos + 1 wraps to 0, so the second search would scan the
  // whole text, find nothing and pass with the address missing.
  ASSERT_NE(first, std::string::npos);
  // The search resumes one character after the first match, so a second copy anywhere later is
  // found.
  EXPECT_EQ(step.find(address, first + 1), std::string::npos);
  EXPECT_TRUE(step.ends_with(address + "."));
}
