#include "integrations/pane/ConnectionFindings.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvFormat.hpp"
#include "connections/AgentCredentials.hpp"
#include "connections/MCPSafePath.hpp"

#include <nlohmann/json.hpp>

#include <numeric>

namespace shell {

using yorv::YorvMCPClient;

std::string ConnectionFindings::when(const std::optional<std::string>& text, bool known, std::string_view locale,
                                     std::string_view zone) {
  if (!known) return "not known yet";
  if (!text || text->empty()) return "never";
  auto instant = yorv::parseISO8601(*text);
  if (!instant) return *text;
  return platform::formatMediumDateShortTime(*instant, locale, zone);
}

bool ConnectionFindings::sameFindings(const ConnectionRowPlan::Found& a, const ConnectionRowPlan::Found& b) {
  auto undated = [](ConnectionRowPlan::Found found) {
    found.scanGen.reset();
    found.scannedAt.reset();
    found.observedAt.reset();
    return found;
  };
  return undated(a) == undated(b);
}

std::string ConnectionFindings::shownPath(const std::string& path, const std::string& home) {
  const auto normalHome = MCPSafePath::normalize(home);
  const auto normalPath = MCPSafePath::normalize(path);
  if (normalPath == normalHome) return "~";
  if (normalHome != "/" && normalPath.starts_with(normalHome + "/")) return "~" + normalPath.substr(normalHome.size());
  return path;
}

std::string ConnectionFindings::withoutControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // U+0080 to U+009F
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> ConnectionFindings::entries(const ConnectionRowPlan::Found& found, const std::string& home) {
  std::vector<std::string> lines;
  for (const auto& entry : found.entries) {
    if (lines.size() == entryLines) break;
    std::string where = shownPath(entry.configPath, home);
    if (entry.scope == ConnectionScanEntry::Scope::project)
      where += ", project " + ConnectionRowPlan::tilde(entry.dir.value_or(""), home);
    lines.push_back(withoutControls("\u2022 " + entry.name + " " + ConnectionRowPlan::entryWords(entry.code) +
                                    " \u2014 " + where));
  }
  const std::int64_t counted = std::accumulate(found.kindCounts.begin(), found.kindCounts.end(), std::int64_t{0},
                                               [](std::int64_t sum, const auto& kind) { return sum + kind.second; });
  const std::int64_t total = std::max(static_cast<std::int64_t>(found.entries.size()), counted);
  const std::int64_t more = total - static_cast<std::int64_t>(lines.size());
  if (more > 0)
    lines.push_back("\u2026 and " + std::to_string(more) + " more entr" + (more == 1 ? "y" : "ies") +
                    " in the same files.");
  return lines;
}

namespace {

// Whether a row's headline is its client's state's own sentence rather than
// the library's words. The helper's newest word on a credential outranks
// what the library last said of the connection: a client the keyring keeps
// locked or whose credential is gone says so, and so does one whose
// library's check has not answered since its state changed. Where the
// library says the same fact, the state's words say it as every other place
// does; so they do for the library's words on a credential, which the
// helper knows first.
bool sharedSays(const AgentClientState& shared, const ConnectionRowPlan::State& library, bool stale) {
  using Kind = AgentClientState::Kind;
  if (shared.needsPerson()) return true;
  if (shared.kind == Kind::unknown) return false;
  if (stale) return true;
  const std::string said = library.value_or("");
  if (said == "credential_unknown" || said == "fault_unregistered_entry") return true;
  return shared.kind == Kind::notConnected && said == "not_connected_idle";
}

}  // namespace

ConnectionFindings::Result ConnectionFindings::compute(const Inputs& in) {
  Result result;
  result.notify = AgentConnectionNoticeFile::notifyEnabled(in.notice);
  std::map<std::string, ConnectionRowPlan::State> states;
  for (auto client : yorv::YorvMCPClients::harnesses) {
    const std::string raw(yorv::rawValue(client));
    const std::string display = yorv::YorvMCPClients::display(client);
    Row row;
    row.found = ConnectionRowPlan::Found::from(in.snapshot, raw);
    bool settled = false;  // on the scan's findings alone

    std::optional<AgentConnectionClientReading> clientReading;
    if (in.reading) {
      auto it = in.reading->clients.find(raw);
      if (it != in.reading->clients.end()) clientReading = it->second;
    }
    const auto settledFound = in.settled.find(client);
    const bool sameFound =
        row.found && settledFound != in.settled.end() && sameFindings(*row.found, settledFound->second);
    const bool sameAsSettled = in.reading && sameFound;
    // No reading yet (the library restarts for another client's change, or
    // its reading is on the way): a client whose findings did not change
    // keeps what the library said of it last, while its own state still
    // holds. A library that answered without one says nothing to keep.
    const auto kept = in.settledReading.find(client);
    const bool keepsReading = !in.reading && (in.readingAwaited || !in.libraryAnswered) && sameFound &&
                              kept != in.settledReading.end() && !(in.stale && in.stale(client));
    if (keepsReading) clientReading = kept->second;
    if (in.reading && in.reading->unavailable) {
      row.state = "unsupported";
    } else if (!row.found || sameAsSettled || keepsReading ||
               (in.reading && in.reading->scanGen && row.found->scanGen &&
                *in.reading->scanGen == *row.found->scanGen)) {
      if (clientReading) row.state = clientReading->state;
    } else if (!in.reading && !in.readingAwaited) {
      // No reading is coming: the row says what the scan found rather than
      // waiting for one, and that the library's own check waits for the
      // library only while it is stopped, not yet open or did not answer.
      settled = true;
      row.waitsForLibrary = !in.libraryAnswered;
    } else {
      row.updating = true;
      if (in.reading) result.freshReadingWanted = true;
    }
    if (!row.updating && clientReading && row.state && clientReading->state == *row.state) row.reading = clientReading;
    if (row.reading) states[raw] = row.reading->state;

    row.headline = row.updating          ? ConnectionRowPlan::updating(display, row.found)
                   : row.waitsForLibrary ? ConnectionRowPlan::awaitingLibrary(display, *row.found)
                   : settled             ? ConnectionRowPlan::scanSummary(*row.found, display)
                                         : ConnectionRowPlan::headline(row.state, display, row.found, in.now);
    row.fault = row.reading && row.reading->severity == AgentConnectionSeverity::fault;
    const AgentClientState shared{client, in.state ? in.state(client) : AgentClientState::Kind::unknown};
    row.shared = sharedSays(shared, row.state, in.stale && in.stale(client));
    if (row.shared) {
      row.headline = shared.sentence();
      row.fault = shared.needsPerson();
    }

    const bool known = row.reading.has_value();
    const auto removedAt = in.removedAt ? in.removedAt(client) : std::nullopt;
    // A time from before the client was last taken out is not of its
    // connection now.
    auto since = [&](std::optional<std::string> text) -> std::optional<std::string> {
      if (!text || !removedAt) return text;
      const auto instant = yorv::parseISO8601(*text);
      return instant && *instant <= *removedAt ? std::nullopt : text;
    };
    std::vector<std::string> times = {
        "Last bridge check-in: " + when(known ? since(row.reading->lastReachedAt) : std::nullopt, known),
        "Last memory call: " + when(known ? since(row.reading->lastToolOkAt) : std::nullopt, known),
        "Launcher last started: " +
            when(in.launcherLastStarted ? since(in.launcherLastStarted(client)) : std::nullopt, true)};
    if (auto note = ConnectionRowPlan::checkedNote(row.found, raw, in.now)) times.push_back(*note);
    const ConnectionRowPlan::State readingState =
        row.reading ? ConnectionRowPlan::State(row.reading->state) : std::nullopt;
    if (auto note = ConnectionRowPlan::undeliveredNote(in.notice, raw, readingState)) times.push_back(*note);
    if (in.publishFailure)
      times.push_back("The last check couldn't save its result: " + *in.publishFailure + ". " +
                      "What is shown is from the check before it.");
    for (std::size_t i = 0; i < times.size(); ++i) row.times += (i ? "\n" : "") + times[i];

    row.profile = row.found ? ConnectionRowPlan::profileNote(*row.found, raw, in.home) : "Not checked yet.";
    if (client == YorvMCPClient::claudeCode) {
      auto note = ConnectionRowPlan::coverageNote(row.found ? row.found->repoCoverage.get() : nullptr);
      row.coverage = note ? *note : "Settings kept inside project folders aren't checked yet.";
    }
    if (row.found) row.entries = entries(*row.found, in.home);
    row.instructions = ConnectionRowPlan::instructions(row.state, row.found, raw, display, in.home);
    const bool registered = in.registered && in.registered(client);
    row.actions = ConnectionRowPlan::actions(row.state, row.found, registered);
    // A row that says its client's state offers what that state offers,
    // whatever the library's last words offered: a client the library has
    // no word on yet, or, for a credential that is gone, an entry that
    // starts the launcher without one (by the scan's findings alone). A
    // locked row keeps its Connect as at the Finish page.
    if (row.shared) {
      const bool gone = shared.kind == AgentClientState::Kind::missing && row.found && !row.found->oursOrStale().empty();
      row.actions = ConnectionRowPlan::actions(gone ? ConnectionRowPlan::State("fault_unregistered_entry") : std::nullopt,
                                               row.found, shared.kind == AgentClientState::Kind::connected);
    }
    row.notNowTitle =
        row.reading && row.reading->state == "scan_unknown_unconfigured" ? "Not now / I don't use this" : "Not now";
    result.rows.emplace(client, std::move(row));
  }
  result.allowNotifications = ConnectionRowPlan::wantsPermission(in.notice, states);
  return result;
}

}  // namespace shell
