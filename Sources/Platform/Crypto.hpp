// Digests, random bytes and the text encodings built on them.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);            // 64 lower-case hex digits
std::expected<Sha256Digest, std::string> sha256File(const std::string& path);
// Digest of everything readable from `fd` (read from its current offset to the end).
std::expected<Sha256Digest, std::string> sha256Descriptor(int fd);

std::string hexLower(const std::uint8_t* data, std::size_t n);

// Bytes from getrandom(2); blocks only until the kernel pool is initialised.
std::string randomBytes(std::size_t n);

// Base64url without padding: 16, 24 and 32 bytes give 22, 32 and 43 characters.
std::string base64url(std::string_view bytes);
// Standard base64 with padding.
std::string base64(std::string_view bytes);

// Standard base64 (padding optional, no other characters); nothing when the
// text is not base64.
std::optional<std::string> base64Decode(std::string_view text);

// Checks an Ed25519 signature (64 bytes) over everything in the file open at
// `fd`, from its start, against a raw 32-byte public key. The file is mapped
// and verified in one call (Ed25519 signs the whole message at once). Nothing
// when it verifies, else why not.
std::optional<std::string> ed25519VerifyDescriptor(int fd, std::string_view publicKey, std::string_view signature);

// Overwrites a secret's bytes (in a way no compiler may drop, though the
// memory is about to be freed) and empties it.
void wipeSecret(std::string& secret);
// The same for bytes kept outside a string (a C library's copy, say).
void wipeSecret(char* bytes, std::size_t size);

// Wipes the text it watches (wipeSecret) when it goes out of scope, on every
// way out. The text must outlive it.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& secret) : secret_(secret) {}
  ~ScopedWipe() { wipeSecret(secret_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& secret_;
};

// A random (version 4) UUID in its canonical 36-character form.
std::string uuidUpper();
std::string uuidLower();

}  // namespace platform
