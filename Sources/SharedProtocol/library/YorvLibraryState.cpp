/*
 * Builds the setup state of a library, words it for users and operators, and moves it to and from
 * its JSON object. The factories set the fields that belong to a case, and the accessors look at
 * kind_ before giving one out. readJson turns an incomplete object or an unfamiliar state word
 * into the unknown case instead of failing. writeJson writes just the fields of the current case,
 * unless an unfamiliar object was kept, which then goes back as it was read.
 */
#include "YorvLibraryState.hpp"

#include "YorvJSON.hpp"

#include <cstdio>
#include <utility>

namespace yorv {

namespace {
// Fills in for an absent reason when a failed or unknown state is read; writing that state back
// records this text as its reason.
constexpr const char* noReason = "no reason was recorded";
}

std::string summary(YorvLibraryPhase phase) {
  switch (phase) {
    case YorvLibraryPhase::role: return "Setting up private access";
    case YorvLibraryPhase::database: return "Making your library";
    case YorvLibraryPhase::extensions: return "Preparing search";
    case YorvLibraryPhase::migrations: return "Laying out your library";
    case YorvLibraryPhase::machine: return "Naming this computer";
    case YorvLibraryPhase::files: return "Making the library folder";
    case YorvLibraryPhase::verify: return "Checking it works";
  }
  return "";
}

// Counts the entries ahead of the phase in allCases, so setup order is the order of that list:
// migrations gives 3, after role, database and extensions.
int position(YorvLibraryPhase phase) {
  int i = 0;
  for (auto p : allCases<YorvLibraryPhase>()) {
    if (p == phase) return i;
    ++i;
  }
  return 0;
}

// Takes a plain phase, not an optional, because detail, operatorDetail and writeJson dereference
// phase_ for this case without checking it.
YorvLibraryState YorvLibraryState::initializing(YorvLibraryPhase phase) {
  YorvLibraryState s;
  s.kind_ = Kind::initializing;
  s.phase_ = phase;
  return s;
}

YorvLibraryState YorvLibraryState::ready(std::int64_t schemaVersion) {
  YorvLibraryState s;
  s.kind_ = Kind::ready;
  s.schemaVersion_ = schemaVersion;
  return s;
}

// An empty phase means that setup failed before it reached a step.
YorvLibraryState YorvLibraryState::failed(std::optional<YorvLibraryPhase> phase, std::string reason) {
  YorvLibraryState s;
  s.kind_ = Kind::failed;
  s.phase_ = phase;
  s.reason_ = std::move(reason);
  return s;
}

YorvLibraryState YorvLibraryState::unknown(std::string reason) {
  YorvLibraryState s;
  s.kind_ = Kind::unknown;
  s.reason_ = std::move(reason);
  return s;
}

YorvLibraryState YorvLibraryState::uninitialized() { return YorvLibraryState{}; }

// writeJson stores these words and readJson compares against the same spellings, so a changed word
// must change in both places.
std::string YorvLibraryState::name() const {
  switch (kind_) {
    case Kind::initializing: return "initializing";
    case Kind::ready: return "ready";
    case Kind::failed: return "failed";
    case Kind::unknown: return "unknown";
    case Kind::uninitialized: return "uninitialized";
  }
  return "unknown";
}

std::optional<YorvLibraryPhase> YorvLibraryState::phase() const {
  if (kind_ == Kind::initializing || kind_ == Kind::failed) return phase_;
  return std::nullopt;
}

std::optional<std::int64_t> YorvLibraryState::schemaVersion() const {
  if (kind_ == Kind::ready) return schemaVersion_;
  return std::nullopt;
}

std::optional<std::string> YorvLibraryState::reason() const {
  if (kind_ == Kind::failed || kind_ == Kind::unknown) return reason_;
  return std::nullopt;
}

// Counts finished phases only, so the running or failed one is left out: initializing at
// migrations gives 3, failed at verify gives 6. The 7 for ready is the number of phases and must
// grow with the enum.
int YorvLibraryState::completedPhases() const {
  switch (kind_) {
    case Kind::ready: return 7;
    case Kind::initializing:
    case Kind::failed: return phase_ ? position(*phase_) : 0;
    case Kind::unknown:
    case Kind::uninitialized: return 0;
  }
  return 0;
}

std::string YorvLibraryState::detail() const {
  switch (kind_) {
    case Kind::initializing: return summary(*phase_) + "\u2026";
    case Kind::ready: return "Ready.";
    case Kind::failed: return "Setup stopped. Try again.";
    case Kind::unknown: return "Could not check your library. Try again.";
    case Kind::uninitialized: return "Starting setup\u2026";
  }
  return "";
}

std::string YorvLibraryState::operatorDetail() const {
  switch (kind_) {
    case Kind::initializing: return "phase " + std::string(rawValue(*phase_)) + " running";
    case Kind::ready: {
      char buf[32];
      // Pads to at least three digits: 7 becomes "007", while 1234 stays as it is.
      std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(schemaVersion_));
      return "Ready at schema " + std::string(buf) + ".";
    }
    case Kind::failed:
      return (phase_ ? "The " + std::string(rawValue(*phase_)) + " step failed"
                     : std::string("Setup failed before it reached a step")) +
             ": " + reason_;
    case Kind::unknown: return "The state of this library could not be read: " + reason_;
    case Kind::uninitialized: return "No library has been created in this folder yet.";
  }
  return "";
}

