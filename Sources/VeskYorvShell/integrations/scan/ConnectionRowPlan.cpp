/*
 * Turns one client's record in the scan snapshot, together with a state name given by the caller,
 * into the sentences and buttons of its row. Found::from reads the snapshot text into a Found, and
 * headline, actions and the wording helpers work from that Found without touching the JSON text
 * again. States are matched as plain strings in both headline and actions, so a new state needs a
 * branch in each, or it gets their separate fallbacks. The missing-value rule runs through it all:
 * an absent flag is kept apart from false, and an absent or mistyped field falls to a default.
 */
#include "ConnectionRowPlan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "YorvFormat.hpp"
#include "YorvJSON.hpp"

namespace shell {

namespace {

using yorv::Json;
using Action = ConnectionRowPlan::Action;
using Scope = ConnectionScanEntry::Scope;

// One table serves both directions, rawValue and action. The size must equal the number of rows: a
// larger size would leave value-initialised pairs, which would map an empty name to connect.
constexpr std::array<std::pair<Action, std::string_view>, 9> kActionNames = {{
    {Action::connect, "connect"},
    {Action::notNow, "notNow"},
    {Action::revealConfig, "revealConfig"},
    {Action::revealInFinder, "revealInFinder"},
    {Action::copyInstructions, "copyInstructions"},
    {Action::remove, "remove"},
    {Action::refresh, "refresh"},
    {Action::testLauncher, "testLauncher"},
    {Action::rotate, "rotate"},
}};

// States that share one button layout in actions. The other two fault states, fault_unreachable
// and fault_unregistered_entry, have branches of their own that are tested before this set.
const std::set<std::string_view> kFaultStates = {"fault_config", "fault_legacy_retired", "config_note",
                                                 "legacy_detected", "review_clue", "name_conflict"};
// Codes that concern a file rather than the codex command. hasInstructions offers instructions
// after a failed check only for these, and repoSkipWhy folds those it has no closer words for into
// one phrase.
const std::set<std::string_view> kFileCodes = {"symlink_in_path", "unsupported_location", "cloud_placeholder",
                                               "over_size_cap", "not_regular_file", "unreadable",
                                               "invalid_json", "bad_shape"};

// Uses the same words that causeWords has for a code it doesn't know, so a missing code and an
// unknown one read alike.
std::string cause(const std::optional<ConnectionRowPlan::Found>& found) {
  if (found && found->errorCode) return ConnectionRowPlan::causeWords(*found->errorCode);
  return "it could not be read";
}

// Findings of a client whose check runs only when asked (Codex's, which runs
// the codex command), not asked yet: nothing failed, and the row's note says
// how it is checked.
bool notCheckedYet(const std::optional<ConnectionRowPlan::Found>& found) {
  // An absent errorCode compares unequal to the wrapped text, so a failed record without a code
  // counts as a failure, not as unchecked.
  return found && found->status != "ok" && found->errorCode == std::optional<std::string>("not_checked");
}

// What the findings say when they hold no list: not checked yet, or why the
// check failed.
std::string uncheckedWords(const std::optional<ConnectionRowPlan::Found>& found, const std::string& D) {
  if (notCheckedYet(found)) return D + "'s configuration hasn't been checked yet.";
  return D + "'s configuration couldn't be checked: " + cause(found) + ".";
}

// A value of another type is treated like a missing one, so a caller's value_or default covers
// both cases.
std::optional<std::string> textAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> boolAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Accepts a number written as a fraction and cuts it toward zero, so 2.9 gives 2.
std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double d = it->get<double>();
  // Converting a double outside the range of int64 is undefined behaviour. The limit stays a
  // little below 2^63, about 9.22e18, and infinities and NaN are turned away first.
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::string_view ConnectionRowPlan::rawValue(Action action) {
  for (const auto& [a, raw] : kActionNames)
    if (a == action) return raw;
  // Reached only for an action that has no row in the table.
  return {};
}

// The match is exact, case included; a name not in the table gives nullopt.
std::optional<Action> ConnectionRowPlan::action(std::string_view raw) {
  for (const auto& [a, name] : kActionNames)
    if (name == raw) return a;
  return std::nullopt;
}

// Written out by hand because repoCoverage is a shared pointer: a defaulted comparison would
// compare addresses, and two readings of the same snapshot would differ. A field added to Found
// has to be added here too.
bool ConnectionRowPlan::Found::operator==(const Found& o) const {
  const Json empty = Json::object();
  const Json& a = repoCoverage ? *repoCoverage : empty;
  const Json& b = o.repoCoverage ? *o.repoCoverage : empty;
  return status == o.status && errorCode == o.errorCode && configPath == o.configPath && envSource == o.envSource &&
         viaSymlink == o.viaSymlink && conflictsOurName == o.conflictsOurName && entries == o.entries && a == b &&
         scanGen == o.scanGen && scannedAt == o.scannedAt && observedAt == o.observedAt &&
         kindCounts == o.kindCounts && complete == o.complete && repoComplete == o.repoComplete;
}

// Gives nullopt when the snapshot is absent or unparsable, or when the client has no object with a
// text status in it. Past that point nothing rejects the record: a bad field takes its default,
// and a record whose status isn't "ok" still becomes a Found.
std::optional<ConnectionRowPlan::Found> ConnectionRowPlan::Found::from(const std::optional<std::string>& snapshot,
                                                                       const std::string& client) {
  if (!snapshot) return std::nullopt;
  auto top = parseDocument(*snapshot);
  if (!top || !top->is_object()) return std::nullopt;
  auto clients = top->find("clients");
  if (clients == top->end() || !clients->is_object()) return std::nullopt;
  auto record = clients->find(client);
  if (record == clients->end() || !record->is_object()) return std::nullopt;
  const Json& c = *record;
  auto status = textAt(c, "status");
  if (!status) return std::nullopt;

  Found found;
  found.status = *status;
  found.errorCode = textAt(c, "error_code");
  // Starts as an empty object, so the two reads below take their defaults when the record has no
  // profile.
  Json profile = Json::object();
  if (auto p = c.find("profile"); p != c.end() && p->is_object()) profile = *p;
  found.configPath = textAt(profile, "config_path").value_or("");
  found.envSource = textAt(profile, "env_source").value_or("default");
  found.viaSymlink = boolAt(c, "via_symlink").value_or(false);
  found.conflictsOurName = boolAt(c, "conflicts_our_name").value_or(false);
  // The order of these pairs sets the order of entries: user, project, repo. A list that is
  // missing, as project and repo are in Codex's record, is passed over, and an entry that can't be
  // read is dropped without losing its neighbours.
  for (auto [key, scope] : {std::pair{"user_entries", Scope::user}, std::pair{"project_entries", Scope::project},
                            std::pair{"repo_entries", Scope::repo}}) {
    auto list = c.find(key);
    if (list == c.end() || !list->is_array()) continue;
    for (const auto& e : *list)
      if (auto entry = ConnectionScanEntry::from(e, scope)) found.entries.push_back(std::move(*entry));
  }
  if (auto coverage = c.find("repo_coverage"); coverage != c.end() && coverage->is_object())
    found.repoCoverage = std::make_shared<const Json>(*coverage);
  // The generation and scanned_at belong to the whole snapshot, while observed_at belongs to this
  // client. staleWords weighs the two times separately.
  found.scanGen = integerAt(*top, "scan_gen");
  found.scannedAt = textAt(*top, "scanned_at");
  found.observedAt = textAt(c, "observed_at");
  // The counts are nested by scope and then by kind, and are summed over the scopes here: {"ours":
  // 1} in one scope and {"ours": 2} in another give 3. The scanner counts before it shortens its
  // lists, so the sums can exceed entries.size().
  if (auto facts = c.find("facts"); facts != c.end() && facts->is_object()) {
    if (auto kinds = facts->find("kinds"); kinds != facts->end() && kinds->is_object())
      for (const auto& perScope : *kinds) {
        if (!perScope.is_object()) continue;
        for (auto it = perScope.begin(); it != perScope.end(); ++it)
          if (auto n = integerAt(perScope, it.key().c_str())) found.kindCounts[it.key()] += *n;
      }
    // These stay empty when the fact is absent. The wording tests them with == false, which an
    // empty optional doesn't meet, so a missing fact isn't reported as an incomplete check.
    found.complete = boolAt(*facts, "complete");
    found.repoComplete = boolAt(*facts, "repo_complete");
  }
  return found;
}

// Stale entries of ours are included, so such an entry appears both here and in oursOrStale.
std::vector<ConnectionScanEntry> ConnectionRowPlan::Found::needsLook() const {
  std::vector<ConnectionScanEntry> out;
  for (const auto& e : entries)
    if (e.kind != ConnectionEntryKind::ours) out.push_back(e);
  return out;
}

std::vector<ConnectionScanEntry> ConnectionRowPlan::Found::oursOrStale() const {
  std::vector<ConnectionScanEntry> out;
  for (const auto& e : entries)
    if (e.kind == ConnectionEntryKind::ours || e.kind == ConnectionEntryKind::staleOurs) out.push_back(e);
  return out;
}

// Picks one sentence by state. `now` is used only for scan_stale and must be on the same scale of
// seconds as parseISO8601's result. With no state yet, the scan's own findings are shown if there
// are any.
std::string ConnectionRowPlan::headline(const State& state, const std::string& D, const std::optional<Found>& found,
                                        double now) {
  if (!state) return found ? "Checking… " + scanSummary(*found, D) : "Checking…";
  const std::string& s = *state;
  if (s == "unsupported") return "This copy of Ombrel Viraro can't check " + D + "'s connection.";
  if (s == "credential_unknown")
    return "Ombrel Viraro can't read " + D +
           "'s credential. Unlock your keyring (for example in Passwords and Keys), then click Refresh.";
  if (s == "starting") return "Checking… Ombrel Viraro has just started.";
  if (s == "scan_unknown") return uncheckedWords(found, D);
  if (s == "opted_out") return "Not connected. You chose Not now.";
  if (s == "scan_unknown_unconfigured")
    return uncheckedWords(found, D) + " If you don't use " + D + ", choose Not now / I don't use this.";
  if (s == "scan_stale") return staleWords(D, found, now);
  if (s == "scan_incomplete") return "Couldn't check everything: " + incompleteWords(D, found);
  if (s == "fault_config")
    return "Connected, but " + D +
           "'s configuration doesn't start Ombrel Viraro the way it should. The entries are listed below.";
  if (s == "fault_unreachable")
    return "Connected, but " + D + " hasn't reached Ombrel Viraro in 7 days although you used " + D +
           " on this computer. Click Test launcher. If that works, check whether " + D +
           "'s sandbox blocks local app connections, then start a new " + D + " session.";
  if (s == "config_note") return "Connected. " + D + "'s configuration also has an old or extra memory entry.";
  if (s == "review_clue") return "One entry in " + D + "'s configuration looks like an old memory setup. Check it.";
  if (s == "connected_active") return "Connected, and " + D + " is using it.";
  if (s == "connected_idle") return "Connected. " + D + " hasn't been used on this computer in the last 7 days.";
  if (s == "waiting_new_session") return "Connected. Start a new " + D + " session to use it.";
  if (s == "waiting_first_use") return "Connected. Waiting for " + D + " to use it.";
  if (s == "fault_unregistered_entry")
    return D + "'s configuration starts Ombrel Viraro, but this computer has no credential for it. Click Connect.";
  if (s == "fault_legacy_retired") return D + " uses an old Ombrel Viraro setup that no longer works.";
  if (s == "legacy_detected") return "Not connected. " + D + " has an old memory setup that no longer works.";
  if (s == "name_conflict") return "Not connected. Another program already uses the name vesk-memory in " + D + ".";
  if (s == "not_connected_active") return "Not connected. You use " + D + " on this computer.";
  if (s == "not_connected_idle") return "Not connected.";
  // A state name without a branch above ends here, without the scan summary.
  return "Checking…";
}

std::string ConnectionRowPlan::updating(const std::string& display, const std::optional<Found>& found) {
  return found ? "Updating… " + scanSummary(*found, display) : "Updating…";
}

std::string ConnectionRowPlan::awaitingLibrary(const std::string& display, const Found& found) {
  return scanSummary(found, display) + " The library's own check of the connection follows once the library answers.";
}

// Prefers kindCounts to the lists, which may have been shortened. With ours 1 and another kind 2
// it says that the configuration starts the app and that there are 2 other entries to look at.
std::string ConnectionRowPlan::scanSummary(const Found& found, const std::string& D) {
  if (found.status != "ok") return uncheckedWords(found, D);
  std::int64_t ours = 0, other = 0;
  if (!found.kindCounts.empty()) {
    // The conditional picks which counter to add to. Every key but "ours" goes to `other`, which
    // matches what needsLook returns in the branch below.
    for (const auto& [key, n] : found.kindCounts) (key == "ours" ? ours : other) += n;
  } else {
    for (const auto& e : found.entries)
      if (e.kind == ConnectionEntryKind::ours) ++ours;
    other = static_cast<std::int64_t>(found.needsLook().size());
  }
  std::string out = ours >= 1 ? "The configuration starts Ombrel Viraro." : "No entry starts Ombrel Viraro.";
  if (other > 0) out += " " + std::to_string(other) + " other entr" + (other == 1 ? "y" : "ies") + " to look at.";
  if (found.complete == false) out += " Not everything could be checked.";
  return out;
}

// Each branch lists its buttons in the order wanted, without minding whether instructions exist;
// the end of the function removes copyInstructions if there are none, and then any repeats. The
// order of the result is therefore the order in which the branches add.
std::vector<Action> ConnectionRowPlan::actions(const State& state, const std::optional<Found>& found,
                                               bool registered) {
  // A client the helper registered whose configuration has no entry of ours
  // (a Connect that ended before it wrote one) is connected by Connect again.
  const bool halfConnected = registered && found && !found->conflictsOurName && found->oursOrStale().empty();
  // The closing buttons depend on registration: a registered client can be tested, rotated and
  // removed, any other can be connected.
  const std::vector<Action> tail = registered ? std::vector{Action::testLauncher, Action::rotate, Action::remove}
                                              : std::vector{Action::connect};
  Action reveal = Action::revealConfig;
  // Decides which file to point at from the entries that need a look, or from all entries if none
  // do. Finder is chosen only when all of them lie in project folders. The emptiness test matters
  // because all_of is true for an empty list.
  if (found) {
    auto look = found->needsLook();
    if (look.empty()) look = found->entries;
    if (!look.empty() && std::all_of(look.begin(), look.end(), [](const auto& e) { return e.scope == Scope::repo; }))
      reveal = Action::revealInFinder;
  }
  std::vector<Action> list;
  auto add = [&](std::initializer_list<Action> more) { list.insert(list.end(), more); };
  auto addTail = [&] { list.insert(list.end(), tail.begin(), tail.end()); };
  // Connect comes before the registered tail for a half-connected client. For an unregistered one
  // halfConnected is false, and the tail itself supplies Connect.
  auto addConnectedTail = [&] {
    if (halfConnected) list.push_back(Action::connect);
    addTail();
  };
  const std::string s = state.value_or("");
  if (!state || s == "starting" || s == "unsupported") {
    addConnectedTail();
    add({Action::refresh});
  } else if (s == "credential_unknown" || s == "scan_stale" || s == "scan_incomplete") {
    add({Action::refresh});
  } else if (s == "not_connected_active") {
    add({Action::connect, Action::notNow, Action::refresh});
  } else if (s == "not_connected_idle" || s == "opted_out") {
    add({Action::connect, Action::refresh});
  } else if (s == "scan_unknown_unconfigured") {
    // Connect checks a client not checked yet on its way.
    if (notCheckedYet(found)) add({Action::connect});
    add({Action::notNow, Action::revealConfig, Action::refresh});
  } else if (s == "scan_unknown") {
    if (notCheckedYet(found)) addTail();
    add({Action::revealConfig, Action::copyInstructions, Action::refresh});
  } else if (s == "fault_unreachable") {
    add({Action::testLauncher, Action::refresh});
    // Test launcher already stands first, so it is left out of the tail. A registered client gets
    // testLauncher, refresh, rotate, remove; an unregistered one gets testLauncher, refresh,
    // connect.
    for (auto a : tail)
      if (a != Action::testLauncher) list.push_back(a);
  } else if (s == "fault_unregistered_entry") {
    // Remove is offered here only if there is at least one entry of ours, current or stale, and
    // all of them have user scope. Otherwise the row points to the file and the instructions
    // instead.
    bool userOnly = false;
    if (found) {
      auto ours = found->oursOrStale();
      userOnly = !ours.empty() && std::all_of(ours.begin(), ours.end(),
                                              [](const auto& e) { return e.scope == Scope::user; });
    }
    if (userOnly) add({Action::connect, Action::remove, Action::refresh});
    else add({Action::connect, reveal, Action::copyInstructions, Action::refresh});
  } else if (kFaultStates.contains(s)) {
    add({reveal, Action::copyInstructions});
    // Connect is held back while another program holds our name in the configuration.
    if (!registered && !(found && found->conflictsOurName)) add({Action::connect});
    add({Action::refresh});
    if (registered) addTail();
  } else {
    addConnectedTail();
    add({Action::refresh});
  }
  if (!hasInstructions(state, found)) std::erase(list, Action::copyInstructions);
  // Keeps the first of equal actions in its place. The search covers the whole result, since
  // std::unique would catch only neighbours.
  std::vector<Action> unique;
  for (auto a : list)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  return unique;
}

// After a good check, there are instructions if something is removable; after a failed one, if the
// cause is one of kFileCodes. A failed codex command therefore gives none.
bool ConnectionRowPlan::hasInstructions(const State& state, const std::optional<Found>& found) {
  if (!found) return false;
  if (found->status == "ok") return !removable(*found, state).empty();
  return found->errorCode && kFileCodes.contains(*found->errorCode);
}

// The state is left unnamed because the result depends on the entry's kind alone.
std::vector<ConnectionScanEntry> ConnectionRowPlan::removable(const Found& found, const State&) {
  std::vector<ConnectionScanEntry> out;
  for (const auto& e : found.entries)
    if (e.kind == ConnectionEntryKind::provenLegacy) out.push_back(e);
  return out;
}

// Returns a clause without a full stop, since uncheckedWords puts it after a colon and ends the
// sentence itself.
std::string ConnectionRowPlan::causeWords(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"symlink_in_path", "it's reached through a link this app won't follow"},
      {"unsupported_location", "it's on an external, network or cloud folder"},
      {"cloud_placeholder", "it's a cloud placeholder that isn't downloaded"},
      {"over_size_cap", "it's too large to check"},
      {"not_regular_file", "it isn't a regular file"},
      {"unreadable", "it can't be read"},
      {"invalid_json", "it isn't valid JSON"},
      {"bad_shape", "it isn't in the shape the client writes"},
      {"cli_missing", "there's a config.toml but no codex command to read it"},
      {"cli_unverified",
       "the codex command found isn't one this app will run (it must be in a usual install folder, belong to you "
       "or the system, and not be writable by others)"},
      {"cli_failed", "`codex mcp list` failed"},
      {"cli_timeout", "`codex mcp list` took too long"},
      {"cli_bad_output", "`codex mcp list` answered in a shape this app doesn't know"},
      {"config_changed_during_scan", "it changed while it was being checked"},
      {"not_checked", "it hasn't been checked yet. Click Refresh to check it"},
      {"deadline_reached", "the check ran out of time"},
      {"cap_reached", "the check found more than it can report"},
  };
  auto it = words.find(code);
  return it == words.end() ? "it could not be read" : it->second;
}

