/*
 * Checks platform helpers for hashing, encoding, random identifiers, secret wiping, property-list
 * and bundle-path parsing, system readings and signature verification. Fixed inputs are compared
 * with known outputs, while random ones are checked by shape, by round trip or by signing and then
 * verifying. Failure is expected as a return value: an empty optional from the parsers and
 * decoders, but a reason text from the signature check, where an empty optional means success.
 */
#include "Bundle.hpp"
#include "Crypto.hpp"
#include "System.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(platform::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64urlLengthsAndAlphabet) {
  // Unpadded length is the bit count over six, rounded up: 16 bytes are 128 bits, so 22
  // characters; 32 bytes are 256 bits, so 43.
  for (auto [n, len] : {std::pair{16u, 22u}, {24u, 32u}, {32u, 43u}}) {
    auto s = platform::base64url(platform::randomBytes(n));
    EXPECT_EQ(s.size(), len);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // The bits of fb ff split into 62, 63 and 60 (four bits plus two zeros), which hit both
  // characters where the two alphabets differ.
  EXPECT_EQ(platform::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(platform::base64("\xfb\xff"), "+/8=");
}

TEST(Crypto, UuidShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto u = platform::uuidUpper();
    ASSERT_EQ(u.size(), 36u);
    // Index 14 opens the third group, after 8 and 4 digits and two hyphens; it holds the version,
    // 4 for random UUIDs.
    EXPECT_EQ(u[14], '4');
    EXPECT_EQ(u.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A wiped secret is empty, and the bytes it held are overwritten in the
// buffer it keeps until it is freed.
TEST(Crypto, AWipedSecretIsOverwrittenInPlace) {
  std::string secret(64, 'k');
  const char* bytes = secret.data();
  platform::wipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), bytes);  // the same buffer, still the string's
  // The length is explicit because the string's own size is now zero; the pointer check above must
  // pass first, or this would read a freed buffer.
  EXPECT_EQ(std::string(bytes, 64), std::string(64, '\0'));
}

// The watched text is wiped on every way out of the scope, a thrown one too.
TEST(Crypto, AScopedWipeWipesOnEveryWayOut) {
  for (bool throws : {false, true}) {
    std::string secret(64, 'k');
    const char* bytes = secret.data();
    try {
      const platform::ScopedWipe wipe(secret);
      // Written after the guard exists and without changing the length, so the buffer stays put
      // and `bytes` stays valid.
      secret[0] = 'K';
      if (throws) throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(secret.empty()) << throws;
    ASSERT_EQ(secret.data(), bytes) << throws;
    EXPECT_EQ(std::string(bytes, 64), std::string(64, '\0')) << throws;
  }
}

TEST(Plist, ReadsTopLevelStrings) {
  auto m = platform::parsePlistStrings(
      "<?xml version=\"1.0\"?><plist><dict>\n <key>CFBundleIdentifier</key>\n <string>net.a&amp;b</string>"
      "<key>N</key><integer>3</integer><key>E</key><string/></dict></plist>");
  EXPECT_EQ(m["CFBundleIdentifier"], "net.a&b");
  // A value that is not a string leaves no entry; `count` asks without inserting one.
  EXPECT_EQ(m.count("N"), 0u);
  EXPECT_EQ(m["E"], "");
  EXPECT_EQ(platform::bundlePathOfExecutable("/opt/X Y.app/Contents/MacOS/tool"), "/opt/X Y.app");
  EXPECT_FALSE(platform::bundlePathOfExecutable("/usr/bin/tool"));
  // The Contents/MacOS layout alone is not enough: the enclosing directory must end in .app.
  EXPECT_FALSE(platform::bundlePathOfExecutable("/opt/X/Contents/MacOS/tool"));
}

TEST(System, SaturatingMultiplyAndDisk) {
  // The true product is about one and a half times the maximum, so it clamps instead of wrapping.
  EXPECT_EQ(platform::saturatingMultiply(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(platform::saturatingMultiply(4096, 10), 40960u);
  auto d = platform::diskSpace("/");
  ASSERT_TRUE(d);
  EXPECT_GT(d->totalBytes, 0u);
  EXPECT_FALSE(platform::diskSpace("/nonexistent/path/here"));
  double a = platform::uptimeSeconds();
  EXPECT_GT(a, 0);
  EXPECT_GE(platform::uptimeSeconds(), a);
}

#include "support/Ed25519Key.hpp"

#include <cstdio>
#include <unistd.h>

TEST(Crypto, Base64DecodeRoundTripsAndRefusesOtherText) {
  // The sizes cover every remainder modulo three, hence each amount of padding, and the empty
  // input.
  for (std::size_t n : {0u, 1u, 2u, 3u, 32u, 64u}) {
    auto bytes = platform::randomBytes(n);
    EXPECT_EQ(platform::base64Decode(platform::base64(bytes)), bytes) << n;
  }
  EXPECT_EQ(platform::base64Decode("aGk"), "hi");  // padding optional
  // In turn: six bits, too few for a byte; a character outside the alphabet; a space; the URL-safe
  // alphabet.
  for (const char* bad : {"a", "aGk*", "aG k=", "-_-_"}) EXPECT_EQ(platform::base64Decode(bad), std::nullopt) << bad;
}

TEST(Crypto, Ed25519VerifiesTheWholeFileAgainstTheRawKey) {
  testsupport::Ed25519Key key, other;
  const std::string message = "the archive's bytes\n" + platform::randomBytes(100000);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int fd = ::fileno(f);
  ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  const std::string signature = key.sign(message);
  // Writing left the file offset at the end, so a match requires the verifier to read from the
  // start whatever the offset is.
  EXPECT_EQ(platform::ed25519VerifyDescriptor(fd, key.publicKey(), signature), std::nullopt);

  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_EQ(platform::ed25519VerifyDescriptor(fd, key.publicKey(), flipped), "the signature does not match");
  EXPECT_EQ(platform::ed25519VerifyDescriptor(fd, other.publicKey(), signature), "the signature does not match");
  EXPECT_EQ(platform::ed25519VerifyDescriptor(fd, key.publicKey(), signature.substr(1)), "the signature is not 64 bytes");
  EXPECT_EQ(platform::ed25519VerifyDescriptor(fd, key.publicKey().substr(1), signature),
            "the public key is not 32 bytes");
  // One byte less is another message.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(message.size() - 1)), 0);
  EXPECT_EQ(platform::ed25519VerifyDescriptor(fd, key.publicKey(), signature), "the signature does not match");
  std::fclose(f);
}