// Two unknown states with the same reason are equal even if they keep different foreign objects,
// so equal states may still write different JSON.
bool YorvLibraryState::operator==(const YorvLibraryState& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::initializing: return phase_ == o.phase_;
    case Kind::ready: return schemaVersion_ == o.schemaVersion_;
    case Kind::failed: return phase_ == o.phase_ && reason_ == o.reason_;
    case Kind::unknown: return reason_ == o.reason_;
    case Kind::uninitialized: return true;
  }
  return false;
}

// Returns false, leaving out untouched, for a value that is not an object or when the field reader
// reports an error.
bool YorvLibraryState::readJson(const Json& j, YorvLibraryState& out) {
  if (!j.is_object()) return false;
  FieldReader r{j};
  std::string word;
  std::optional<YorvLibraryPhase> phase;
  std::optional<std::int64_t> schemaVersion;
  std::optional<std::string> reason;
  r("state", word);
  r("phase", phase);
  r("schemaVersion", schemaVersion);
  r("reason", reason);
  if (!r.ok) return false;

  if (word == "uninitialized") {
    out = uninitialized();
  } else if (word == "initializing") {
    // The incomplete object is not kept here, so writing the state back records "unknown" with
    // this reason.
    out = phase ? initializing(*phase) : unknown("library.json records an initialising library with no phase");
  } else if (word == "ready") {
    out = schemaVersion ? ready(*schemaVersion) : unknown("library.json records a ready library with no schema version");
  } else if (word == "failed") {
    out = failed(phase, reason.value_or(noReason));
  } else if (word == "unknown") {
    out = unknown(reason.value_or(noReason));
  } else {
    out = unknown("library.json records a state this build does not know: " + word);
    // Must follow the assignment above, which replaces the whole state, foreign_ included.
    out.foreign_ = std::make_shared<const Json>(j);
  }
  return true;
}

bool YorvLibraryState::writeJson(Json& j, const YorvLibraryState& s) {
  if (s.foreign_) {
    // Read from a newer build and not changed since: give its object back.
    j = *s.foreign_;
    return true;
  }
  Json o = Json::object();
  o["state"] = s.name();
  switch (s.kind_) {
    case Kind::initializing: o["phase"] = std::string(rawValue(*s.phase_)); break;
    case Kind::ready: o["schemaVersion"] = s.schemaVersion_; break;
    case Kind::failed:
      // With no phase the key is left out, and readJson turns that back into an empty optional.
      if (s.phase_) o["phase"] = std::string(rawValue(*s.phase_));
      o["reason"] = s.reason_;
      break;
    case Kind::unknown: o["reason"] = s.reason_; break;
    case Kind::uninitialized: break;
  }
  j = std::move(o);
  return true;
}

}  // namespace yorv
