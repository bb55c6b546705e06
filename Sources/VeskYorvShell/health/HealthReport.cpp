/*
 * Turns a health body into a reading: either a headline with sorted lanes, or an unavailable
 * reading with a fixed sentence. parse() checks the envelope, leaves out excluded and unavailable
 * checks, and builds a lane from what remains. The list methods of HealthReading then filter those
 * lanes through select(), with needsUser() drawing the line between attention and notes. url() and
 * loopbackOrigin() decide which addresses may be polled at all. Nothing here keeps state between
 * calls, so parsing can run on a worker thread.
 */
#include "health/HealthReport.hpp"
#include "health/AgentConnectionsReading.hpp"

#include "Http.hpp"
#include "Text.hpp"
#include "YorvJSON.hpp"
#include "YorvTrim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace shell {

namespace {

using yorv::Json;

constexpr const char* kUnreadable = "The health report could not be read.";
// Also serves as a marker: isRefusal() compares against this text, and HealthPoller renews its
// token on a match. Another failure must not reuse the sentence.
constexpr const char* kRefused = "The health check was refused.";
constexpr const char* kNoChecks = "The health report listed no checks.";
constexpr const char* kPlaceholderLabel = "A background check needs a look";

// Callers make sure that the value is an object before they look into it.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringAt(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The words between runs of white space and line breaks, joined by single
// spaces. JSON text is well-formed UTF-8, so a lead byte gives the length.
std::string collapsedWhitespace(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view character = s.substr(i, n);
    const auto decoded = platform::scalars(character);
    if (decoded.size() == 1 && platform::isWhitespaceOrNewline(decoded.front())) {
      // Set only once something has been written, which drops leading blanks; trailing ones vanish
      // because a space is written just before the next word. Two blanks, "a", a line break and
      // "b" give "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out += character;
    }
    i += n;
  }
  return out;
}

// One decimal is kept, so 12.34 becomes "12.3% free". A negative or non-finite number gives no
// badge rather than a misleading one.
std::optional<std::string> badge(const Json* freePct) {
  if (!freePct || !freePct->is_number()) return std::nullopt;
  double value = freePct->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  if (value == 0) value = 0;  // minus zero reads as zero
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%% free", value);
  return std::string(buf);
}

// Clamps instead of failing, so the result is never negative: -4 gives 0, 2.7 gives 2, and 1e30
// gives INT64_MAX. The unsigned case comes first so that a value above INT64_MAX saturates instead
// of going through the signed read.
std::int64_t faultCount(const Json* value) {
  if (!value || !value->is_number()) return 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return std::max<std::int64_t>(0, value->get<std::int64_t>());
  const double d = std::trunc(value->get<double>());
  if (std::isnan(d) || d <= 0) return 0;
  return d >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(d);
}

// Stands in for a check that is not an object. The check stays visible as unknown instead of
// disappearing, which also keeps the default headline from saying that all is good.
HealthLane placeholder(const std::string& key) {
  HealthLane lane;
  lane.key = key;
  lane.status = HealthStatus::unknown;
  lane.label = kPlaceholderLabel;
  lane.reason = "This check sent nothing readable.";
  return lane;
}

HealthLane lane(const std::string& key, const Json& check) {
  HealthLane lane;
  lane.key = key;
  const auto word = stringAt(member(check, "status"));
  // A missing or unrecognised status word becomes unknown, never green.
  lane.status = word ? healthStatus(*word).value_or(HealthStatus::unknown) : HealthStatus::unknown;
  // A fault of an agent client never makes the library red.
  if (key == HealthReport::agentConnectionsKey && lane.status == HealthStatus::red) lane.status = HealthStatus::yellow;
  const std::string label = platform::trimmedWhitespace(stringAt(member(check, "label")).value_or(""));
  lane.label = label.empty() ? kPlaceholderLabel : label;
  if (auto reason = stringAt(member(check, "reason"))) lane.reason = collapsedWhitespace(*reason);
  if (lane.status != HealthStatus::green) lane.badge = badge(member(check, "free_pct"));
  // Searches the collapsed reason, so a command broken over two lines comes out on one.
  if (lane.reason) lane.command = HealthReport::firstCommand(*lane.reason);
  lane.code = stringAt(member(check, "code"));
  lane.faultCount = faultCount(member(check, "fault_count"));
  // Runs the agent parser over the same object for the names of the clients at fault. They come
  // out in key order, since the parser holds them in a map.
  if (key == HealthReport::agentConnectionsKey)
    for (const auto& [name, client] : AgentConnectionsReading::parse(check).clients)
      if (client.severity == AgentConnectionSeverity::fault) lane.clients.push_back(name);
  return lane;
}

bool isAgentConnections(const HealthLane& lane) { return lane.key == HealthReport::agentConnectionsKey; }

// A reading that is not a report yields an empty list, so hasRed() and hasUnmeasured() are false
// for an unavailable one.
template <class Keep>
std::vector<HealthLane> select(const HealthReading& reading, Keep keep) {
  std::vector<HealthLane> out;
  if (reading.kind != HealthReading::Kind::report) return out;
  for (const auto& lane : reading.lanes)
    if (keep(lane)) out.push_back(lane);
  return out;
}

// For agent connections the fault count decides, not the colour: a yellow lane with 2 faults needs
// the user, an unknown one with 0 does not. For other lanes red and unknown do, while yellow is
// only a note.
bool needsUser(const HealthLane& lane) {
  if (lane.status == HealthStatus::green) return false;
  if (isAgentConnections(lane)) return lane.faultCount > 0;
  return lane.status == HealthStatus::red || lane.status == HealthStatus::unknown;
}

}  // namespace

