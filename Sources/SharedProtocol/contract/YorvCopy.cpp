/*
 * Builds the user-facing text that depends on an argument: a role, a helper phase, a client or
 * folder name, or a raw reason. A raw reason is cleaned into one sentence, and several reasons are
 * joined by running each through the same cleaning. Role messages take a lower-case phrase and
 * capitalise it when it opens the text. The answer for a phase and the test for "ask again
 * shortly" share the same constants, so they must change together. The recovery part picks a
 * lane's next step from role, health and library mode. No state is kept between calls.
 */
#include "YorvCopy.hpp"

#include "YorvOp.hpp"

#include <algorithm>
#include <iterator>

namespace yorv {

std::string YorvCopy::name(YorvRole role) {
  switch (role) {
    case YorvRole::postgres: return "your library";
    case YorvRole::ingest: return "the session reader";
    case YorvRole::web: return "search";
    case YorvRole::derive: return "session sorting";
  }
  // Reached only by a value outside the enumerators. The empty name leaves a gap in the messages
  // built from it, and capitalised accepts it.
  return {};
}

std::string YorvCopy::sentence(std::string_view reason) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!reason.empty() && blank(reason.front())) reason.remove_prefix(1);
  while (!reason.empty() && blank(reason.back())) reason.remove_suffix(1);
  // A reason may open with the name of the request it answers ("embed.confirm:
  // …", "embed.status is for …"), a word of the wire, never of a person: a
  // name before a colon goes, a name as the subject becomes "This request".
  std::string text;
  // Only a space ends the opening word. Without one, find gives npos and the whole reason is the
  // opening.
  const std::string_view opening = reason.substr(0, reason.find(' '));
  // The colon is cut off before the lookup, so "network:" stays because it names no request. The
  // blanks after a dropped name go too, or the text would start with a space.
  if (opening.ends_with(':') && fromRaw<YorvOp>(opening.substr(0, opening.size() - 1))) {
    reason.remove_prefix(opening.size());
    while (!reason.empty() && blank(reason.front())) reason.remove_prefix(1);
  } else if (fromRaw<YorvOp>(opening) && opening.size() < reason.size()) {
    // The size test keeps a reason that is nothing but a request name, which would otherwise
    // become a bare "This request".
    text = "This request";
    // The space after the name stays in reason and separates "This request" from the rest.
    reason.remove_prefix(opening.size());
  }
  text += reason;
  // A reason that was just a request name and a colon is empty by now. The return also protects
  // text[0] and text.back() below.
  if (text.empty()) return text;
  // The first word, less the punctuation that may close it ("network:").
  std::string_view first = std::string_view(text).substr(0, text.find(' '));
  // A word made only of punctuation shrinks to nothing. It then passes as a plain word, but the a
  // to z test on text[0] leaves the text unchanged.
  while (!first.empty() && std::string_view(".,;:!?").find(first.back()) != std::string_view::npos)
    first.remove_suffix(1);
  // A word with '-', '.', '_' or '/' in it names something (xdg-open,
  // embed.confirm, pg_dump, /usr/bin): only plain words are capitalised, and
  // of those not the programs this system runs, whose names read as typed.
  static constexpr std::string_view programs[] = {"psql", "initdb", "postgres", "node", "npm", "npx", "git", "python3"};
  // The apostrophe lets "can't" count as plain. A digit or bracket rules a word out before the
  // program list is searched.
  const bool plainWord =
      first.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'") == std::string_view::npos &&
      std::find(std::begin(programs), std::end(programs), first) == std::end(programs);
  if (plainWord && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  const char last = text.back();
  // The ellipsis takes several bytes in UTF-8, so it is compared as a suffix and not through last.
  if (last != '.' && last != '!' && last != '?' && !text.ends_with("\u2026")) text += '.';
  return text;
}

std::string YorvCopy::sentences(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    std::string one = sentence(part);
    // Tests the finished sentence, not the part, because a part of blanks or a lone "name:" also
    // comes out empty and would leave a double space.
    if (one.empty()) continue;
    if (!out.empty()) out += ' ';
    out += one;
  }
  return out;
}

