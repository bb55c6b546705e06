// The user's secret store: generic-password items addressed by a service and an
// account, each with a label and its data. Two backends stand behind one
// interface: the Secret Service on the session bus (the desktop keyring), and,
// where no Secret Service answered when the first secret was written, an
// owner-only folder of item files. Which one holds an app home's items is
// recorded once and kept (openSecretStore).
//
// Every call gives a status with the numbers the Keychain uses, because those
// numbers reach the user's sentences. Nothing here logs, and no status or
// description ever carries an item's data.
#pragma once
#include "Text.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using SecretStatus = int;

struct SecretStatusCode {
  static constexpr SecretStatus success = 0;
  static constexpr SecretStatus ioError = -36;                    // an item file could not be read or written
  static constexpr SecretStatus paramError = -50;                 // a name or label that is not UTF-8 text
  static constexpr SecretStatus userCanceled = -128;              // the user did not unlock the keyring
  static constexpr SecretStatus notAvailable = -25291;            // no store answers
  static constexpr SecretStatus duplicateItem = -25299;
  static constexpr SecretStatus itemNotFound = -25300;
  static constexpr SecretStatus interactionNotAllowed = -25308;   // the item would need the user
  // The keyring is there but did not answer within the bus's time limit. The
  // Keychain has no number for this; the number is this app's own.
  static constexpr SecretStatus notAnsweredInTime = -1001;
};

// How a call may involve the user: an interactive call may ask the desktop to
// unlock a locked keyring; a non-interactive one fails at once with
// interactionNotAllowed instead.
enum class SecretInteraction { allowed, notAllowed };

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Which backend this is, for the one log line that names it (no secrets).
  virtual std::string description() const = 0;

  // Adds a new item; duplicateItem when one with the same service and account
  // exists already.
  virtual SecretStatus add(std::string_view service, std::string_view account, std::string_view label,
                           std::string_view data,
                           SecretInteraction interaction = SecretInteraction::allowed) = 0;

  // The data of the item (the first match); the error is the status
  // (itemNotFound when there is no such item).
  virtual std::expected<std::string, SecretStatus> copyData(
      std::string_view service, std::string_view account,
      SecretInteraction interaction = SecretInteraction::allowed) = 0;

  // success when an item matches, itemNotFound when none does. Reads no data,
  // so it works on a locked keyring too.
  virtual SecretStatus exists(std::string_view service, std::string_view account,
                              SecretInteraction interaction = SecretInteraction::allowed) = 0;

  // Deletes every matching item; itemNotFound when there was none.
  virtual SecretStatus remove(std::string_view service, std::string_view account,
                              SecretInteraction interaction = SecretInteraction::allowed) = 0;

  // Writes the item whether or not it exists, such that a failure leaves the
  // item that was there (if any) exactly as it was: the new data is written
  // first and takes the old item's place in one step.
  virtual SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                               std::string_view data,
                               SecretInteraction interaction = SecretInteraction::allowed) = 0;

  // Whether any item of one of `services` is here, locked ones included;
  // reads no data and never asks the user. A store that cannot tell says
  // none.
  virtual std::expected<bool, SecretStatus> holdsAnyOf(const std::vector<std::string>&) { return false; }
};

// Service, account and label must be UTF-8 text without NUL characters; the
// data may be any bytes.
inline bool isSecretStoreText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && isValidUTF8(text);
}

// "${XDG_DATA_HOME:-~/.local/share}/<bundleId>.keychain": the folder of the file
// store, outside the app home.
std::string fileSecretStoreDirectory(std::string_view bundleId);
// The file of one item in that folder.
std::string fileSecretStoreItemPath(std::string_view bundleId, std::string_view service, std::string_view account);

// The file store in `directory` (created 0700 on first write; each item is one
// 0600 file, published atomically). It never involves the user.
std::unique_ptr<SecretStore> makeFileSecretStore(std::string directory);

// Removes the staging files a crash of a file store writer left in
// `directory`; the number removed.
std::expected<std::size_t, std::string> sweepFileSecretStaging(const std::string& directory);

// How long a call waits on a prompt the Secret Service shows (a keyring's
// password to choose or type) before it gives up as if the person had
// cancelled it.
inline constexpr double secretPromptLimitSeconds = 120;

