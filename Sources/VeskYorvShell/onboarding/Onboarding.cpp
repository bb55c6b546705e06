/*
 * Checks the messages the first-run pages post and builds the JSON they are answered with. On the
 * way in, decode reads the id and action, then the optional parts, and refuses a message whose
 * parts do not fit its action. On the way out, setupReply lists the setup phases with the state
 * phaseState gives them, and reply adds what is known of the library for the form to fill in.
 * Nothing is kept between calls, so matching a reply to its message rests on the id passed in.
 */
#include "onboarding/Onboarding.hpp"


#include "YorvLibraryState.hpp"
#include "TextFields.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace shell {

using nlohmann::json;

namespace {

// Indexed by the value of Action, so the order must match the enum exactly; actionFromRaw and
// rawValue both cast between index and action.
constexpr std::array<const char*, 12> actionNames = {"status",  "probe",    "attach", "progress",   "retry", "finish",
                                                      "connect", "semantic", "topics", "finishDone", "start", "cancel"};

// A JSON number with no fraction that fits a signed 64-bit integer.
std::optional<std::int64_t> wholeNumber(const json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above the signed maximum would change its value in the conversion below,
    // so it is refused first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under 2^53, up to which a double holds every whole number exactly. So
    // 5433.0 gives 5433, while 5433.5 gives nothing.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A missing key and a value that is not text both come back empty, so the caller has one test for
// a required field.
std::string trimmedText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(platform::trimmed(it->get<std::string>(), platform::UnicodeTrim::whitespaceAndNewlines));
}

// All or nothing: one blank required field or a port outside 1 to 65535 yields no proposal. Only
// the role may be blank, and it then stays unset rather than becoming an empty name.
std::optional<yorv::YorvLibraryProposal> proposalOf(const json& library) {
  if (!library.is_object()) return std::nullopt;
  auto portValue = library.find("port");
  if (portValue == library.end()) return std::nullopt;
  auto port = Onboarding::port(*portValue);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  yorv::YorvLibraryProposal proposal;
  proposal.corpusRoot = trimmedText(library, "corpusRoot");
  proposal.postgres.host = trimmedText(library, "host");
  proposal.postgres.port = *port;
  proposal.postgres.database = trimmedText(library, "database");
  proposal.postgres.user = trimmedText(library, "user");
  const std::string role = trimmedText(library, "readOnlyRole");
  if (!role.empty()) proposal.readOnlyRole = role;
  if (proposal.corpusRoot.empty() || proposal.postgres.host.empty() || proposal.postgres.database.empty() ||
      proposal.postgres.user.empty())
    return std::nullopt;
  return proposal;
}

}  // namespace

std::optional<Onboarding::Action> Onboarding::actionFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < actionNames.size(); ++i)
    if (raw == actionNames[i]) return static_cast<Action>(i);
  return std::nullopt;
}

std::string Onboarding::rawValue(Action action) { return actionNames[static_cast<std::size_t>(action)]; }

bool Onboarding::isFinishAction(Action action) {
  // Relies on the enum order: an action added after finish counts as a finish action unless it is
  // excluded here as cancel is.
  return static_cast<int>(action) >= static_cast<int>(Action::finish) && action != Action::cancel;
}

bool Onboarding::carriesNoLibrary(Action action) { return isFinishAction(action) || action == Action::cancel; }

std::optional<std::int64_t> Onboarding::port(const json& value) {
  if (value.is_number()) return wholeNumber(value);
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::trimmed(value.get<std::string>(), platform::UnicodeTrim::whitespaceAndNewlines));
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  std::int64_t n = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, so the sum cannot overflow. With n at 922337203685477580, a next
    // digit of 7 just reaches the maximum and passes, while 8 gives 0, which proposalOf refuses as
    // a port.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

