/*
 * Keeps a history of each confirmed fault in the JSON record and decides from it which faults to
 * announce. decide reads the stored histories through observation, extends them by the current
 * scan with advance and writes them back with object, then tests them for an announcement. No
 * state is held here, so the caller must save the returned record and pass it in again next time.
 * Once the notifier has reported, settle stores either the cooldown times or the reason for
 * non-delivery, and answered later resolves the entries that waited for the user's permission.
 */
#include "ConnectionFaultNotice.hpp"
#include "YorvJSON.hpp"

#include <set>

#include "YorvFormat.hpp"

namespace shell {

using yorv::Json;

namespace {

// The pointer leads into `object`, so it is valid only while that object lives and the member is
// not erased or replaced.
const Json* noticeMember(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> timeOf(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return yorv::parseISO8601(value->get_ref<const std::string&>());
}

std::optional<double> timeOf(const std::string& text) { return yorv::parseISO8601(text); }

Json objectOrEmpty(const Json& record, const std::string& key) {
  const Json* v = noticeMember(record, key);
  return v && v->is_object() ? *v : Json::object();
}

// All or nothing: one element that is not an integer rejects the whole list, so a damaged history
// is never used in part.
std::optional<std::vector<std::int64_t>> integers(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& e : value) {
    auto i = jsonInteger(&e);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

// Counts scans rather than entries: {5, 5, 6} gives 2, so a generation listed twice does not pass
// for a second scan.
std::size_t distinct(const std::vector<std::int64_t>& values) {
  return std::set<std::int64_t>(values.begin(), values.end()).size();
}

// settle handles delivered before it gets here. answered looks for the exact word
// "not_determined", so the two must change together.
const char* whyOf(YorvDeliveryOutcome outcome) {
  switch (outcome) {
    case YorvDeliveryOutcome::notDetermined: return "not_determined";
    // The record keeps the word its readers know for a notice not shown.
    case YorvDeliveryOutcome::notAuthorized:
    case YorvDeliveryOutcome::noService: return "not_authorized";
    default: return "request_failed";
  }
}

}  // namespace

Json ConnectionFaultNotice::Observation::object() const {
  Json o = Json::object();
  o["first_scan_gen"] = firstScanGen;
  o["first_scanned_at"] = firstScannedAt;
  o["last_scan_gen"] = lastScanGen;
  o["last_scanned_at"] = lastScannedAt;
  o["scan_gens"] = scanGens;
  o["machine_key"] = machineKey;
  o["profile_id"] = profileId ? Json(*profileId) : Json(nullptr);
  if (afterGap) o["after_gap"] = *afterGap;
  return o;
}

// Returns nothing if a required member is missing or malformed; decide then drops the stored entry
// and starts the history again. profile_id and after_gap may be absent or null, but an empty
// after_gap list is refused.
std::optional<ConnectionFaultNotice::Observation> ConnectionFaultNotice::observation(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Observation o;
  auto first = jsonInteger(noticeMember(value, "first_scan_gen"));
  auto last = jsonInteger(noticeMember(value, "last_scan_gen"));
  if (!first || !last) return std::nullopt;
  o.firstScanGen = *first;
  o.lastScanGen = *last;
  const Json* firstAt = noticeMember(value, "first_scanned_at");
  const Json* lastAt = noticeMember(value, "last_scanned_at");
  if (!timeOf(firstAt) || !timeOf(lastAt)) return std::nullopt;
  o.firstScannedAt = firstAt->get<std::string>();
  o.lastScannedAt = lastAt->get<std::string>();
  const Json* gens = noticeMember(value, "scan_gens");
  auto scanGens = gens ? integers(*gens) : std::nullopt;
  if (!scanGens) return std::nullopt;
  o.scanGens = std::move(*scanGens);
  const Json* key = noticeMember(value, "machine_key");
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  o.machineKey = key->get<std::string>();
  const Json* profile = noticeMember(value, "profile_id");
  if (profile && !profile->is_null()) {
    if (!profile->is_string()) return std::nullopt;
    o.profileId = profile->get<std::string>();
  }
  const Json* gap = noticeMember(value, "after_gap");
  if (gap && !gap->is_null()) {
    auto list = integers(*gap);
    if (!list || list->empty()) return std::nullopt;
    o.afterGap = std::move(*list);
  }
  return o;
}

// Returns the history unchanged for a scan already counted or one older than the last. Nothing is
// returned when the generation did not grow although the time is not earlier, as when numbering
// restarted; decide then begins afresh from this scan.
std::optional<ConnectionFaultNotice::Observation> ConnectionFaultNotice::advance(const Observation& obs,
                                                                                 std::int64_t gen,
                                                                                 const std::string& text, double at) {
  auto lastAt = timeOf(obs.lastScannedAt);
  if (!lastAt) return std::nullopt;
  if (gen == obs.lastScanGen && text == obs.lastScannedAt) return obs;
  if (at < *lastAt) return obs;
  if (obs.lastScanGen < gen) {
    Observation next = obs;
    next.scanGens.push_back(gen);
    // Only the list is trimmed. The first scan's generation and time stay, so the span is still
    // measured from the first sighting.
    if (next.scanGens.size() > keptGenerations)
      next.scanGens.erase(next.scanGens.begin(), next.scanGens.end() - static_cast<std::ptrdiff_t>(keptGenerations));
    // With scans at hour 0 (generation 5) and hour 17 (generation 6), the 17-hour pause sets
    // afterGap to {6}. Generation 7 at hour 25 makes it {6, 7}, two distinct scans, and clears it.
    // Had generation 7 come at hour 34, another 17-hour pause would have restarted it as {7}.
    if (at - *lastAt > gapSeconds) {
      next.afterGap = std::vector<std::int64_t>{gen};
    } else if (next.afterGap) {
      next.afterGap->push_back(gen);
      if (distinct(*next.afterGap) >= 2) next.afterGap.reset();
    }
    next.lastScanGen = gen;
    next.lastScannedAt = text;
    return next;
  }
  return std::nullopt;
}

// No stored time means never announced, so the fault may be told. A value that is present but
// unreadable blocks the announcement, which errs towards silence.
bool ConnectionFaultNotice::cooled(const Json* value, double now) {
  if (!value) return true;
  auto at = timeOf(value);
  if (!at) return false;
  return now - *at >= cooldownSeconds;
}

ConnectionFaultNotice::Decision ConnectionFaultNotice::decide(const AgentConnectionsReading& reading,
                                                              const Json& record, double now, bool enabled,
                                                              const std::optional<std::string>& machineKey) {
  const Json oldObserved = objectOrEmpty(record, "observed");
  Json undelivered = objectOrEmpty(record, "undelivered");
  const Json lastNotified = objectOrEmpty(record, "last_notified_at");
  const Json lastClientNotified = objectOrEmpty(record, "last_client_notified_at");

  Json observed = Json::object();
  // A client missing from the reading keeps its histories. One that is listed keeps only the
  // history of its present state, so a fault that goes away and returns must build up its scans
  // again.
  for (auto it = oldObserved.begin(); it != oldObserved.end(); ++it) {
    if (!observation(it.value())) continue;
    const std::string& key = it.key();
    const std::string client = key.substr(0, key.find(':'));
    auto entry = reading.clients.find(client);
    if (entry == reading.clients.end() || entry->second.client + ":" + entry->second.state == key)
      observed[key] = it.value();
  }

  struct Scan {
    std::int64_t gen;
    std::string text;
    double at;
  };
  std::optional<Scan> scan;
  if (reading.scanGen && reading.scannedAt)
    if (auto at = timeOf(*reading.scannedAt)) scan = Scan{*reading.scanGen, *reading.scannedAt, *at};

  Decision decision;
  for (const auto& [id, entry] : reading.clients) {
    const std::string faultKey = id + ":" + entry.state;
    if (undelivered.contains(id)) {
      const Json& u = undelivered[id];
      const Json* state = noticeMember(u, "state");
      // The reason for non-delivery belongs to one fault, so it goes once the client is in another
      // state or the entry is malformed.
      if (!(u.is_object() && state && state->is_string() && state->get_ref<const std::string&>() == entry.state))
        undelivered.erase(id);
    }
    if (!AgentConnectionClientReading::confirmedFaults().contains(entry.state)) continue;
    // Without a dated scan or a machine key nothing can be counted; the history copied into
    // `observed` above stays as it was.
    if (!scan || !machineKey) continue;

    Observation fresh;
    fresh.firstScanGen = fresh.lastScanGen = scan->gen;
    fresh.firstScannedAt = fresh.lastScannedAt = scan->text;
    fresh.scanGens = {scan->gen};
    fresh.machineKey = *machineKey;
    fresh.profileId = entry.profileId;

    Observation used = fresh;
    const Json* oldValue = noticeMember(oldObserved, faultKey);
    auto old = oldValue ? observation(*oldValue) : std::nullopt;
    // Scans from another computer or profile do not count towards this fault, so a mismatch leaves
    // the fresh one-scan history in use.
    if (old && old->machineKey == *machineKey && old->profileId == entry.profileId)
      used = advance(*old, scan->gen, scan->text, scan->at).value_or(fresh);
    observed[faultKey] = used.object();

    auto firstAt = timeOf(used.firstScannedAt);
    auto lastAt = timeOf(used.lastScannedAt);
    // Generations 5, 6 and 7 at hours 0, 12 and 24 pass the scan tests: several distinct scans, no
    // open gap and a span of exactly 24 hours. `enabled` matters only here, so histories keep
    // growing while notices are off.
    bool announce = distinct(used.scanGens) >= 2 && !used.afterGap && firstAt && lastAt &&
                    *lastAt - *firstAt >= spanSeconds &&
                    !(entry.state == "fault_unreachable" && entry.activeDays7d <= 1) &&
                    cooled(noticeMember(lastNotified, faultKey), now) && cooled(noticeMember(lastClientNotified, id), now) &&
                    enabled;
    if (announce) decision.fires.push_back(Fire{id, entry.state});
  }

  Json next = record.is_object() ? record : Json::object();
  // An empty object is not added where the record had no such member. Otherwise a first run
  // without faults would turn {} into a record with two empty members and count as changed,
  // causing a needless write.
  auto place = [&](const char* key, Json value) {
    if (!noticeMember(record, key) && value.empty()) next.erase(key);
    else next[key] = std::move(value);
  };
  place("observed", std::move(observed));
  place("undelivered", std::move(undelivered));
  decision.changed = next != record;
  decision.record = std::move(next);
  return decision;
}

// Only a delivered notice starts the cooldowns, one for the fault and one for the client; after
// any other outcome the fault can fire again.
Json ConnectionFaultNotice::settle(Json record, const Fire& fire, YorvDeliveryOutcome outcome, double now) {
  if (!record.is_object()) record = Json::object();
  const std::string at = yorv::iso8601(now);
  Json undelivered = objectOrEmpty(record, "undelivered");
  if (outcome == YorvDeliveryOutcome::delivered) {
    Json notified = objectOrEmpty(record, "last_notified_at");
    Json clientNotified = objectOrEmpty(record, "last_client_notified_at");
    notified[fire.faultKey()] = at;
    clientNotified[fire.client] = at;
    record["last_notified_at"] = std::move(notified);
    record["last_client_notified_at"] = std::move(clientNotified);
    undelivered.erase(fire.client);
    if (!undelivered.empty() || record.contains("undelivered")) record["undelivered"] = std::move(undelivered);
    return record;
  }
  const std::string why = whyOf(outcome);
  const Json* existing = noticeMember(undelivered, fire.client);
  if (existing && existing->is_object()) {
    const Json* state = noticeMember(*existing, "state");
    const Json* oldWhy = noticeMember(*existing, "why");
    // The same failure again keeps its first time and returns the record untouched, so the caller
    // can see there is nothing to save.
    if (state && *state == fire.state && oldWhy && *oldWhy == why && timeOf(noticeMember(*existing, "at"))) return record;
  }
  undelivered[fire.client] = Json{{"state", fire.state}, {"at", at}, {"why", why}};
  record["undelivered"] = std::move(undelivered);
  return record;
}

Json ConnectionFaultNotice::answered(Json record, bool granted) {
  const Json* u = noticeMember(record, "undelivered");
  if (!u || !u->is_object()) return record;
  Json undelivered = *u;
  for (auto it = undelivered.begin(); it != undelivered.end();) {
    Json& entry = it.value();
    const Json* why = noticeMember(entry, "why");
    if (entry.is_object() && why && *why == "not_determined") {
      // A grant removes the waiting entry. A refusal keeps it with its time and changes only the
      // reason; entries with other reasons are left alone.
      if (granted) {
        it = undelivered.erase(it);
        continue;
      }
      entry["why"] = "not_authorized";
    }
    ++it;
  }
  record["undelivered"] = std::move(undelivered);
  return record;
}

}  // namespace shell
