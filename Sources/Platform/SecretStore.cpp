#include "SecretStore.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

namespace platform {

namespace {

constexpr const char* kNoneRecorded = "no store on record yet";

SecretStatus statusOf(SecretStatus status) { return status; }
template <class T>
SecretStatus statusOf(const std::expected<T, SecretStatus>& result) {
  return result ? SecretStatusCode::success : result.error();
}

template <class R>
R failedWith(SecretStatus status) {
  if constexpr (std::is_same_v<R, SecretStatus>) return status;
  else return std::unexpected(status);
}

// One app home's items, in the one store its record names.
class RecordedSecretStore final : public SecretStore {
 public:
  RecordedSecretStore(SecretStoreMaker keyring, SecretStoreMaker reopen, SecretStoreMaker files,
                      std::vector<std::string> services, SecretStoreRecord record)
      : make_(std::move(keyring)), reopen_(std::move(reopen)), services_(std::move(services)),
        record_(std::move(record)), files_(files ? std::shared_ptr<SecretStore>(files()) : nullptr) {}

  // The recorded store, else that none is recorded yet: what the record
  // says, not what answers now.
  std::string description() const override {
    std::optional<SecretStoreChoice> choice;
    {
      std::lock_guard g(decideLock_);
      choice = chosen_;
    }
    if (!choice && record_.read) choice = record_.read();
    if (!choice) return kNoneRecorded;
    if (*choice == SecretStoreChoice::fileStore && files_) return files_->description();
    return "the Secret Service on the session bus";
  }

  SecretStatus add(std::string_view service, std::string_view account, std::string_view label, std::string_view data,
                   SecretInteraction interaction) override {
    auto where = choose(true);
    if (!where) return where.error();
    if (*where == SecretStoreChoice::fileStore) return files_->add(service, account, label, data, interaction);
    // An item an earlier build left in the file store is the item.
    if (*where == SecretStoreChoice::secretServiceThenFiles &&
        files_->exists(service, account, interaction) == SecretStatusCode::success)
      return SecretStatusCode::duplicateItem;
    return onKeyring([&](SecretStore& s) { return s.add(service, account, label, data, interaction); });
  }

  std::expected<std::string, SecretStatus> copyData(std::string_view service, std::string_view account,
                                                    SecretInteraction interaction) override {
    auto where = choose(false);
    if (!where) return std::unexpected(where.error());
    if (*where == SecretStoreChoice::fileStore) return files_->copyData(service, account, interaction);
    auto data = onKeyring([&](SecretStore& s) { return s.copyData(service, account, interaction); });
    if (!data && data.error() == SecretStatusCode::itemNotFound && *where == SecretStoreChoice::secretServiceThenFiles)
      return files_->copyData(service, account, interaction);
    return data;
  }

  SecretStatus exists(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    auto where = choose(false);
    if (!where) return where.error();
    if (*where == SecretStoreChoice::fileStore) return files_->exists(service, account, interaction);
    auto found = onKeyring([&](SecretStore& s) { return s.exists(service, account, interaction); });
    if (found == SecretStatusCode::itemNotFound && *where == SecretStoreChoice::secretServiceThenFiles)
      return files_->exists(service, account, interaction);
    return found;
  }

  SecretStatus remove(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    auto where = choose(false);
    if (!where) return where.error();
    if (*where == SecretStoreChoice::fileStore) return files_->remove(service, account, interaction);
    auto removed = onKeyring([&](SecretStore& s) { return s.remove(service, account, interaction); });
    if (*where != SecretStoreChoice::secretServiceThenFiles ||
        (removed != SecretStatusCode::success && removed != SecretStatusCode::itemNotFound))
      return removed;
    // A copy left in the file store would be read again once the keyring's is gone.
    auto old = files_->remove(service, account, interaction);
    return old == SecretStatusCode::itemNotFound ? removed : old;
  }

  SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, SecretInteraction interaction) override {
    auto where = choose(true);
    if (!where) return where.error();
    if (*where == SecretStoreChoice::fileStore) return files_->replace(service, account, label, data, interaction);
    auto written = onKeyring([&](SecretStore& s) { return s.replace(service, account, label, data, interaction); });
    if (written == SecretStatusCode::success && *where == SecretStoreChoice::secretServiceThenFiles)
      (void)files_->remove(service, account, interaction);
    return written;
  }

 private:
  struct Decision {
    SecretStoreChoice choice = SecretStoreChoice::fileStore;
    // What the stores hold decides it, whoever asks; else only a write
    // settles it.
    bool settled = false;
    bool keyringAnswers = false;
    std::optional<SecretStatus> failure;
  };

