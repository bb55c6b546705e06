#include "SecretStore.hpp"

#include "System.hpp"

#include <cstdint>
#include <mutex>
#include <type_traits>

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

namespace {

SecretStatus statusOf(SecretStatus status) { return status; }
template <class T>
SecretStatus statusOf(const std::expected<T, SecretStatus>& result) {
  return result ? SecretStatusCode::success : result.error();
}

// The Secret Service while one answers, the file store once none does.
class FollowingSecretStore final : public SecretStore {
 public:
  FollowingSecretStore(SecretStoreMaker keyring, SecretStoreMaker reopen, SecretStoreMaker files)
      : reopen_(std::move(reopen)), files_(std::move(files)) {
    current_ = keyring ? std::shared_ptr<SecretStore>(keyring()) : nullptr;
    onKeyring_ = current_ != nullptr;
    if (!current_) current_ = files_();
  }

  std::string description() const override { return now()->description(); }

  SecretStatus add(std::string_view service, std::string_view account, std::string_view label, std::string_view data,
                   SecretInteraction interaction) override {
    return call([&](SecretStore& s) { return s.add(service, account, label, data, interaction); });
  }
  std::expected<std::string, SecretStatus> copyData(std::string_view service, std::string_view account,
                                                    SecretInteraction interaction) override {
    return call([&](SecretStore& s) { return s.copyData(service, account, interaction); });
  }
  SecretStatus exists(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    return call([&](SecretStore& s) { return s.exists(service, account, interaction); });
  }
  SecretStatus remove(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    return call([&](SecretStore& s) { return s.remove(service, account, interaction); });
  }
  SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, SecretInteraction interaction) override {
    return call([&](SecretStore& s) { return s.replace(service, account, label, data, interaction); });
  }

 private:
  std::shared_ptr<SecretStore> now() const {
    std::lock_guard g(lock_);
    return current_;
  }

  // Calls on the store of now; a Secret Service found gone is replaced (by
  // whichever answers now, else the file store) and the call made again.
  template <class F>
  std::invoke_result_t<F&, SecretStore&> call(F&& f) {
    std::shared_ptr<SecretStore> store;
    bool keyring = false;
    {
      std::lock_guard g(lock_);
      store = current_;
      keyring = onKeyring_;
    }
    auto result = f(*store);
    if (!keyring || statusOf(result) != SecretStatusCode::notAvailable) return result;
    std::shared_ptr<SecretStore> next;
    {
      std::lock_guard g(lock_);
      if (current_ == store) {
        std::shared_ptr<SecretStore> fresh = reopen_ ? reopen_() : nullptr;
        onKeyring_ = fresh != nullptr;
        current_ = fresh ? std::move(fresh) : std::shared_ptr<SecretStore>(files_());
      }
      next = current_;
    }
    return f(*next);
  }

  SecretStoreMaker reopen_, files_;
  mutable std::mutex lock_;
  std::shared_ptr<SecretStore> current_;
  bool onKeyring_ = false;
};

}  // namespace

std::unique_ptr<SecretStore> openSecretStore(SecretStoreMaker keyring, SecretStoreMaker reopen, SecretStoreMaker files) {
  return std::make_unique<FollowingSecretStore>(std::move(keyring), std::move(reopen), std::move(files));
}

std::unique_ptr<SecretStore> openSecretStore(std::string_view bundleId) {
  const std::string directory = fileSecretStoreDirectory(bundleId);
  return openSecretStore([] { return makeSecretServiceStore(); }, [] { return reopenSecretServiceStore(); },
                         [directory] { return makeFileSecretStore(directory); });
}

}  // namespace platform
