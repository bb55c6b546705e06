// The library's agent skills in the connected clients' skill folders: which
// skills exist and where the shipped copies lie, each client's skills folder,
// which skills a client should have, the ledger (state/skills.json) of the
// SHA-256 digest of every file this app wrote per client and skill, the
// synchronisation that installs, updates and removes them without touching a
// file it cannot prove its own, and the words that tell a person the state.
//
// Everything is static and takes its paths and environment from a Place, so
// nothing but Place::live reads the real environment or app home.
// Synchronisations run one at a time under one process-wide lock; status and
// statusLine read without it.
#pragma once
#include "YorvMCPClient.hpp"

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yorv {
struct YorvPages;
}

namespace shell {

struct SkillInstall {
  enum class State { installed, partial, foreign, removed, kept, off, failed, absent };
  static std::string_view rawValue(State state);
  static std::optional<State> state(std::string_view raw);

  struct Outcome {
    std::string skill;
    State state = State::off;
    std::optional<std::string> reason;  // why, for foreign, partial, kept and failed
    std::vector<std::string> wrote, removed, foreign, kept;
    bool operator==(const Outcome&) const = default;
  };

  struct Place {
    std::string appHome;
    std::string source;  // the shipped skills folder
    std::map<std::string, std::string> environment;
    // The running shell's: its app home, its bundle's skills, its environment.
    static Place live();
  };

  using Record = std::map<std::string, std::string>;                  // relative path → digest
  using Ledger = std::map<std::string, std::map<std::string, Record>>;  // client → skill → record

  // In the order every list of outcomes follows.
  static constexpr std::array<const char*, 3> skills{"vesk-memory", "vesk-wiki", "atlas"};

  // The client's skills folder; nothing for the wiki command.
  static std::optional<std::string> root(yorv::YorvMCPClient client,
                                         const std::map<std::string, std::string>& environment);
  // The skills a client should have: none unless connected.
  static std::set<std::string> wanted(const yorv::YorvPages& pages, bool connected);
  // Every regular file below <source>/<skill> by relative path, hidden and
  // __pycache__ entries left out; nothing unless SKILL.md is a regular file
  // and the whole folder could be walked.
  static std::optional<Record> shipped(const std::string& skill, const std::string& source);
  // The digest of a regular file reached without following a link at it.
  static std::optional<std::string> sha256(const std::string& path);
  // The path with the links of its existing part resolved.
  static std::string canonical(const std::string& path);
  // The first link met from `base` down to base/relative; nothing when none.
  static std::optional<std::string> linkOnTheWay(const std::string& base, const std::string& relative);

  // "<app home>/state/skills.json" read, or the sentence why it cannot be.
  static std::expected<Ledger, std::string> readLedger(const Place& place);
  static std::expected<void, std::string> writeLedger(const Ledger& ledger, const Place& place);

  // One outcome per skill as the client's folder is now (no reasons).
  static std::expected<std::vector<Outcome>, std::string> status(yorv::YorvMCPClient client, const Place& place);
  static std::string statusLine(yorv::YorvMCPClient client, const Place& place);
  static std::string sentence(const std::vector<Outcome>& outcomes, yorv::YorvMCPClient client,
                              const std::string& root);
  // "a", "a and b", "a, b and c".
  static std::string list(const std::vector<std::string>& names);
  // The harnesses with a ledger entry or a registration record.
  static std::vector<yorv::YorvMCPClient> connectedClients(const Place& place);

  // Brings the client's skills folder in line; the ledger's sentence when it
  // cannot be read or written. The wiki command: nothing, at once.
  static std::expected<std::vector<Outcome>, std::string> sync(yorv::YorvMCPClient client, bool connected,
                                                               const Place& place);
  static std::vector<std::pair<yorv::YorvMCPClient, std::expected<std::vector<Outcome>, std::string>>>
  syncConnected(const Place& place);

  // One skill into dest; the outcome and the skill's new record.
  static std::pair<Outcome, Record> install(const std::string& skill, const std::string& dest, const Record& recorded,
                                            const std::string& source, const Record& shared);
  // One skill out of dest.
  static Outcome remove(const std::string& skill, const std::string& dest, const Record& recorded);
};

}  // namespace shell
