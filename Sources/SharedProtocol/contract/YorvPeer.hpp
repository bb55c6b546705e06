// Pinning the programs that talk to each other by their code signature: turns
// executables on disk into requirement texts that a running peer must satisfy.
// Pure functions of their arguments and of the executables on disk; checking a
// live peer against a requirement is the callers' business.
#pragma once
#include "CodeSigning.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace yorv::YorvPeer {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* teamKind = "team";
inline constexpr const char* cdhashKind = "cdhash";

// One pinned requirement.
struct Pin {
  std::string requirement;  // a complete requirement text
  std::string kind;         // "team" or "cdhash"
  bool operator==(const Pin&) const = default;
};

// An optional role that was left out of pinning.
struct Dropped {
  int index = 0;  // role position, 1 or more
  std::string reason;
  bool operator==(const Dropped&) const = default;
};

// The pins for a set of caller roles.
struct Roles {
  Pin admission;                         // satisfied by every pinned role
  std::vector<std::optional<Pin>> members;  // one per role position; absent for a role not given or dropped
  std::vector<Dropped> dropped;          // in role order
  bool operator==(const Roles&) const = default;
};

// The signing facts of one executable on disk.
struct Signature {
  std::optional<std::string> identifier;
  std::optional<std::string> team;  // an empty team is stored as absent
  std::optional<Bytes> cdhash;      // an empty hash is stored as absent

  bool teamSigned() const { return identifier.has_value() && team.has_value(); }
  bool pinnable() const { return teamSigned() || cdhash.has_value(); }
  bool operator==(const Signature&) const = default;
};

using Services = platform::CodeSigningServices;

std::expected<Signature, std::string> describe(const std::string& path,
                                               const Services& services = platform::liveCodeSigning());

// The pin of one executable: the team form when it is team-signed, else its cdhash.
std::expected<Pin, std::string> make(const std::string& path, const Services& services = platform::liveCodeSigning());

// One pin that any of several interchangeable executables satisfies.
std::expected<Pin, std::string> makeSet(const std::vector<std::string>& paths,
                                        const Services& services = platform::liveCodeSigning());

// The pins of a required role (position 0) and optional roles (positions 1…;
// an entry may be absent).
std::expected<Roles, std::string> makeRoles(const std::string& required,
                                            const std::vector<std::optional<std::string>>& optional,
                                            const Services& services = platform::liveCodeSigning());

std::string teamRequirement(const std::vector<std::string>& identifiers, const std::string& team);
std::string teamRequirement(const std::string& identifier, const std::string& team);
std::string cdhashRequirement(const std::vector<Bytes>& hashes);
std::string cdhashRequirement(const Bytes& hash);

bool validate(const std::string& requirement, const Services& services = platform::liveCodeSigning());
bool satisfies(const std::string& path, const std::string& requirement,
               const Services& services = platform::liveCodeSigning());

}  // namespace yorv::YorvPeer