// The order of the tests is the priority: {"invalid_json", "deadline_reached"} gives "ran out of
// time". The link and location codes are also in kFileCodes, so they must be tested before the
// general file phrase. Nullopt means no code is known, and incompleteWords then leaves out the
// brackets.
std::optional<std::string> ConnectionRowPlan::repoSkipWhy(const std::vector<std::string>& codes) {
  auto has = [&](std::string_view c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
  if (has("deadline_reached")) return "ran out of time";
  if (has("cap_reached")) return "a file was too large, or there were too many";
  if (has("symlink_in_path")) return "a link led outside the folders you chose";
  if (has("unsupported_location")) return "a chosen folder is no longer a local folder";
  if (std::any_of(codes.begin(), codes.end(), [](const auto& c) { return kFileCodes.contains(c); }))
    return "a settings file couldn't be read";
  if (has("outside_approved_roots")) return "outside the folders you chose";
  return std::nullopt;
}

// Cuts to whole units and doesn't round: 7199 seconds is "1 hour" and 172799 seconds is "1 day".
std::string ConnectionRowPlan::ageWords(double seconds) {
  const double whole = std::trunc(seconds);
  // Written as a negation so that NaN ends here too, before the conversions to an integer;
  // negative ages also end here.
  if (!(whole >= 60)) return "less than a minute";
  auto phrase = [](std::int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (whole < 3600) return phrase(static_cast<std::int64_t>(whole / 60), "minute");
  if (whole < 86400) return phrase(static_cast<std::int64_t>(whole / 3600), "hour");
  return phrase(static_cast<std::int64_t>(whole / 86400), "day");
}

// The longer sentence needs an observed_at within 7200 seconds of `now` and a scanned_at more than
// 604800 seconds from it. With 3600 and 691200 seconds it says "8 days ago". A missing or
// unparsable time gives the short sentence.
std::string ConnectionRowPlan::staleWords(const std::string& D, const std::optional<Found>& found, double now) {
  const std::string notChecked = "Not checked in the last two hours. Click Refresh.";
  std::optional<double> observed = found && found->observedAt ? yorv::parseISO8601(*found->observedAt) : std::nullopt;
  if (!observed || std::fabs(now - *observed) > 7200) return notChecked;
  // `found` can be dereferenced here because `observed` holds a value only when `found` does.
  std::optional<double> scanned = found->scannedAt ? yorv::parseISO8601(*found->scannedAt) : std::nullopt;
  if (!scanned) return notChecked;
  if (std::fabs(now - *scanned) > 604800)
    return D + " was last checked " + ageWords(now - *scanned) +
           " ago, and a check over 7 days old isn't relied on. Click Refresh to check it again.";
  return notChecked;
}

// A configuration not read to the end is reported ahead of skipped project folders, so the row
// names one cause even when both flags are false.
std::string ConnectionRowPlan::incompleteWords(const std::string& D, const std::optional<Found>& found) {
  if (!found) return "part of the check didn't finish. Click Refresh.";
  if (found->complete == false)
    return "the check ran out of time before it had read all of " + D + "'s configuration. Click Refresh.";
  if (found->repoComplete == false) {
    std::vector<std::string> codes;
    // One item that isn't text makes the whole list unused. The sentence is still written, but
    // without its reason in brackets.
    if (found->repoCoverage)
      if (auto list = found->repoCoverage->find("skip_codes");
          list != found->repoCoverage->end() && list->is_array() &&
          std::all_of(list->begin(), list->end(), [](const Json& c) { return c.is_string(); }))
        for (const auto& c : *list) codes.push_back(c.get<std::string>());
    std::string out = "some project folders weren't checked";
    if (auto why = repoSkipWhy(codes)) out += " (" + *why + ")";
    return out + ". Click Refresh. If it happens again, click Choose project folders… and pick fewer folders.";
  }
  return "part of the check didn't finish. Click Refresh.";
}

}  // namespace shell
