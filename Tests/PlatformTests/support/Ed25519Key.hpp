// A fresh Ed25519 key pair for tests: the raw public key and signatures made
// with OpenSSL.
#pragma once
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace testsupport {

// Generates the pair on construction and keeps it in one OpenSSL handle, which both the public key
// and the signatures come from, so they match.
class Ed25519Key {
 public:
  Ed25519Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
      throw std::runtime_error("no Ed25519 key");
    EVP_PKEY_CTX_free(ctx);
  }
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  // Two objects holding one handle would each free it, so copying is off, and moving with it.
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  std::string publicKey() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  std::string sign(const std::string& message) const {
    // An Ed25519 signature is 64 bytes, whatever the message's length.
    std::string out(64, '\0');
    size_t n = out.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 does its own hashing; it takes the message whole, in
    // one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace testsupport
