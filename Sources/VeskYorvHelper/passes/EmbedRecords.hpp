// The helper's records around the embedding job's ledger: one ledger head and
// the ledger mark kept in the Keychain, the job's report (head and summary
// lines), the one-line messages written to the job on its channel, and the
// count of batch records that may still be at the provider.
//
// Values and static operations only; every failure is one sentence.
#pragma once
#include "YorvCoder.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper {

struct EmbedLedgerHead {
  static constexpr const char* label = "Ombrel Viraro \u2014 semantic indexing ledger mark";

  std::string consentID;           // never empty
  std::optional<std::int64_t> seq;  // with mac, or neither
  std::optional<std::string> mac;

  // {"consent_id"} plus "seq" and "mac" when both are present.
  yorv::Json json() const;
  // Nothing when the value breaks a rule of the JSON form.
  static std::optional<EmbedLedgerHead> fromJson(const yorv::Json* value);

  // The stored mark; nothing when no item exists.
  static std::expected<std::optional<EmbedLedgerHead>, std::string> read();
  // Replaces the stored mark; a refused write leaves the old one in place.
  static std::expected<void, std::string> write(const EmbedLedgerHead& head);
  static std::expected<void, std::string> remove();
  // Stores, in order, each head that moves the mark of the same consent
  // forward; the mark after the walk (nothing when it could not be read). A
  // refused write is logged and ends the walk.
  static std::optional<EmbedLedgerHead> record(const std::vector<EmbedLedgerHead>& heads,
                                               const std::function<void(const std::string&)>& log);

  bool operator==(const EmbedLedgerHead&) const = default;
};

struct EmbedReport {
  struct Outcome {
    std::optional<std::pair<std::string, std::string>> summary;  // state, detail
    std::vector<EmbedLedgerHead> heads;
    bool operator==(const Outcome&) const = default;
  };
  struct NewHeads {
    std::vector<EmbedLedgerHead> heads;
    std::size_t next = 0;
  };

  // The heads of every "head " line and the last valid "summary " line.
  static Outcome outcome(std::string_view bytes);
  // The heads of the complete lines after `offset`, and the offset to pass
  // next time; a line without its line feed waits for the next call.
  static NewHeads newHeads(std::string_view bytes, std::size_t offset);
  // "state=… key=value …": every key in ascending order.
  static std::string detail(const yorv::Json& summary);
};

struct EmbedChannelMessage {
  // "<word> <object with sorted keys>\n"; nothing when it cannot be written.
  static std::optional<std::string> line(std::string_view word, const yorv::Json& object);
};

struct EmbedBatches {
  // <app home>/data/batch/manifests
  static std::string folder(const std::string& appHome);
  // How many batch records may still be at the provider, or why that cannot
  // be told.
  static std::expected<std::int64_t, std::string> open(const std::string& appHome);
  static bool mayBeAtOpenAI(const yorv::Json& record);
  // Nothing when a region change may go ahead.
  static std::optional<std::string> regionRefusal(const std::expected<std::int64_t, std::string>& open);
};

}  // namespace helper
