/*
 * Lays out the status item's menu as a list of entries; the rows carry commands but nothing is run
 * here. `attentionLanes` merges credential trouble with the report's checks, and the header line
 * and the "Needs attention" section both use it, so the number in the one matches the lanes in the
 * other. The glyph and the "All clear" title call it with `checking()` in place of the report, to
 * ask about credentials apart from the report's checks. `entries` appends in display order, so
 * moving a block moves it in the menu. Widths are measured in characters, not bytes.
 */
#include "status/StatusMenuPlan.hpp"

#include "connections/AgentCredentials.hpp"
#include "recovery/RecoveryWords.hpp"

#include "YorvCopy.hpp"

#include <algorithm>
#include <set>

namespace shell {

using Entry = StatusMenuEntry;
using Row = StatusMenuRow;
using Cmd = StatusMenuCommand;

namespace {

// Characters, not bytes: a UTF-8 continuation byte does not count.
std::size_t characters(std::string_view text) {
  // "é" as the bytes C3 A9 counts once: C3 masked with C0 gives C0, A9 gives 80. A letter followed
  // by a separate combining mark counts as two.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls just before the first character too many, so no character is split. With "abc"
    // and a count of 2, `seen` is 2 at "c" and "ab" is returned; a shorter text comes back whole.
    if (seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// The end is trimmed in either case, the front on request. Spaces and tabs go; line breaks stay.
std::string trimmed(std::string_view text, bool front) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (front && !text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The menu's form of a lane. It is not interchangeable with `summary()`, whose colon form is what
// `spokenStatus` compares.
std::string laneTitle(const YorvMenuLane& lane) { return upperFirst(lane.name) + " \u2014 " + lane.state; }

Row row(std::string title, std::optional<Cmd> command, bool enabled = true) {
  Row r;
  r.title = std::move(title);
  r.command = std::move(command);
  r.enabled = enabled;
  return r;
}

void addLines(std::vector<Entry>& out, const std::string& text, const std::string& indent = {}) {
  // The indent is added after wrapping, so an indented line may exceed the width by the indent's
  // length.
  for (auto& line : StatusMenuPlan::wrap(text, StatusMenuPlan::wrapWidth)) out.push_back(Entry::text(indent + line));
}

}  // namespace

// Fills each line greedily. At width 7, "one two three" gives "one two" (3 + 1 + 3 = 7) and
// "three". A word longer than the width gets a line of its own, uncut; an empty text gives no
// lines.
std::vector<std::string> StatusMenuPlan::wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    // Skips the empty pieces between neighbouring spaces, so runs of spaces collapse into one.
    if (end > start) words.push_back(text.substr(start, end - start));
    // Moves past the end of the text after the last piece, which is what ends the loop.
    start = end + 1;
  }
  std::vector<std::string> lines;
  std::string line;
  for (const auto& word : words) {
    if (line.empty()) {
      line = word;
    } else if (characters(line) + 1 + characters(word) <= width) {
      line += " " + word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string StatusMenuPlan::shortForm(const std::string& text) {
  std::string_view cut = text;
  // Each separator is searched in what the previous cut left, so the text ends before the earliest
  // of them: "Disk low (2 GB) — soon" becomes "Disk low (2 GB)", then "Disk low".
  for (std::string_view separator : {std::string_view(" \u2014 "), std::string_view(" ("), std::string_view("; ")})
    if (auto at = cut.find(separator); at != std::string_view::npos) cut = cut.substr(0, at);
  const auto result = trimmed(cut, true);
  if (characters(result) <= 60) return result;
  // 59 characters and the ellipsis make 60, the same limit as for an uncut text. Trimming first
  // avoids a blank before the ellipsis.
  return trimmed(firstCharacters(result, 59), false) + "\u2026";
}

std::string StatusMenuPlan::shortName(KeepAwakeMode mode) {
  switch (mode) {
    // `never` means never sleep, so the badge reads "Awake".
    case KeepAwakeMode::never: return "Awake";
    case KeepAwakeMode::aboveFloor: return "Awake above " + std::to_string(KeepAwakeModes::batteryFloor) + "%";
    case KeepAwakeMode::normal: return "Normal";
  }
  return "Normal";
}

std::vector<HealthLane> StatusMenuPlan::attentionLanes(const StatusItemModel& model, const HealthReading& health,
                                                      const Credentials& credentials) {
  std::vector<HealthLane> out;
  // A credentials reading, even an empty one, replaces what the helper said about locked clients.
  // The model's list is used just when there is no reading.
  if (credentials) {
    out = *credentials;
  } else if (!model.lockedCredentials.empty()) {
    std::vector<yorv::YorvMCPClient> locked;
    for (const auto& raw : model.lockedCredentials)
      if (auto client = yorv::fromRaw<yorv::YorvMCPClient>(raw)) locked.push_back(*client);
    HealthLane lane;
    lane.key = std::string(HealthReport::agentConnectionsKey);
    lane.status = HealthStatus::red;
    lane.label = AgentCredentialStore::lockedLaneTitle;
    lane.reason = AgentClientState::lockedSentence(locked);
    // `headerLine` builds this same code to recognise a lane about the locked keyring; change both
    // together.
    lane.code = std::string("credential_") + yorv::YorvMCPCredentialState::locked;
    // Count and client names come from the same list, so they agree. Raw names that match no known
    // client were left out of it.
    lane.faultCount = static_cast<std::int64_t>(locked.size());
    for (auto client : locked) lane.clients.emplace_back(yorv::rawValue(client));
    out.push_back(std::move(lane));
  }
  // Clients already covered by a credential lane; a check on the same clients would state the
  // problem twice.
  std::set<std::string> refused;
  for (const auto& lane : out) refused.insert(lane.clients.begin(), lane.clients.end());
  // The report's check is the same problem only when every fault it counts
  // is a client already said above: a count alone cannot tell a locked
  // Claude Code from a broken wiki command.
  auto onlyRefused = [&](const HealthLane& check) {
    // Two faults with one client named keep the check, since the second fault is not accounted
    // for. A check that names no client is kept as well.
    if (check.clients.empty() || static_cast<std::int64_t>(check.clients.size()) < check.faultCount) return false;
    return std::ranges::all_of(check.clients, [&](const std::string& c) { return refused.contains(c); });
  };
  for (auto check : health.attention()) {
    if (check.key == HealthReport::agentConnectionsKey) {
      if (onlyRefused(check)) continue;
      // The report's own reason is kept when it has one. The check is a copy, so filling in a
      // sentence leaves the reading unchanged.
      if (!check.reason || check.reason->empty())
        check.reason = check.faultCount == 1
                           ? std::string("An agent client's connection to the library stopped working. Open "
                                         "Integrations to see which one and what to do.")
                           : std::to_string(check.faultCount) +
                                 " agent clients' connections to the library stopped working. Open Integrations to "
                                 "see which ones and what to do.";
    }
    out.push_back(std::move(check));
  }
  return out;
}

YorvGlyph StatusMenuPlan::glyph(const StatusItemModel& model, const HealthReading& health,
                                const Credentials& credentials) {
  // Health and credentials can lower a ready glyph but never improve another one.
  if (model.glyph != YorvGlyph::ready) return model.glyph;
  // Asked before the report is looked at, so credential trouble shows as degraded even while the
  // first report is still awaited.
  if (!attentionLanes(model, HealthReading::checking(), credentials).empty()) return YorvGlyph::degraded;
  if (health.kind != HealthReading::Kind::report) return YorvGlyph::unknown;
  if (health.hasRed()) return YorvGlyph::degraded;
  // Comes after the red test, so a known problem outranks a check that could not be measured.
  if (health.hasUnmeasured()) return YorvGlyph::unknown;
  return YorvGlyph::ready;
}

Entry StatusMenuPlan::problemRow(const HealthLane& check, const std::string& appName) {
  Row r = row(check.label, std::nullopt);
  if (check.reason) {
    auto lines = wrap(*check.reason, wrapWidth);
    if (lines.size() > reasonLines) {
      lines.resize(reasonLines);
      // The mark is added to the last line kept, which may pass the wrap width by two characters.
      lines.back() += " \u2026";
    }
    for (auto& line : lines) r.children.push_back(Entry::text(std::move(line)));
    r.children.push_back(Entry::separator());
  }
  r.children.push_back(Entry::of(row("Show in " + appName, Cmd::openPath("/today"))));
  // Extra rows are chosen by the check's key: the disk check leads to the library folder and the
  // agent connections check to Integrations, each in addition to the row that opens the app.
  if (check.key == "disk") r.children.push_back(Entry::of(row("Open Library Folder\u2026", Cmd::of(Cmd::Kind::storageSettings))));
  if (check.key == HealthReport::agentConnectionsKey)
    r.children.push_back(Entry::of(row("Open Integrations\u2026", Cmd::of(Cmd::Kind::integrations))));
  if (check.command) {
    Row copy = row("Copy Command", Cmd::copy(*check.command));
    // Shows the same command the row carries, so it can be read before it is copied.
    copy.tooltip = *check.command;
    r.children.push_back(Entry::of(std::move(copy)));
  }
  // The reason is shortened into a subtitle when there is no badge; the fuller text stays in the
  // submenu.
  if (!check.badge && check.reason) r.subtitle = shortForm(*check.reason);
  r.badge = check.badge;
  r.icon = check.status;
  return Entry::of(std::move(r));
}

std::string StatusMenuPlan::headerLine(const StatusItemModel& model, const HealthReading& health,
                                      const Credentials& credentials) {
  // Until the library is ready its own state line comes first, whatever the checks say.
  if (model.glyph != YorvGlyph::ready) return model.stateLine;
  const auto attention = attentionLanes(model, health, credentials);
  const auto locked = std::string("credential_") + yorv::YorvMCPCredentialState::locked;
  // Said when the keyring is the sole problem; together with one failed check the header reads "2
  // things need attention".
  if (attention.size() == 1 && attention.front().code == locked) return "Your keyring is locked";
  // Stands before the counts, so a library that cannot be checked is named as such even when
  // credential lanes are waiting.
  if (health.kind == HealthReading::Kind::unavailable) return "Can't check the library right now";
  // The report's headline speaks for its own checks only, and a library may
  // call itself all good while a check or a credential needs the person.
  if (attention.size() == 1) return "1 thing needs attention";
  if (attention.size() > 1) return std::to_string(attention.size()) + " things need attention";
  if (health.kind == HealthReading::Kind::report) return health.text;
  // Reached by a ready library with nothing to attend to and no report yet.
  return model.stateLine;
}

std::vector<Entry> StatusMenuPlan::entries(const std::string& appName, const StatusItemModel& model,
                                           const HealthReading& health, const std::optional<Sleep>& sleep,
                                           const std::optional<std::string>& updatesUnavailable,
                                           const Credentials& credentials) {
  const bool ready = model.glyph == YorvGlyph::ready;
  std::vector<Entry> out;

  out.push_back(Entry::header(appName, headerLine(model, health, credentials)));
  out.push_back(Entry::separator());

  std::vector<Entry> attention;
  // True exactly when the attention section below gets a Start row; a library that offers Start is
  // never treated as waiting. The Services submenu then leaves its own Start out, so the command
  // appears once.
  const bool startOffered = !ready && model.canStart;
  // A library on its way up (starting, or its last lanes still coming) asks
  // nothing of the person: its lanes are listed under the header, not under
  // "Needs attention".
  const bool waiting = !ready && (model.glyph == YorvGlyph::working || model.glyph == YorvGlyph::unknown) &&
                       !model.recovery && !model.canStart &&
                       std::ranges::none_of(model.lanes, [](const auto& lane) { return lane.action.has_value(); });
  if (waiting) {
    for (const auto& lane : model.lanes) out.push_back(Entry::text(laneTitle(lane)));
    // A model without lanes, such as the one for a status still being checked, adds no second
    // separator under the header.
    if (!model.lanes.empty()) out.push_back(Entry::separator());
  } else if (!ready) {
    // Lanes often share their advice (a stopped library's every lane says
    // the same): each piece of advice is shown once, under the first lane
    // that gives it, and the recovery only when no lane gave it already.
    std::set<std::string> advised;
    for (const auto& lane : model.lanes) {
      attention.push_back(Entry::text(laneTitle(lane)));
      // `insert` reports whether the advice is new. Three lanes with the same action give three
      // titles and one piece of advice, under the first.
      if (lane.action && advised.insert(*lane.action).second) addLines(attention, *lane.action, "   ");
    }
    if (model.recovery && !advised.contains(*model.recovery)) addLines(attention, *model.recovery);
    if (model.canStart) attention.push_back(Entry::of(row("Start " + appName, Cmd::of(Cmd::Kind::start))));
  }
  // Independent of the library's own state: the row can stand below the lanes of a stopped library
  // or alone under a ready one.
  if (health.kind == HealthReading::Kind::unavailable) {
    Row cannot = row("Can't check the library", std::nullopt);
    cannot.icon = HealthStatus::unknown;
    addLines(cannot.children, health.text);
    cannot.children.push_back(Entry::separator());
    cannot.children.push_back(Entry::of(row("Try again", Cmd::of(Cmd::Kind::refresh))));
    attention.push_back(Entry::of(std::move(cannot)));
  }
  for (const auto& lane : attentionLanes(model, health, credentials)) attention.push_back(problemRow(lane, appName));
  std::vector<Entry> notes;
  // Notes get the same kind of row but a section of their own, and `headerLine` does not count
  // them.
  for (const auto& check : health.notes()) notes.push_back(problemRow(check, appName));
  if (!attention.empty()) {
    out.push_back(Entry::section("Needs attention"));
    out.insert(out.end(), attention.begin(), attention.end());
  }
  if (!notes.empty()) {
    out.push_back(Entry::section("Notes"));
    out.insert(out.end(), notes.begin(), notes.end());
  }

  // Lanes are listed here for a ready library; in the other states they already stand above, under
  // the header or under "Needs attention". Passed checks are listed in either case.
  std::vector<Entry> services;
  if (ready)
    for (const auto& lane : model.lanes) {
      Row r = row(laneTitle(lane), std::nullopt, false);
      r.icon = HealthStatus::green;
      r.tooltip = lane.detail;
      services.push_back(Entry::of(std::move(r)));
    }
  for (const auto& check : health.clear()) {
    Row r = row(check.label, std::nullopt, false);
    r.icon = HealthStatus::green;
    r.tooltip = check.reason;
    services.push_back(Entry::of(std::move(r)));
  }
  // Taken before the separator and the commands are added, so the badge counts lanes and passed
  // checks and not the Stop and Start rows.
  const std::size_t count = services.size();
  if (count > 0) services.push_back(Entry::separator());
  // Stop stays in the submenu and is greyed out when it cannot be used, so the submenu is never
  // empty.
  services.push_back(Entry::of(row("Stop " + appName, Cmd::of(Cmd::Kind::stop), model.canStop)));
  if (!startOffered) services.push_back(Entry::of(row("Start " + appName, Cmd::of(Cmd::Kind::start), model.canStart)));

  out.push_back(Entry::separator());
  // All clear is said of a ready library the web process has reported on,
  // never before its first report.
  const bool clear = count > 0 && ready && health.kind == HealthReading::Kind::report &&
                     attentionLanes(model, HealthReading::checking(), credentials).empty();
  Row all = row(clear ? "All clear" : "Services", std::nullopt);
  if (count == 1) all.badge = "1 check";
  else if (count > 1) all.badge = std::to_string(count) + " checks";
  all.children = std::move(services);
  out.push_back(Entry::of(std::move(all)));

  // Without sleep information the whole submenu is left out.
  if (sleep) {
    const auto& [settings, state] = *sleep;
    Row s = row("Sleep", std::nullopt);
    s.subtitle = state.line;
    s.badge = shortName(settings.mode);
    auto choice = [&](std::string title, KeepAwakeMode mode) {
      Row r = row(std::move(title), Cmd::sleep(mode));
      // The tick follows the chosen mode, not whether it can take effect now; the notes below the
      // choices speak of that.
      r.checked = settings.mode == mode;
      return Entry::of(std::move(r));
    };
    s.children.push_back(choice("Never sleep", KeepAwakeMode::never));
    // The percentage comes from the same constant as the badge in `shortName`, so the two cannot
    // differ.
    s.children.push_back(choice("Never sleep above " + std::to_string(KeepAwakeModes::batteryFloor) + "% battery",
                                KeepAwakeMode::aboveFloor));
    s.children.push_back(choice("Sleep normally", KeepAwakeMode::normal));
    // A choice that cannot take effect here says so where it is made, not
    // only in the tooltip a tray may show the subtitle in.
    for (const auto& note : state.notes)
      for (auto& text : wrap(note, wrapWidth)) s.children.push_back(Entry::text(std::move(text)));
    s.children.push_back(Entry::separator());
    // A switch of its own: it is remembered whatever the mode, and acts
    // whenever the computer is kept awake.
    Row screen = row("Keep screen on", Cmd::of(Cmd::Kind::screenOn));
    screen.checked = settings.screenOn;
    screen.tooltip =
        "While this computer is kept awake, the screen does not sleep or lock. Off: the screen sleeps and locks as "
        "usual; work keeps running.";
    s.children.push_back(Entry::of(std::move(screen)));
    if (state.screenNote)
      for (auto& text : wrap(*state.screenNote, wrapWidth)) s.children.push_back(Entry::text(std::move(text)));
    out.push_back(Entry::of(std::move(s)));
  }

  // The rows from here on do not depend on the library's state, so Open, Settings and Quit stay
  // within reach when everything above reports a failure.
  out.push_back(Entry::separator());
  Row open = row("Open " + appName, Cmd::of(Cmd::Kind::open));
  open.key = "o";
  out.push_back(Entry::of(std::move(open)));
  Row settings = row("Settings\u2026", Cmd::of(Cmd::Kind::settings));
  settings.key = ",";
  out.push_back(Entry::of(std::move(settings)));
  // The text does two jobs: its presence replaces the update command with a greyed-out row, and
  // its content becomes that row's tooltip.
  if (updatesUnavailable) {
    Row off = row("Updates are off in this build", std::nullopt, false);
    off.tooltip = *updatesUnavailable;
    out.push_back(Entry::of(std::move(off)));
  } else {
    out.push_back(Entry::of(row("Check for Updates\u2026", Cmd::of(Cmd::Kind::updates))));
  }

  out.push_back(Entry::separator());
  Row quit = row("Quit " + appName, Cmd::of(Cmd::Kind::quit));
  quit.key = "q";
  quit.tooltip = "Quitting stops saving new sessions until " + appName + " starts again. Closing the window does not.";
  out.push_back(Entry::of(std::move(quit)));
  return out;
}

}  // namespace shell
