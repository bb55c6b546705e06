// The user-facing sentences shared by all three programs, and the few rules
// that build sentences from arguments. Several names share one text; callers
// use whichever name says what they mean.
#pragma once
#include "YorvFormat.hpp"
#include "YorvRoles.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#ifndef YORV_SUPPORT_ADDRESS
#define YORV_SUPPORT_ADDRESS "support@ombrel.net"
#endif

namespace yorv {

struct YorvCopy {
  static constexpr const char* product = "Ombrel Viraro";

  // A reason in another part's words (often a clause such as "could not
  // reach the provider: …") made to read as a sentence of its own: trimmed,
  // an opening request name dropped ("embed.confirm: …") or, as the subject,
  // said as "This request", its first word capitalised when it is a plain
  // word (a name such as "xdg-open", "psql" or "pipe()" is left as it is),
  // and a full stop at its end unless it already ends a sentence. Empty
  // stays empty.
  static std::string sentence(std::string_view reason);
  // Parts in a row, each made a sentence as above, joined by one space;
  // empty parts are left out.
  static std::string sentences(std::initializer_list<std::string_view> parts);

  static constexpr const char* quitAndReopen = "Quit and reopen Ombrel Viraro.";

  // How the helper ends a sentence about a keyring whose password prompt the
  // person cancelled (or left unanswered); the shell knows the person's "no"
  // by these words.
  static constexpr const char* keyringPromptCancelled =
      "the keyring stayed locked (its password prompt was cancelled or not answered)";
  // Shown while a request may be waiting on the keyring's password prompt.
  static constexpr const char* keyringWaiting =
      "Waiting for the keyring: if it asks for a password, answer it to go on\u2026";
  static constexpr const char* managedFailed = quitAndReopen;
  static constexpr const char* existingWeb = quitAndReopen;

  static constexpr const char* opensByItself = "Ombrel Viraro opens by itself when ready.";
  static constexpr const char* managedStarting = opensByItself;

  static constexpr const char* nothingToDo = "Nothing to do. This window opens by itself.";
  static constexpr const char* restartingStep = nothingToDo;

  static constexpr const char* existingNotRun = "Your existing library reads its own sessions.";
  static constexpr const char* existingDatabase =
      "Start the PostgreSQL that holds your library. Ombrel Viraro opens it by itself when it answers.";

  static constexpr const char* readerStoppedDiskFull = "Reading sessions stopped: the disk is full";
  static constexpr const char* readerDiskFullStep = "Free some space on this computer. Reading starts again by itself.";
  static constexpr const char* readerStoppedCrashing = "Reading sessions stopped: it kept crashing";

  static constexpr const char* mcpNotReady = "Ombrel Viraro is still opening. Try again in a minute.";
  static constexpr const char* mcpNotReadyLegacy = "web not ready";
  static constexpr const char* mcpStopped = "Ombrel Viraro is not running. Open Ombrel Viraro, then try again.";
  static constexpr const char* mcpFailed =
      "Ombrel Viraro stopped working. Quit and reopen Ombrel Viraro, then try again.";

  static constexpr const char* mcpGrantExisting =
      "This library is attached read-only, so agents can search it but not write to it. To let them write, "
      "switch to the app's own library in Settings > Library.";
  static constexpr const char* mcpGrantBeforeSwitch =
      "Connected before agents could write, so it may only read. Tick the box to let it write and spend on "
      "embeddings.";
  static constexpr const char* mcpGrantTitle = "May write and spend on embeddings";
  static constexpr const char* mcpGrantOnDetail =
      "Agents can write checkpoints, bookmarks and board items, assemble sessions, and search by meaning "
      "\u2014 a new query costs one embedding call on your OpenAI key. This setting does not stop another "
      "agent on this computer account from using another client's connection.";
  static constexpr const char* mcpGrantOffDetail =
      "Agents can only read. Their searches match words, not meaning, unless the query was embedded before. "
      "This setting does not stop another agent on this computer account from using another client's connection.";
  static constexpr const char* mcpGrantSameAccount =
      "This setting does not stop another agent on this computer account from using another client's connection.";

  static constexpr const char* wikiQuitAndReopen =
      "This copy of Ombrel Viraro started before the wiki command was there. Quit and reopen Ombrel Viraro, "
      "then run the command again.";
  static constexpr const char* wikiMoved =
      "Ombrel Viraro moved while it was running. Quit and reopen Ombrel Viraro, then run the command again.";
  static constexpr const char* wikiNotOn =
      "The wiki command is off. Open Ombrel Viraro, go to Settings \u203a Integrations and press Turn on.";
  static constexpr const char* wikiWaiting = "waiting for Ombrel Viraro to start";
  // The launcher's refusal while the keyring keeps the client's credential locked.
  static constexpr const char* mcpKeyringLocked =
      "Ombrel Viraro can't read this agent's credential because your keyring is locked. Unlock it (for example in "
      "Passwords and Keys), then try again.";
  static constexpr const char* wikiTurnOn = "Turn on";
  static constexpr const char* wikiTurnOff = "Turn off";
  static constexpr const char* wikiAllowPush = "Allow push";
  static constexpr const char* wikiCopyCommand = "Copy command";
  static constexpr const char* wikiAbout =
      "Pull your wiki pages into a folder, edit them in any editor, and push your edits back. A page you push "
      "waits under Wiki \u203a Pending review until you approve it here.";
  static constexpr const char* wikiCommandIntro = "Run this in a terminal, followed by pull, status, diff or push:";
  static constexpr const char* wikiMoveFirst =
      "Move Ombrel Viraro to a folder of its own (for example ~/.local/lib) and open it from there, then press Turn "
      "on. The command would stop working when this copy goes away.";
  static constexpr const char* wikiLibraryBusy = "The library is busy \u2014 press Turn on again in a minute.";
  static constexpr const char* wikiOnManaged = "The command can pull pages and push your edits. Copy it below.";
  static constexpr const char* wikiOnAttached =
      "The command can pull and compare pages. This library is attached read-only, so it cannot push.";
  static constexpr const char* wikiOnPushOff =
      "The command can pull and compare pages. Tick Allow push to let it push your edits.";
  static constexpr const char* wikiOff =
      "The command no longer works. Your copy folder is kept, with any edits you have not pushed.";
  static constexpr const char* wikiPushOn = "The command can push your edits. Each one waits for your review.";
  static constexpr const char* wikiPushOff = "The command can pull and compare pages, but not push.";
  static constexpr const char* wikiPushAttached =
      "This library is attached read-only, so the command can pull pages but not push them.";
  static constexpr const char* wikiPushTurnOnFirst = "Turn on the wiki command first.";

