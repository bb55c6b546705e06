// The embedding provider's API key and region, kept as Keychain items, the
// last key check kept in run/provider-<provider>-<capability>.json, and the key
// check itself: one small request to the provider.
//
// Nothing is cached: every operation reads the keyring afresh. Every failure
// is one sentence, ending with what the keyring said went wrong.
#pragma once
#include "YorvProviderStatus.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct ProviderKeychain {
  using Status = yorv::YorvProviderStatus;

  // Keeps the key (trimmed of white space and line breaks) and drops the last
  // check; gives the status after the write.
  static std::expected<Status, std::string> store(std::string_view text, std::string_view provider,
                                                  std::string_view capability);
  static std::expected<Status, std::string> status(std::string_view provider, std::string_view capability);
  // Removes the key and the last check.
  static std::expected<Status, std::string> clear(std::string_view provider, std::string_view capability);
  // Checks the key with the provider, records the verdict, gives the status.
  // Blocks for up to `timeout` seconds.
  static std::expected<Status, std::string> validate(std::string_view provider, std::string_view capability,
                                                     double timeout);
  // Stores the OpenAI region (one of its raw values); gives the status of
  // "openai"/"embeddings".
  static std::expected<Status, std::string> setRegion(std::optional<std::string_view> text);
  // The key, or nothing when none is stored.
  static std::expected<std::optional<std::string>, std::string> read(std::string_view provider,
                                                                     std::string_view capability);
  // Whether a key is stored, asked without reading it (a locked keyring
  // need not be unlocked for that); what the keyring said when it would not
  // say.
  static std::expected<bool, std::string> stored(std::string_view provider, std::string_view capability);
  // The stored region; "global" when none is stored.
  static std::expected<yorv::YorvProviderRegion, std::string> region();

  // ------------------------------------------------------------ the parts
  // One request to "<baseURL>/embeddings" and its verdict; never fails.
  static yorv::YorvProviderValidation probe(std::string_view key, std::string_view baseURL, double timeout);
  // The record of the last check; file errors are ignored.
  static void writeValidation(const yorv::YorvProviderValidation& validation, std::string_view provider,
                              std::string_view capability);
  static void clearValidation(std::string_view provider, std::string_view capability);
  // <app home>/run/provider-<provider>-<capability>.json; empty when a name
  // could leave the folder (holds "/", NUL or starts with ".").
  static std::string validationFile(std::string_view provider, std::string_view capability);
  static std::string digest(std::string_view text);
  // Whether a region change was started and not finished.
  static std::expected<bool, std::string> regionChangePending();

  // The Keychain items: service and account.
  struct Item {
    std::string service;
    std::string account;
  };
  static Item base(std::string_view provider, std::string_view capability);
  static Item regionBase();
  static Item regionPendingBase();

  // Tests send the checks of validate to a loopback server instead of the
  // region's address; nothing else sets it.
  static void useBaseURLForTesting(std::optional<std::string> baseURL);
};

}  // namespace helper
