// What guards the step that starts spending the user's money: the consent
// key (32 random bytes in one Keychain item, the key of the payload's consent
// and ledger codes, handed to the payload as lower-case hex and never looked
// at here), and the one-use estimate tokens, each bound to the connection it
// was issued to, valid for an hour and for exactly the estimate text issued.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace helper {

struct EmbedConsentKey {
  static constexpr std::size_t length = 32;
  static constexpr const char* label = "Ombrel Viraro \u2014 semantic indexing consent";

  // The key; nothing when no item exists.
  static std::expected<std::optional<std::string>, std::string> read();
  // Stores new random bytes in the item's place in one step, so a refused
  // write leaves the key in force; the new key.
  static std::expected<std::string, std::string> replace();
  static std::expected<void, std::string> remove();
  // Lower-case hex, two digits per byte.
  static std::string hex(const std::string& key);
};

class EmbedEstimateRegistry {
 public:
  struct Issued {
    std::string raw;         // the estimate text exactly as issued
    std::string connection;  // the connection it was issued to
    double at = 0;           // Unix seconds
  };
  static constexpr double lifetime = 3600;

  // The helper's one registry, made on first use; tokens die with the process.
  static EmbedEstimateRegistry& shared();

  // A new token (24 random bytes, base64url) for `raw`; the earlier tokens of
  // the same connection stop working.
  std::string issue(const std::string& raw, const std::string& connection, double at);
  // Uses the token up, accepted or not; the refusal sentence, or nothing.
  std::expected<void, std::string> consume(const std::optional<std::string>& token, const std::string& raw,
                                           const std::optional<std::string>& connection, double now);

 private:
  std::mutex lock_;
  std::map<std::string, Issued> issued_;
};

}  // namespace helper
