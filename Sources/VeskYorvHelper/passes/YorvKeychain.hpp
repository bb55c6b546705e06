// The Keychain self-check: one throw-away item that a client may write, read
// back and delete to prove the helper can use the user's Keychain. The text is
// never given back; every answer is a digest.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace helper {

struct YorvKeychain {
  // How the test item reads in the person's keyring.
  static constexpr const char* label = "Ombrel Viraro \u2014 keyring check (removed when the check ends)";
  // Keeps the text, byte for byte, in the test item; gives its digest.
  static std::expected<std::string, std::string> store(std::string_view text);
  // The digest of the text read back from the test item.
  static std::expected<std::string, std::string> readDigest();
  // Deletes the test item; gives the digest of the empty text.
  static std::expected<std::string, std::string> clear();
  // SHA-256 of the UTF-8 bytes, 64 lower-case hexadecimal characters.
  static std::string digest(std::string_view text);
};

}  // namespace helper