// The Secret Service on the session bus; nothing when none answers (no session
// bus, or no owner of org.freedesktop.secrets and none that can be started).
std::unique_ptr<SecretStore> makeSecretServiceStore(double promptLimitSeconds = secretPromptLimitSeconds);

// The same, on a fresh connection to whichever Secret Service answers now:
// after the one met before went away (a keyring daemon that restarted).
std::unique_ptr<SecretStore> reopenSecretServiceStore(double promptLimitSeconds = secretPromptLimitSeconds);

// Watches the Secret Service on the session bus for a keyring that is
// unlocked, locked or made, and for items made, changed or deleted: `changed`
// is called, on a thread of the watch's own, each time a collection's
// `Locked` property (or any other) changes, a collection says an item of it
// changed, or the service says a collection changed; the thread sleeps until
// then, and its end wakes it. The calls carry no word of which
// collection or what changed, and may come from another program on the bus:
// the caller reads again, without asking the person, to see what holds now.
// Nothing when there is no session bus to watch; watching ends when the
// handle is dropped.
class SecretServiceWatch {
 public:
  virtual ~SecretServiceWatch() = default;
};
std::unique_ptr<SecretServiceWatch> watchSecretServiceCollections(std::function<void()> changed);

// Whether a Secret Service answers on the bus at `busAddress` (a D-Bus address
// text), starting it by bus activation when it can be. Gives the reason when
// none answers.
std::expected<void, std::string> secretServiceAnswers(const std::string& busAddress);

// Where an app home's items are kept, as its record says.
enum class SecretStoreChoice {
  secretService,
  // The Secret Service, with items an earlier build left in the file store
  // still read (and removed) from there when the keyring lacks them.
  secretServiceThenFiles,
  fileStore,
};

// Why an app home has no choice on record.
enum class SecretStoreUnrecorded {
  // Nothing recorded, and nothing in the home shows earlier use.
  newHome,
  // Nothing recorded in a home used before (by a build that kept no record,
  // or with its record removed): its items may be in a keyring that is away.
  usedHome,
  // A record that cannot be read. It is kept as it is, never replaced.
  unreadable,
};

// The record of an app home's choice, kept by the caller: `read` gives the
// recorded choice (nothing when none is recorded or the record is unreadable),
// `write` records one and says whether it now stands, and `unrecorded` says
// why `read` gave nothing (without it, the home is new).
struct SecretStoreRecord {
  std::function<std::optional<SecretStoreChoice>()> read;
  std::function<bool(SecretStoreChoice)> write;
  std::function<SecretStoreUnrecorded()> unrecorded;
};

// The store of one app home. Its items live in one store, chosen when the
// first secret is written and recorded: the Secret Service when one answers
// then, else the file store. An app home that already holds items is
// recorded from what it holds (only the file store holds any: the file
// store; else the Secret Service, reading from the file store what only it
// holds). `services` are the item services that count as this app's items.
//
// A home used before without a record, or with one that cannot be read, is
// never taken for new: while no Secret Service answers, every call fails with
// notAvailable, and nothing is recorded or written. Once one answers, the
// store is chosen from what the stores hold; an unreadable record is left as
// it is and the choice holds for this process only.
//
// Once the Secret Service is recorded, a call that finds it gone connects
// again to whichever answers now and makes the call once more; when none
// answers the call fails with notAvailable, nothing is written elsewhere,
// and the next call tries again. Once the file store is recorded, a Secret
// Service that appears later changes nothing.
//
// Its description names the recorded store, or says that none is recorded
// yet; it never asks the bus.
std::unique_ptr<SecretStore> openSecretStore(std::string_view bundleId, std::vector<std::string> services,
                                             SecretStoreRecord record);

// The same over stores of the caller's making: `keyring` gives the Secret
// Service backend (nothing when none answers), `reopen` a fresh one after it
// went away, `files` the file store.
using SecretStoreMaker = std::function<std::unique_ptr<SecretStore>()>;
std::unique_ptr<SecretStore> openSecretStore(SecretStoreMaker keyring, SecretStoreMaker reopen, SecretStoreMaker files,
                                             std::vector<std::string> services, SecretStoreRecord record);

}  // namespace platform