  // The choice from what the stores hold now.
  Decision decide() const {
    Decision d;
    const auto inFiles = files_ ? files_->holdsAnyOf(services_) : std::expected<bool, SecretStatus>(false);
    // A file store that cannot be looked into may hold items.
    const bool filesHold = !inFiles || *inFiles;
    auto keyring = keyringNow();
    if (!keyring) return d;  // no keyring answers: the file store, settled by a write
    d.keyringAnswers = true;
    const auto inKeyring = keyring->holdsAnyOf(services_);
    if (!inKeyring) {
      d.failure = inKeyring.error();
      return d;
    }
    if (!*inKeyring && filesHold) d.choice = SecretStoreChoice::fileStore;
    else d.choice = filesHold ? SecretStoreChoice::secretServiceThenFiles : SecretStoreChoice::secretService;
    d.settled = *inKeyring || filesHold;
    return d;
  }

  // The store of this call: the recorded one, else decided now and recorded
  // once settled. A write that cannot record its choice is refused, so that no
  // item is written where a later run would not look.
  std::expected<SecretStoreChoice, SecretStatus> choose(bool writing) {
    std::lock_guard g(decideLock_);
    if (chosen_) return *chosen_;
    if (auto recorded = record_.read ? record_.read() : std::nullopt) {
      chosen_ = recorded;
      return *chosen_;
    }
    const auto why = record_.unrecorded ? record_.unrecorded() : SecretStoreUnrecorded::newHome;
    const Decision d = decide();
    if (d.failure) return std::unexpected(*d.failure);
    // A home used before may keep its items in a keyring that is away now: a
    // read of the file store in its place would say "not found" and a write
    // would start a second copy there.
    if (why != SecretStoreUnrecorded::newHome && !d.keyringAnswers)
      return std::unexpected(SecretStatusCode::notAvailable);
    if (!d.settled && !writing) return d.choice;
    if (why == SecretStoreUnrecorded::unreadable) {
      // The record stays as it is, for a person to look at; the choice
      // holds for this process.
      chosen_ = d.choice;
      return d.choice;
    }
    if (!record_.write || !record_.write(d.choice)) {
      if (writing) return std::unexpected(SecretStatusCode::ioError);
      return d.choice;
    }
    chosen_ = d.choice;
    return d.choice;
  }

  // The Secret Service met last, else whichever answers now.
  std::shared_ptr<SecretStore> keyringNow() const {
    std::lock_guard g(lock_);
    if (!keyring_) {
      const SecretStoreMaker& maker = met_ ? reopen_ : make_;
      keyring_ = maker ? std::shared_ptr<SecretStore>(maker()) : nullptr;
      met_ = met_ || keyring_ != nullptr;
    }
    return keyring_;
  }

  // A fresh connection in place of `gone`, unless another call made one
  // already; nothing when no keyring answers (the next call tries again).
  std::shared_ptr<SecretStore> reconnect(const std::shared_ptr<SecretStore>& gone) {
    std::lock_guard g(lock_);
    if (keyring_ == gone) keyring_ = reopen_ ? std::shared_ptr<SecretStore>(reopen_()) : nullptr;
    return keyring_;
  }

  // Calls on the keyring; one found gone is met again and the call made once
  // more. When none answers the call fails as no store available.
  template <class F>
  std::invoke_result_t<F&, SecretStore&> onKeyring(F&& f) {
    using Result = std::invoke_result_t<F&, SecretStore&>;
    auto store = keyringNow();
    if (!store) return failedWith<Result>(SecretStatusCode::notAvailable);
    auto result = f(*store);
    if (statusOf(result) != SecretStatusCode::notAvailable) return result;
    auto fresh = reconnect(store);
    if (!fresh) return result;
    return f(*fresh);
  }

  SecretStoreMaker make_, reopen_;
  const std::vector<std::string> services_;
  const SecretStoreRecord record_;
  const std::shared_ptr<SecretStore> files_;
  mutable std::mutex decideLock_;
  std::optional<SecretStoreChoice> chosen_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<SecretStore> keyring_;
  mutable bool met_ = false;
};

}  // namespace

std::unique_ptr<SecretStore> openSecretStore(SecretStoreMaker keyring, SecretStoreMaker reopen, SecretStoreMaker files,
                                             std::vector<std::string> services, SecretStoreRecord record) {
  return std::make_unique<RecordedSecretStore>(std::move(keyring), std::move(reopen), std::move(files),
                                               std::move(services), std::move(record));
}

std::unique_ptr<SecretStore> openSecretStore(std::string_view bundleId, std::vector<std::string> services,
                                             SecretStoreRecord record) {
  const std::string directory = fileSecretStoreDirectory(bundleId);
  return openSecretStore([] { return makeSecretServiceStore(); }, [] { return reopenSecretServiceStore(); },
                         [directory] { return makeFileSecretStore(directory); }, std::move(services),
                         std::move(record));
}

}  // namespace platform
