#include "SecretStore.hpp"

#include "System.hpp"

#include <cstdint>

namespace platform {

bool isSecretStoreText(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return false;
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string fileSecretStoreDirectory(std::string_view bundleId) {
  return applicationSupportDirectory() + "/" + std::string(bundleId) + ".keychain";
}

std::unique_ptr<SecretStore> openSecretStore(std::string_view bundleId) {
  if (auto store = makeSecretServiceStore()) return store;
  return makeFileSecretStore(fileSecretStoreDirectory(bundleId));
}

}  // namespace platform
