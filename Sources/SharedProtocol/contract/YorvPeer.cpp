/*
 * Turns the code signatures of programs on disk into requirement texts that can later be matched
 * against a caller. A signature is read through Services, checked for values that cannot be
 * quoted, written into a requirement and parsed once before it is returned as a Pin. Programs
 * signed by a team are pinned by identifier and team, others by their code digest, and one
 * requirement never mixes the two. make() pins one program, makeSet() one requirement for several,
 * and makeRoles() adds a requirement per program so that callers can be told apart. Failures come
 * back as sentences in the error value.
 */
#include "YorvPeer.hpp"

#include "Crypto.hpp"

#include <set>

namespace yorv::YorvPeer {

namespace {

std::string cannotPinText(const std::string& path) { return path + " is signed in a form this build cannot pin"; }
std::string noCdhashText(const std::string& path) { return path + " has no code digest to pin — is it a program?"; }
std::string unparseableTeamText(const std::string& r) { return "built an unparseable team requirement: " + r; }
std::string unparseableCdhashText(const std::string& r) { return "built an unparseable code digest requirement: " + r; }
std::string differentTeamsText(std::size_t n) {
  return "the callers are signed by " + std::to_string(n) + " different teams";
}

// Identifiers and teams go into the text between double quotes, unescaped:
// a value holding a quote, a backslash or a control character could end the
// quoted value early and add clauses of its own.
bool quotable(const std::string& s) {
  // The bytes are read as unsigned because a signed char would make those of non-ASCII text
  // negative, and they would then count as control characters.
  for (unsigned char c : s)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// A team-signed executable whose values cannot be written into a requirement.
std::optional<std::string> unquotableText(const std::string& path, const Signature& s) {
  // Only the team form puts these strings into the text; a digest is written as hex and needs no
  // quoting.
  if (!s.teamSigned()) return std::nullopt;
  if (!quotable(*s.identifier)) return path + " carries a signing identifier that cannot be quoted in a requirement";
  if (!quotable(*s.team)) return path + " carries a team identifier that cannot be quoted in a requirement";
  return std::nullopt;
}

// Reading the signing information: the first steps of describe and make.
std::expected<Signature, std::string> readSignature(const std::string& path, const Services& services) {
  using Stage = platform::CodeSigningFailure::Stage;
  // The failure stage picks the sentence: either the program could not be found at all, or it was
  // found and its signing information could not be read.
  auto info = services.copySigningInformation(path);
  if (!info) {
    const auto& f = info.error();
    if (f.stage == Stage::staticCode)
      return std::unexpected("cannot find the program of " + path + ": " + platform::codeStatusText(f.status));
    return std::unexpected("cannot read the code identity of " + path + ": " + platform::codeStatusText(f.status));
  }
  Signature s;
  s.identifier = info->identifier;
  // Empty teams and digests are stored as absent, so the later code needs to test only for
  // presence.
  if (info->team && !info->team->empty()) s.team = info->team;
  if (!info->cdhash.empty()) s.cdhash = info->cdhash;
  return s;
}

// The identifiers and the team must have passed quotable() first. Parsing alone would not catch a
// value that closes its quotes and adds a well-formed clause.
std::expected<Pin, std::string> teamPin(const std::vector<std::string>& identifiers, const std::string& team,
                                        const Services& services) {
  std::string r = teamRequirement(identifiers, team);
  if (!services.requirementParses(r)) return std::unexpected(unparseableTeamText(r));
  return Pin{r, teamKind};
}

std::expected<Pin, std::string> cdhashPin(const std::vector<Bytes>& hashes, const Services& services) {
  std::string r = cdhashRequirement(hashes);
  if (!services.requirementParses(r)) return std::unexpected(unparseableCdhashText(r));
  return Pin{r, cdhashKind};
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Several identifiers are put in parentheses because "and" binds tighter than "or": without them
// the certificate conditions would apply to the last identifier only. Two names give (identifier
// "a" or identifier "b") and so on. The list must not be empty, or the clause would be a bare
// "()".
std::string teamRequirement(const std::vector<std::string>& identifiers, const std::string& team) {
  std::string clause;
  if (identifiers.size() == 1) {
    clause = "identifier \"" + identifiers[0] + "\"";
  } else {
    std::vector<std::string> clauses;
    for (const auto& id : identifiers) clauses.push_back("identifier \"" + id + "\"");
    clause = "(" + join(clauses, " or ") + ")";
  }
  // All conditions are joined by "and", so a matching identifier is not enough by itself: the
  // certificate chain must fit and the leaf's organizational unit must equal the team.
  return clause + " and anchor apple generic " + "and certificate 1[field.1.2.840.113635.100.6.2.6] " +
         "and certificate leaf[field.1.2.840.113635.100.6.1.13] " + "and certificate leaf[subject.OU] = \"" + team +
         "\"";
}

std::string teamRequirement(const std::string& identifier, const std::string& team) {
  return teamRequirement(std::vector<std::string>{identifier}, team);
}

// The digests are alternatives, and any one of them satisfies the text. A digest belongs to one
// exact build, so a rebuilt program needs a new requirement. No parentheses are needed since
// nothing is joined after them; an empty list gives an empty text.
std::string cdhashRequirement(const std::vector<Bytes>& hashes) {
  std::vector<std::string> clauses;
  for (const auto& h : hashes) clauses.push_back("cdhash H\"" + platform::hexLower(h.data(), h.size()) + "\"");
  return join(clauses, " or ");
}

std::string cdhashRequirement(const Bytes& hash) { return cdhashRequirement(std::vector<Bytes>{hash}); }

std::expected<Signature, std::string> describe(const std::string& path, const Services& services) {
  auto s = readSignature(path, services);
  if (!s) return s;
  // Having either value is enough here, which does not yet mean that a pin can be made; makeSet
  // and makeRoles check further.
  if (!s->team && !s->cdhash) return std::unexpected(noCdhashText(path));
  return s;
}

// The team form is tried first since it still matches after an update that keeps identifier and
// team. When a team-signed program has a value that cannot be quoted, the result is an error and
// not a fall back to the digest.
std::expected<Pin, std::string> make(const std::string& path, const Services& services) {
  auto s = readSignature(path, services);
  if (!s) return std::unexpected(s.error());
  if (s->teamSigned()) {
    if (auto bad = unquotableText(path, *s)) return std::unexpected(*bad);
    return teamPin({*s->identifier}, *s->team, services);
  }
  if (s->cdhash) return cdhashPin({*s->cdhash}, services);
  return std::unexpected(noCdhashText(path));
}

// A path that fails is noted and skipped, and the notes are returned only when nothing could be
// pinned. With two team-signed programs and one unreadable path, the pin covers the two. makeRoles
// is the variant that reports what it left out.
std::expected<Pin, std::string> makeSet(const std::vector<std::string>& paths, const Services& services) {
  std::vector<std::string> failures;
  std::set<std::string> teams;
  std::vector<std::string> identifiers;
  std::vector<Bytes> hashes;
  for (const auto& path : paths) {
    auto s = describe(path, services);
    if (!s) {
      failures.push_back(s.error());
    } else if (s->teamSigned()) {
      if (auto bad = unquotableText(path, *s)) {
        failures.push_back(*bad);
        continue;
      }
      // The set folds equal teams together, so a size of one later means that all the programs
      // share a team.
      teams.insert(*s->team);
      identifiers.push_back(*s->identifier);
    } else if (s->cdhash) {
      hashes.push_back(*s->cdhash);
    } else {
      failures.push_back(cannotPinText(path));
    }
  }
  // The two kinds are counted before either pin is built, so a mixture is refused whatever the
  // order of the paths.
  if (!identifiers.empty() && !hashes.empty())
    return std::unexpected("cannot pin a mix of Developer ID and ad-hoc signed callers: " +
                           std::to_string(identifiers.size()) + " with a team, " + std::to_string(hashes.size()) +
                           " without");
  if (!identifiers.empty()) {
    if (teams.size() != 1) return std::unexpected(differentTeamsText(teams.size()));
    return teamPin(identifiers, *teams.begin(), services);
  }
  if (!hashes.empty()) return cdhashPin(hashes, services);
  // An empty list would otherwise fail with an empty sentence.
  if (failures.empty()) return std::unexpected(std::string("there is no executable to pin"));
  return std::unexpected(join(failures, "; "));
}

// Index 0 is the required program and optional[i] gets index i + 1, in both `members` and
// `dropped`. With optional = {absent, "/x"}, the path "/x" is index 2 and members[1] stays empty.
std::expected<Roles, std::string> makeRoles(const std::string& required,
                                            const std::vector<std::optional<std::string>>& optional,
                                            const Services& services) {
  std::vector<std::optional<std::string>> paths;
  paths.push_back(required);
  paths.insert(paths.end(), optional.begin(), optional.end());

  Roles roles;
  std::vector<std::optional<Signature>> signatures(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // An optional path that was not given is no failure: its member stays empty and nothing is
    // added to `dropped`.
    if (!paths[i]) continue;
    const std::string& path = *paths[i];
    std::optional<std::string> failure;
    auto s = describe(path, services);
    if (!s) failure = s.error();
    else if (!s->pinnable()) failure = cannotPinText(path);
    else failure = unquotableText(path, *s);
    if (failure) {
      // Only a failure of the required program ends the call; an optional one is recorded with its
      // reason and the rest go on.
      if (i == 0) return std::unexpected(*failure);
      roles.dropped.push_back(Dropped{static_cast<int>(i), *failure});
      continue;
    }
    signatures[i] = *s;
  }

  // Holds at least index 0, because a failure there has already returned. The code below relies on
  // this when it takes the first team.
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < signatures.size(); ++i)
    if (signatures[i]) present.push_back(i);

  bool anyTeam = false, allTeam = true;
  for (auto i : present) {
    anyTeam = anyTeam || signatures[i]->teamSigned();
    allTeam = allTeam && signatures[i]->teamSigned();
  }
  roles.members.assign(paths.size(), std::nullopt);

  if (anyTeam) {
    // A mixture fails the whole call even when the odd one is optional; it is not moved to
    // `dropped`.
    if (!allTeam) return std::unexpected(std::string("cannot pin a mix of Developer ID and ad-hoc signed callers"));
    std::set<std::string> teams;
    std::vector<std::string> identifiers;
    for (auto i : present) {
      teams.insert(*signatures[i]->team);
      identifiers.push_back(*signatures[i]->identifier);
    }
    if (teams.size() != 1) return std::unexpected(differentTeamsText(teams.size()));
    // Within one team the identifier is all that differs between members, so a repeated one would
    // give two roles the same requirement.
    if (std::set<std::string>(identifiers.begin(), identifiers.end()).size() != identifiers.size())
      return std::unexpected("two callers share one signing identifier, so no requirement can tell them apart: " +
                             join(identifiers, ", "));
    const std::string& team = *teams.begin();
    auto admission = teamPin(identifiers, team, services);
    if (!admission) return std::unexpected(admission.error());
    // The admission requirement accepts any of the present programs; the member requirements then
    // tell which one it is.
    roles.admission = *admission;
    for (auto i : present) roles.members[i] = Pin{teamRequirement(*signatures[i]->identifier, team), teamKind};
    return roles;
  }

  // No present program is team-signed at this point, so each is pinned by its digest, which the
  // pinnable() check above is relied on to guarantee.
  std::vector<Bytes> hashes;
  for (auto i : present) hashes.push_back(*signatures[i]->cdhash);
  // Equal digests mean the same code, for example one file given under two paths, and both members
  // would match it.
  if (std::set<Bytes>(hashes.begin(), hashes.end()).size() != hashes.size())
    return std::unexpected(std::string("two callers are one program file, so no requirement can tell them apart"));
  auto admission = cdhashPin(hashes, services);
  if (!admission) return std::unexpected(admission.error());
  roles.admission = *admission;
  for (auto i : present) roles.members[i] = Pin{cdhashRequirement(*signatures[i]->cdhash), cdhashKind};
  return roles;
}

// Tells only whether the text parses as a requirement, not whether some program meets it.
bool validate(const std::string& requirement, const Services& services) {
  return services.requirementParses(requirement);
}

// Checks the program file at `path`, not a running process.
bool satisfies(const std::string& path, const std::string& requirement, const Services& services) {
  return services.staticCodeSatisfies(path, requirement);
}

}  // namespace yorv::YorvPeer