std::optional<Onboarding::Request> Onboarding::decode(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto idValue = body.find("id");
  auto actionValue = body.find("action");
  if (idValue == body.end() || actionValue == body.end() || !actionValue->is_string()) return std::nullopt;
  auto id = wholeNumber(*idValue);
  auto action = actionFromRaw(actionValue->get<std::string>());
  if (!id || !action) return std::nullopt;

  Request request{*id, *action};
  auto library = body.find("library");
  // A library that does not decode leaves the proposal empty without ending the decode; a status
  // message still passes with half-filled fields, while probe and attach are refused below.
  if (library != body.end()) request.proposal = proposalOf(*library);
  if (auto password = body.find("password");
      password != body.end() && password->is_string() && !password->get<std::string>().empty())
    request.password = password->get<std::string>();

  if ((*action == Action::progress || *action == Action::retry) && request.proposal) return std::nullopt;
  if ((*action == Action::probe || *action == Action::attach) && !request.proposal) return std::nullopt;

  if (auto client = body.find("client"); client != body.end()) {
    if (!client->is_string()) return std::nullopt;
    // A client must be both a known name and a harness; otherwise the whole message is refused,
    // not just this part.
    auto named = yorv::fromRaw<yorv::YorvMCPClient>(client->get<std::string>());
    if (!named || !yorv::YorvMCPClients::isHarness(*named)) return std::nullopt;
    request.client = named;
  }
  if (auto on = body.find("on"); on != body.end()) {
    if (!on->is_boolean()) return std::nullopt;
    request.on = on->get<bool>();
  }
  // Here the mere presence of a library key refuses the message, even if no proposal came of it.
  // An empty password was dropped above and counts as absent.
  if (carriesNoLibrary(*action) && (request.proposal || library != body.end() || request.password)) return std::nullopt;
  // Comparing the two truths works both ways: connect must name a client and no other action may.
  // The next line ties the on flag to topics likewise.
  if ((*action == Action::connect) != request.client.has_value()) return std::nullopt;
  if ((*action == Action::topics) != request.on.has_value()) return std::nullopt;
  return request;
}

std::string Onboarding::phaseState(const yorv::YorvLibraryState& state, int index) {
  using K = yorv::YorvLibraryState::Kind;
  if (state.kind() == K::ready) return "done";
  // Completed phases are settled before the current one is looked at. With two completed and a
  // failure at position 2, indexes 0 and 1 are done, 2 is failed and later ones are pending.
  if (index < state.completedPhases()) return "done";
  const auto phase = state.phase();
  if (state.kind() == K::initializing && phase) return yorv::position(*phase) == index ? "running" : "pending";
  if (state.kind() == K::failed && phase) return yorv::position(*phase) == index ? "failed" : "pending";
  return "pending";
}

json Onboarding::setupReply(std::int64_t id, const yorv::YorvLibraryState& state, const std::string& appHome) {
  using K = yorv::YorvLibraryState::Kind;
  json phases = json::array();
  int i = 0;
  for (auto phase : yorv::allCases<yorv::YorvLibraryPhase>()) {
    phases.push_back({{"name", std::string(yorv::rawValue(phase))},
                      {"label", yorv::summary(phase)},
                      {"state", phaseState(state, i)}});
    ++i;
  }
  return {{"id", id},
          {"state", state.name()},
          {"detail", state.detail()},
          {"phases", phases},
          {"canRetry", state.kind() == K::failed || state.kind() == K::unknown},
          {"appHome", appHome}};
}

json Onboarding::reply(std::int64_t id, const std::string& kind, const std::string& headline, const std::string& detail,
                       const std::optional<yorv::YorvLibraryReport>& report) {
  // The model's sentences arrive in this system's words already; a detail
  // may name the library's folder, which is shown as it is.
  json out{{"id", id}, {"kind", kind}, {"headline", headline}, {"detail", detail}};
  if (!report) return out;
  json library{{"mode", std::string(yorv::rawValue(report->mode))},
               {"recorded", report->recorded},
               {"passwordRecorded", report->passwordRecorded},
               {"protection", report->protection}};
  std::optional<yorv::YorvLibraryProposal> fields;
  // A recorded folder wins over a detected installation, so the form shows what is in use rather
  // than what was merely found.
  if (report->corpusRoot) {
    yorv::YorvLibraryProposal recorded;
    recorded.corpusRoot = *report->corpusRoot;
    if (report->postgres) recorded.postgres = *report->postgres;
    recorded.readOnlyRole = report->readOnlyRole;
    fields = recorded;
  } else if (report->detected) {
    fields = report->detected;
  }
  // Without a host the fields are left out altogether, even when the folder is known. The password
  // itself is not sent, only whether one is recorded.
  if (fields && !fields->postgres.host.empty())
    library["fields"] = {{"corpusRoot", fields->corpusRoot},
                         {"host", fields->postgres.host},
                         {"port", fields->postgres.port},
                         {"database", fields->postgres.database},
                         {"user", fields->postgres.user},
                         {"readOnlyRole", fields->readOnlyRole.value_or("")}};
  out["library"] = library;
  return out;
}

}  // namespace shell
