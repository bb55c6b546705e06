// The backup key: 32 random bytes in one secret-store item, made once when the
// user first chooses a backup folder and handed to every run of the payload's
// backup script as "key_hex". It is only ever added, never replaced: a second
// key would make every earlier backup need its printed recovery key.
#pragma once
#include "YorvNames.hpp"

#include <expected>
#include <optional>
#include <string>

namespace helper {

struct BackupKeychain {
  static constexpr const char* account = yorv::YorvNames::backupKeyAccount;
  static constexpr const char* label = "Ombrel Viraro \u2014 backup key";
  static constexpr std::size_t keyBytes = 32;

  // The key, or none when no item is stored.
  static std::expected<std::optional<std::string>, std::string> read();
  // The stored key, or a new one stored now.
  static std::expected<std::string, std::string> ensure();
  // Why the key could not be read, for a status of the keyring.
  static std::string unreadable(int status);
  // The key as 64 lower-case hexadecimal digits.
  static std::string hex(const std::string& key);
};

}  // namespace helper
