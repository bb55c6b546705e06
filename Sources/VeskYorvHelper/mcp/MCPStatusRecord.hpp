// run/mcp-status.json: which agent clients hold a credential, since when, how
// many times each was registered anew and the short identifiers of the
// credentials of the current registration, published for the web process.
// Rebuilt from the secret store and the previous file, never edited.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace helper {

struct MCPStatusRecord {
  static constexpr std::size_t readLimit = 262144;
  static constexpr std::size_t keptTokenIDs = 10;
  static constexpr const char* fileName = "mcp-status.json";

  // What the secret store shows for one client at a rebuild.
  struct Observation {
    enum class Kind { present, unknown, absent };
    Kind kind = Kind::absent;
    std::string value;  // present: the token identifier; unknown: the reason code

    static Observation present(std::string tokenID) { return {Kind::present, std::move(tokenID)}; }
    static Observation unknown(std::string code) { return {Kind::unknown, std::move(code)}; }
    static Observation absent() { return {}; }
  };

  // One client's entry in the file.
  struct Entry {
    std::optional<bool> registered;
    std::optional<std::string> registeredAt;
    std::int64_t registrationGen = 0;
    std::vector<std::string> validTokenIDs;  // oldest first
    std::optional<std::string> unknownReasonCode;

    template <class IO>
    void fields(IO& io) {
      io("registered", registered);
      io("registered_at", registeredAt);
      io("registration_gen", registrationGen);
      io("unknown_reason_code", unknownReasonCode);
      io("valid_token_ids", validTokenIDs);
    }
    bool operator==(const Entry&) const = default;
  };

  // The helper process that writes the file.
  struct Helper {
    std::int32_t pid = 0;
    std::string startedAt;  // ISO 8601
    // Computed once per process.
    static const Helper& current();
  };

  static const std::vector<std::string>& directories();

  // First 12 lower-case hexadecimal digits of the secret's SHA-256.
  static std::string tokenID(const std::string& secret);

  // Merges with the previous file under `root` and publishes; the new
  // entries, or the sentence (the old file is then removed).
  static std::expected<std::map<std::string, Entry>, std::string> publish(
      const std::map<std::string, Observation>& observed, const std::string& helperBuild, const Helper& helper,
      double unixNow, const std::string& root);

  static Entry next(const std::optional<Entry>& previous, const Observation& observed, const std::string& now);

  static std::optional<std::string> encode(const std::map<std::string, Entry>& clients,
                                           const std::string& helperBuild, const Helper& helper,
                                           const std::string& updatedAt);
  // The client object, absent values written as null.
  static yorv::Json object(const Entry& entry);

  // The previous file, when it is a regular file of at most readLimit bytes.
  static std::optional<std::string> readExisting(const std::string& root);
  static std::map<std::string, Entry> previousClients(const std::optional<std::string>& bytes);
  static std::optional<Entry> entry(const yorv::Json& value);
  static std::optional<std::int64_t> integer(const yorv::Json* value);

  // The start time of a process in Unix seconds.
  static std::optional<double> processStart(pid_t pid);
};

}  // namespace helper

YORV_RECORD(helper::MCPStatusRecord::Entry)