static std::string capitalised(std::string text) {
  // Every role name begins with an ASCII letter.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string YorvCopy::restarting(YorvRole role) { return "Restarting " + name(role) + "\u2026"; }

std::string YorvCopy::didNotStart(YorvRole role) { return capitalised(name(role)) + " did not start"; }

std::string YorvCopy::keptCrashing(YorvRole role, std::int64_t attempts) {
  return capitalised(name(role)) + " stopped after " + std::to_string(attempts) + " crashes in a row";
}

std::string YorvCopy::readerRetryStep(double atUnixSeconds, const YorvCalendar& calendar) {
  return "It tries again by itself at " + shortTime(atUnixSeconds, calendar) +
         ". If it keeps stopping, quit and reopen Ombrel Viraro.";
}

std::string YorvCopy::mcpNotReadyAnswer(YorvPhase phase) {
  switch (phase) {
    case YorvPhase::idle:
    case YorvPhase::starting:
    case YorvPhase::ready:
    // These phases get the text that mcpWaitable accepts, so the caller may ask again. The stopped
    // and failed texts are not waitable.
    case YorvPhase::heldForUpdate: return mcpNotReady;
    case YorvPhase::stopping:
    case YorvPhase::stopped: return mcpStopped;
    case YorvPhase::failed: return mcpFailed;
  }
  return mcpNotReady;
}

bool YorvCopy::mcpWaitable(const std::optional<std::string>& text) {
  // The whole text must match, so even an added full stop makes this false. No text at all is not
  // waitable either.
  return text && (*text == mcpNotReady || *text == mcpNotReadyLegacy);
}

std::string YorvCopy::mcpNotConnected(std::string_view client) {
  return std::string(client) + " is not connected. Open Ombrel Viraro and press Connect.";
}

namespace {

// Starts and ends with a space because both callers join it directly between their own words.
const char* const keyringLocked = " because your keyring is locked. Unlock it (for example in Passwords and Keys), then try ";

}  // namespace

std::string YorvCopy::mcpCredentialLocked(std::string_view client) {
  return std::string(product) + " can't read " + std::string(client) + "'s credential" + keyringLocked +
         std::string(client) + " again.";
}

std::string YorvCopy::mcpCredentialsLocked(std::string_view clients) {
  return std::string(product) + " can't read the credentials of " + std::string(clients) + keyringLocked +
         "them again.";
}

std::string YorvCopy::mcpGrantUnregistered(std::string_view client) {
  return "Connect " + std::string(client) +
         " first. The switch is saved with its credential, and a new connection may write until you turn it off.";
}

std::string YorvCopy::wikiSyncCaveat(std::string_view folder) {
  return "Your copy goes in " + std::string(folder) +
         ". The command marks it to be left out of indexing and backups, but it cannot see every sync tool: a "
         "Dropbox or Syncthing folder elsewhere in your home folder can still copy it if you put it there.";
}

std::string YorvCopy::wikiCopiesKept(std::string_view folder) {
  return "Your wiki copies in " + std::string(folder) + " are kept. They hold any edits you have not pushed.";
}

std::optional<std::string> YorvRecovery::text(YorvRole role, YorvHealth health, YorvLibraryMode mode) {
  if (health == YorvHealth::ready) return std::nullopt;
  // Ready lanes have already left. A managed library gets the same step for every role, and the
  // switch below serves the other mode, where starting and failing are no longer told apart.
  if (mode == YorvLibraryMode::managed)
    return health == YorvHealth::starting ? YorvCopy::opensByItself : YorvCopy::quitAndReopen;
  switch (role) {
    case YorvRole::postgres: return YorvCopy::existingDatabase;
    case YorvRole::web: return YorvCopy::quitAndReopen;
    case YorvRole::ingest:
    case YorvRole::derive: return YorvCopy::existingNotRun;
  }
  return std::nullopt;
}

YorvLane YorvRecovery::filled(YorvLane lane, YorvRole role, YorvLibraryMode mode) {
  // The lane is a by-value copy, so the caller's own lane changes only if the result is assigned
  // back. A ready lane still has no step afterwards.
  if (!lane.recovery) lane.recovery = text(role, lane.health, mode);
  return lane;
}

}  // namespace yorv