  static constexpr const char* setupStarting = "Starting setup\u2026";
  static constexpr const char* setupReady = "Ready.";
  static constexpr const char* setupStopped = "Setup stopped. Try again.";
  static constexpr const char* setupUnreadable = "Could not check your library. Try again.";

  // Headlines and next steps of a refused attach of an existing installation.
  struct Attach {
    static constexpr const char* notAnswering = "Your library is not answering";
    static constexpr const char* badAddress = "The address for your library looks wrong";
    static constexpr const char* checkAddress = "Check it in Library\u2026.";
    static constexpr const char* folderMissing = "Can't find your library's folder";
    static constexpr const char* chooseAgain = "Choose it again in Library\u2026.";
    static constexpr const char* folderUnreadable = "Can't read your library's folder";
    static constexpr const char* allowFolder =
        "Give your account read permission on it (for example chmod -R u+rX in a terminal), then try again.";
    static constexpr const char* damaged = "Ombrel Viraro is damaged";
    static constexpr const char* reinstall = "Reinstall Ombrel Viraro.";
    static constexpr const char* signInRefused = "Your library did not accept the sign-in";
    static constexpr const char* checkPassword = "Check the password in Library\u2026.";
    static constexpr const char* didNotFinish = "Your library answered but did not finish";
    static constexpr const char* seeDiagnostics = "Open Diagnostics to see why, then try again.";
    static constexpr const char* notALibrary = "This is not an Ombrel Viraro library";
    static constexpr const char* chooseAnother = "Choose another in Library\u2026.";
    static constexpr const char* needsUpdate = "Your library needs updating";
    static constexpr const char* updateIt = "Update it with its own tools, then try again.";
  };

  // "your library", "the session reader", "search", "session sorting".
  static std::string name(YorvRole role);
  // "Restarting the session reader…".
  static std::string restarting(YorvRole role);
  // "Your library did not start".
  static std::string didNotStart(YorvRole role);
  // "Search stopped after 3 crashes in a row".
  static std::string keptCrashing(YorvRole role, std::int64_t attempts);
  // The next try's local clock time in the short time style.
  static std::string readerRetryStep(double atUnixSeconds, const YorvCalendar& calendar = YorvCalendar::system());
  // The launcher's answer while the helper is in a phase that gives no
  // connection.
  static std::string mcpNotReadyAnswer(YorvPhase phase);
  // Whether the helper's error text means "ask again shortly".
  static bool mcpWaitable(const std::optional<std::string>& text);
  static std::string mcpNotConnected(std::string_view client);
  static std::string mcpGrantUnregistered(std::string_view client);
  // "Ombrel Viraro can't read <client>'s credential because your keyring is
  // locked. Unlock it (for example in Passwords and Keys), then try <client>
  // again." The one thing to do wherever it is said, as the launcher says it
  // to the client: no button of the app is needed, the helper sees the
  // keyring unlock and every view follows.
  static std::string mcpCredentialLocked(std::string_view client);
  // The same for more than one client: "… can't read the credentials of
  // <clients> … then try them again."
  static std::string mcpCredentialsLocked(std::string_view clients);
  static std::string wikiSyncCaveat(std::string_view folder);
  static std::string wikiCopiesKept(std::string_view folder);
};

struct YorvRecovery {
  // Product configuration (the build's YORV_SUPPORT_ADDRESS).
  static constexpr const char* supportAddress = YORV_SUPPORT_ADDRESS;
  static std::string supportStep() {
    return std::string("If it fails again, choose Help > Save Diagnostics\u2026 and email the file to ") +
           supportAddress + ".";
  }
  static constexpr const char* existingDatabaseStep = YorvCopy::existingDatabase;

  // The default recovery step of a lane, or nothing (a ready lane needs none).
  static std::optional<std::string> text(YorvRole role, YorvHealth health, YorvLibraryMode mode);
  // The lane with its recovery step filled in when it has none; a step the
  // runtime already set is kept.
  static YorvLane filled(YorvLane lane, YorvRole role, YorvLibraryMode mode);
};

struct YorvProviderCopy {
  static constexpr const char* dataBoundary =
      "With a key stored, Ombrel Viraro sends text to OpenAI: the words of a search when semantic search needs "
      "them, and the text of a record you use Find similar on before it is indexed. If you turn on indexing in "
      "Semantic Search, it sends the text of each eligible record. Full-text search never leaves this computer. Test "
      "sends one short string.";
};

}  // namespace yorv