std::vector<HealthLane> HealthReading::problems() const {
  return select(*this, [](const HealthLane& l) { return l.status != HealthStatus::green; });
}

std::vector<HealthLane> HealthReading::clear() const {
  return select(*this, [](const HealthLane& l) { return l.status == HealthStatus::green; });
}

std::vector<HealthLane> HealthReading::attention() const { return select(*this, needsUser); }

std::vector<HealthLane> HealthReading::notes() const {
  // The complement of attention() among the lanes that are not green, so the two lists together
  // hold exactly what problems() holds.
  return select(*this, [](const HealthLane& l) { return l.status != HealthStatus::green && !needsUser(l); });
}

bool HealthReading::hasRed() const {
  return !select(*this, [](const HealthLane& l) { return l.status == HealthStatus::red; }).empty();
}

bool HealthReading::hasUnmeasured() const {
  return !select(*this, [](const HealthLane& l) {
            // An unknown agent-connection lane is left out here; its fault count alone decides
            // whether it calls for attention.
            return l.status == HealthStatus::unknown && !isAgentConnections(l);
          }).empty();
}

std::optional<std::string> HealthReport::url(std::string_view base) {
  const auto origin = loopbackOrigin(base);
  if (!origin) return std::nullopt;
  // Only the origin is taken over, so a path or query in the base does not reach the health
  // address.
  return *origin + "/api/v1/health";
}

// Accepts plain http to this machine alone. HealthPoller sends a bearer token to the resulting
// address, so widening the host list would let that token leave the computer.
std::optional<std::string> HealthReport::loopbackOrigin(std::string_view base) {
  // The scheme exactly as written: the parser lower-cases it.
  if (!base.starts_with("http:")) return std::nullopt;
  const auto address = platform::parseHttpAddress(base);
  if (!address || address->scheme != "http") return std::nullopt;
  std::string host = address->host;
  // The brackets of an IPv6 host come off for the comparison only; the address built below keeps
  // them, as a port after it requires.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return std::nullopt;
  std::string url = "http://" + address->host;
  if (address->port) url += ":" + std::to_string(*address->port);
  return url;
}

bool HealthReport::isRefusal(const HealthReading& reading) {
  return reading.kind == HealthReading::Kind::unavailable && reading.text == kRefused;
}

HealthReading HealthReport::parse(std::string_view body) {
  const auto root = yorv::parseJson(body);
  if (!root || !root->is_object()) return HealthReading::unavailable(kUnreadable);
  const Json* success = member(*root, "success");
  // Anything but a true "success" counts as a refusal, including a missing one, and so can set off
  // the poller's token renewal.
  if (!success || !success->is_boolean() || !success->get<bool>()) return HealthReading::unavailable(kRefused);
  const Json* data = member(*root, "data");
  if (!data || !data->is_object() || data->empty()) return HealthReading::unavailable(kUnreadable);
  const Json* checks = member(*data, "checks");
  if (!checks || !checks->is_object()) return HealthReading::unavailable(kUnreadable);

  const Json* rollup = member(*data, "rollup");
  if (rollup && !rollup->is_object()) rollup = nullptr;
  std::set<std::string> excluded;
  if (rollup)
    if (const Json* list = member(*rollup, "excluded"); list && list->is_array()) {
      // One entry that is not an object voids the whole exclusion list: showing a lane too many is
      // preferred to trusting half a list.
      const bool objects = std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); });
      if (objects)
        for (const auto& entry : *list)
          if (auto key = stringAt(member(entry, "lane"))) excluded.insert(*key);
    }

  std::vector<HealthLane> lanes;
  for (auto it = checks->begin(); it != checks->end(); ++it) {
    const std::string& key = it.key();
    // Tested before the shape of the check, so an excluded check that is malformed gets no
    // placeholder either.
    if (excluded.count(key)) continue;
    const Json& check = it.value();
    if (!check.is_object()) {
      lanes.push_back(placeholder(key));
      continue;
    }
    if (stringAt(member(check, "availability")) == "unavailable") continue;
    lanes.push_back(lane(key, check));
  }
  // Reached with an empty "checks" and also when every check was excluded or unavailable; without
  // it an empty list would pass as all green.
  if (lanes.empty()) return HealthReading::unavailable(kNoChecks);

  // Status goes first, in the order the enumeration gives, then label. Keys are unique within the
  // object, so the last comparison makes the order fully determined.
  std::sort(lanes.begin(), lanes.end(), [](const HealthLane& a, const HealthLane& b) {
    if (a.status != b.status) return a.status < b.status;
    if (a.label != b.label) return a.label < b.label;
    return a.key < b.key;
  });
  const bool allGreen =
      std::all_of(lanes.begin(), lanes.end(), [](const HealthLane& l) { return l.status == HealthStatus::green; });
  std::string headline = allGreen ? "All good" : "Needs a look";
  // A non-empty headline from the rollup wins over the computed one, whatever the lanes say.
  if (rollup)
    if (auto given = stringAt(member(*rollup, "headline")); given && !given->empty()) headline = *given;
  return HealthReading::report(std::move(headline), std::move(lanes));
}

// Looks at the first pair of backticks only: if the span between them is blank the result is
// nothing, even when a later pair holds a command. An unclosed backtick gives nothing too.
std::optional<std::string> HealthReport::firstCommand(std::string_view reason) {
  const auto open = reason.find('`');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = reason.find('`', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string span = yorv::YorvTrim::blanks(reason.substr(open + 1, close - open - 1));
  if (span.empty()) return std::nullopt;
  return span;
}

}  // namespace shell
