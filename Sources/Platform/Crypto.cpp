/*
 * Wraps libcrypto and the kernel's random source in small calls for digests, hex and base64 text,
 * random bytes, UUIDs and Ed25519 checks. Nothing is kept between calls but the table of libcrypto
 * functions that digestCalls fills once for sha256Descriptor; sha256 and the signature check call
 * the library directly. Reading a file or checking a signature answers a failure with words,
 * base64Decode answers one with an empty optional, and randomBytes ends the process.
 */
#include "Crypto.hpp"

#include "SharedLibrary.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

namespace platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string hexLower(const std::uint8_t* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0xF]);
  }
  return s;
}

void wipeSecret(std::string& secret) {
  // The bytes must be overwritten before clear(), which sets the size to 0 and would leave nothing
  // to wipe.
  wipeSecret(secret.data(), secret.size());
  secret.clear();
}

// explicit_bzero, unlike memset, is not dropped by the compiler when the memory is not read again.
void wipeSecret(char* bytes, std::size_t size) { ::explicit_bzero(bytes, size); }

std::string sha256Hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hexLower(d.data(), d.size());
}

namespace {

// The digest calls sha256Descriptor makes, bound from libcrypto the first time
// a file is read through. The MCP launcher hashes a file only when the helper
// it talks to runs from another file than its own bundle's, so on most starts
// it never maps libcrypto (several milliseconds of loading and relocation at
// every agent start); programs that link libcrypto find it already loaded.
struct DigestCalls {
  EVP_MD_CTX* (*newContext)() = nullptr;
  void (*freeContext)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*update)(EVP_MD_CTX*, const void*, std::size_t) = nullptr;
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
  // True only when the library and all six functions were found; the chain of && stops at the
  // first that is missing, so the pointers may be used only when this is set.
  bool bound = false;
};

const DigestCalls& digestCalls() {
  // Filled once, even when several threads come first together. A failure is kept as well: the
  // library is not looked for again in this process.
  static const DigestCalls calls = [] {
    DigestCalls c;
    void* library = openSharedLibrary("libcrypto.so.3");
    c.bound = library && bindSharedCall(library, "EVP_MD_CTX_new", c.newContext) &&
              bindSharedCall(library, "EVP_MD_CTX_free", c.freeContext) &&
              bindSharedCall(library, "EVP_sha256", c.sha256) &&
              bindSharedCall(library, "EVP_DigestInit_ex", c.init) &&
              bindSharedCall(library, "EVP_DigestUpdate", c.update) &&
              bindSharedCall(library, "EVP_DigestFinal_ex", c.final);
    return c;
  }();
  return calls;
}

}  // namespace

// Hashes from the descriptor's current position to the end of the file; the caller rewinds it
// beforehand if need be, and closes it. The context is freed on every way out.
std::expected<Sha256Digest, std::string> sha256Descriptor(int fd) {
  const DigestCalls& evp = digestCalls();
  if (!evp.bound) return std::unexpected("libcrypto.so.3 cannot be loaded");
  EVP_MD_CTX* ctx = evp.newContext();
  if (!ctx) return std::unexpected("cannot start a digest");
  if (evp.init(ctx, evp.sha256(), nullptr) != 1) {
    evp.freeContext(ctx);
    return std::unexpected("cannot start a digest");
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read loses no data, so the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      evp.freeContext(ctx);
      return std::unexpected("read failed");
    }
    if (n == 0) break;
    evp.update(ctx, buf, static_cast<std::size_t>(n));
  }
  Sha256Digest out{};
  unsigned int len = 0;
  const bool done = evp.final(ctx, out.data(), &len) == 1 && len == out.size();
  evp.freeContext(ctx);
  if (!done) return std::unexpected("cannot finish a digest");
  return out;
}

std::expected<Sha256Digest, std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + path);
  auto d = sha256Descriptor(fd);
  ::close(fd);
  if (!d) return std::unexpected("cannot read " + path);
  return d;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped. With
    // flags 0 it waits until the kernel's source is ready, early in a boot.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No kernel random source: nothing safe to fall back on.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

static std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char, since a byte of 0x80 or more in a signed char would spread its sign bit
  // over the whole group.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits. For "M" (77) they are 77 >> 2
  // = 19, "T", and (77 & 3) << 4 = 16, "Q", so "TQ==" with padding.
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::optional<std::string> base64Decode(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!text.empty() && text.back() == '=' && text.size() % 4 != 1) text.remove_suffix(1);
  // A single character left over carries 6 bits, too few for a byte, so no encoder produces such a
  // length. Text without its padding is accepted.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Bits already written out stay in the upper part of `value` and fall off as it shifts; the
    // mask below keeps them out of the result. For "TQ", 19 << 6 | 16 is 1232, and 1232 >> 4 gives
    // 77, "M"; the last 4 bits are dropped.
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// An empty optional means that the signature holds; a text says why it does not. The whole file is
// mapped because libcrypto checks Ed25519 in one call over the full message, not piece by piece.
std::optional<std::string> ed25519VerifyDescriptor(int fd, std::string_view publicKey, std::string_view signature) {
  if (publicKey.size() != 32) return "the public key is not 32 bytes";
  if (signature.size() != 64) return "the signature is not 64 bytes";
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "the file to check cannot be read";
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = nullptr;
  // mmap refuses a length of 0, so an empty file is checked as an empty message instead.
  if (size > 0) {
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return "the file to check cannot be mapped";
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Stays -1 when the key or the context could not be made, so that only a check that ran and
  // returned 1 is accepted.
  int verdict = -1;
  if (key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
    verdict = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                               size ? static_cast<const unsigned char*>(mapped) : reinterpret_cast<const unsigned char*>(""),
                               size);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (mapped) ::munmap(mapped, size);
  if (verdict == 1) return std::nullopt;
  if (!key) return "the public key is not an Ed25519 key";
  return "the signature does not match";
}

static std::string uuid(bool upper) {
  std::string r = randomBytes(16);
  // Puts the version, 4, into the upper half of byte 6: 0xAB becomes 0x4B.
  r[6] = static_cast<char>((r[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, the standard variant: 0xFF becomes 0xBF. The other 122
  // bits stay random.
  r[8] = static_cast<char>((r[8] & 0x3F) | 0x80);
  std::string hex = hexLower(reinterpret_cast<const std::uint8_t*>(r.data()), 16);
  std::string s = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                  hex.substr(16, 4) + "-" + hex.substr(20, 12);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string uuidUpper() { return uuid(true); }
std::string uuidLower() { return uuid(false); }

}  // namespace platform
