// The uninstall's secrets step: withdraw the consent to spend on semantic
// indexing and remove the stored OpenAI key, through the helper, and say how
// to take out by hand whatever the helper could not confirm gone.
#include "uninstall/Uninstall.hpp"

#include "integrations/SecretRemoval.hpp"
#include "product/ShownWords.hpp"


#include "SecretStore.hpp"
#include "YorvSecretStoreRecord.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include "Files.hpp"

#include <algorithm>
#include <map>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace shell {

namespace {

// Asks the helper to withdraw the indexing consent and then to clear the OpenAI key, and turns
// each reply into report lines. When a reply does not confirm the result, it looks for the items
// itself in the keyring or the file store and gives the commands that remove them by hand. One
// cache of lookups serves the whole step, so the consent, key, region and backup parts agree on
// what is there. Items that could not be looked up are collected on the way and named together at
// the end, so that note has to come last.
constexpr double kEmbedStatusSeconds = 90;
constexpr double kEmbedRevokeSeconds = 120;
constexpr double kProviderSeconds = 20;

// An empty count means the number is unknown, which is worded differently from a known zero: the
// user must not read a failed count as nothing left to pay for.
std::string batchLine(std::optional<std::int64_t> inFlight) {
  if (!inFlight)
    return "batches      could not count the batches in flight at OpenAI. Any batch already sent still finishes and "
           "costs money.";
  if (*inFlight == 0) return "batches      none in flight at OpenAI";
  return "batches      " + std::to_string(*inFlight) +
         " in flight at OpenAI. They still finish and cost money, and nothing will collect them.";
}

using Found = Uninstall::ItemLookup::Found;

// The keyring items of this step, by account: the label the helper gives
// each, as the keyring shows it.
std::string labelOf(const std::string& account) {
  if (account == yorv::YorvNames::providerRegionAccount) return "Ombrel Viraro — OpenAI region";
  if (account == yorv::YorvNames::openAIEmbeddingsAccount) return "Ombrel Viraro — OpenAI embeddings";
  if (account == yorv::YorvNames::embedConsentKeyAccount) return "Ombrel Viraro — semantic indexing consent";
  if (account == yorv::YorvNames::embedLedgerHeadAccount) return "Ombrel Viraro — semantic indexing ledger mark";
  if (account == yorv::YorvNames::backupKeyAccount) return "Ombrel Viraro — backup key";
  // An account without a label here is shown under its raw account name.
  return account;
}

// The items that are there, or may be: each looked up once. What could not
// be looked up is gathered, to be said once at the end.
struct Looked {
  // Both are references, so the home path and the lookup function must outlive this object.
  const std::string& appHome;
  const Uninstall::LookUp& lookUp;
  std::vector<std::string> unchecked;  // accounts
  // Holds the reason of the first failed lookup only; the closing note gives this one reason for
  // all unchecked items.
  std::string why;
  std::map<std::string, Found> seen;

  // Unknown is cached like yes and no, so a keyring that fails to answer for an account is not
  // asked about it again in the same run.
  Found at(const std::string& account) {
    if (auto it = seen.find(account); it != seen.end()) return it->second;
    auto r = lookUp(account);
    if (r.found == Found::unknown && why.empty()) why = r.why;
    return seen[account] = r.found;
  }
  std::vector<std::string> hints(const std::string& account) const {
    return SecretRemoval::lines(appHome, yorv::YorvNames::providerKeychainService(), account);
  }
};

// The lines that take the named items that are there out by hand, after
// `intro`; an item that could not be looked up is left to the closing
// note. Nothing at all when none is there. What is left is also noted on
// its own, `left` introducing it.
void appendHints(Uninstall::SecretsCleanup& out, Looked& looked, const std::string& intro, const std::string& left,
                 std::initializer_list<const char*> accounts) {
  std::vector<std::string> hints;
  for (const char* account : accounts) {
    const Found found = looked.at(account);
    if (found == Found::unknown) {
      // The list keeps each account once, in the order first met, because the closing note prints
      // a name and commands for every entry. Only this function adds to it; a bare call to at()
      // does not.
      if (std::find(looked.unchecked.begin(), looked.unchecked.end(), account) == looked.unchecked.end())
        looked.unchecked.push_back(account);
      continue;
    }
    if (found == Found::no) continue;
    for (auto& hint : looked.hints(account)) hints.push_back(std::move(hint));
  }
  // Reached with no hints when each item is absent or unknown. Returning here keeps an intro from
  // standing above an empty list.
  if (hints.empty()) return;
  if (!intro.empty()) out.lines.push_back(intro);
  out.lines.insert(out.lines.end(), hints.begin(), hints.end());
  // The note goes into `left` as one string with embedded newlines, while the report gets the same
  // hints as separate lines.
  std::string note = left;
  for (const auto& hint : hints) note += "\n" + hint;
  out.left.push_back(note);
}

// Compares the text, not the pointers, over a range that excludes `last`.
bool contains(const char* const* first, const char* const* last, const std::string& s) {
  return std::any_of(first, last, [&](const char* v) { return s == v; });
}

}  // namespace

// Counts the batches still live from the manifests on disk, for use when the helper is silent. The
// answer is exact or empty: one manifest that cannot be read, parsed or classified voids the whole
// count, since a partial number would understate the cost. Two live manifests and one terminal
// give 2; add one with an unlisted status and the result is empty.
std::optional<std::int64_t> Uninstall::liveManifestCount(const std::string& appHome) {
  const std::string folder = appHome + "/data/batch/manifests";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // A folder that does not exist holds no manifests, so this is a true zero. Other errors leave
    // the count unknown.
    if (errno == ENOENT) return 0;
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // therefore cleared before the first call and again after each entry.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    // The length test leaves out a file named just ".json".
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int listError = errno;
  ::closedir(dir);
  if (listError != 0) return std::nullopt;
  std::int64_t live = 0;
  for (const auto& name : names) {
    // The bound passed is 16 * 1,048,576 = 16,777,216 bytes.
    auto text = platform::readFileBounded(folder + "/" + name, 16u << 20);
    if (!text) return std::nullopt;
    auto json = yorv::parseJson(*text);
    if (!json || !json->is_object() || !json->contains("status") || !(*json)["status"].is_string())
      return std::nullopt;
    const std::string status = (*json)["status"].get<std::string>();
    // A status in neither list makes the count unknown, so a new manifest state must be added to
    // one of them.
    if (contains(std::begin(liveManifestStates), std::end(liveManifestStates), status)) ++live;
    else if (!contains(std::begin(terminalManifestStates), std::end(terminalManifestStates), status))
      return std::nullopt;
  }
  return live;
}

Uninstall::LookUp Uninstall::keyringLookup(const std::string& appHome) {
  return keyringLookup(appHome, yorv::YorvNames::providerKeychainService());
}

// Builds a lookup that covers the stores where an item may be. A recorded choice of store narrows
// the search to that store; without one, both the file store and the keyring are searched, and
// "no" then takes a "no" from both.
Uninstall::LookUp Uninstall::keyringLookup(const std::string& appHome, const std::string& service) {
  const auto record = yorv::YorvSecretStoreRecord::read(appHome);
  const bool chosen = record.state == yorv::YorvSecretStoreRecord::State::chosen;
  // With fileStore chosen, this is false and inFiles is true; with secretService chosen, the
  // reverse; with no choice recorded, both are true.
  const bool inKeyring = !chosen || record.choice != platform::SecretStoreChoice::fileStore;
  const bool inFiles = !chosen || record.choice != platform::SecretStoreChoice::secretService;
  std::shared_ptr<platform::SecretStore> keyring;
  if (inKeyring) keyring = platform::makeSecretServiceStore();
  // The captures are copies, and the shared pointer keeps the keyring store alive for as long as
  // the returned function exists.
  return [keyring, inKeyring, inFiles, service](const std::string& account) -> ItemLookup {
    if (inFiles) {
      struct stat st {};
      const std::string file = platform::fileSecretStoreItemPath(yorv::YorvNames::bundleID(), service, account);
      // Only the presence of the file matters, so it is not opened. A hit here answers yes without
      // asking the keyring.
      if (::lstat(file.c_str(), &st) == 0) return {ItemLookup::Found::yes, {}};
      // Only ENOENT shows that the file is absent. After any other error the answer stays unknown,
      // even where the keyring could still be asked.
      if (errno != ENOENT) return {ItemLookup::Found::unknown, "its file store cannot be read"};
    }
    if (!inKeyring) return {ItemLookup::Found::no, {}};
    if (!keyring) return {ItemLookup::Found::unknown, "no keyring answers"};
    // Interaction is not allowed, so a keyring that would need the user's help counts as unknown.
    const auto status = keyring->exists(service, account, platform::SecretInteraction::notAllowed);
    if (status == platform::SecretStatusCode::success) return {ItemLookup::Found::yes, {}};
    if (status == platform::SecretStatusCode::itemNotFound) return {ItemLookup::Found::no, {}};
    return {ItemLookup::Found::unknown, "the keyring did not answer (status " + std::to_string(status) + ")"};
  };
}

Uninstall::SecretsCleanup Uninstall::removeProviderSecrets(const std::string& appHome, const Send& send,
                                                           LookUp lookUp, const std::optional<std::string>& saidAbove) {
  SecretsCleanup out;
  auto& lines = out.lines;
  // The reason, unless it is the unreachable helper the report said above.
  auto reasonLine = [&](const HelperResult& failed, const std::string& reason) {
    // Dropped only when the helper gave no reply and its error is the very text already reported;
    // a refusal the helper did send is still printed.
    if (!failed && saidAbove && failed.error() == *saidAbove) return;
    lines.push_back("Reason: " + ShownWords::sentence(reason));
  };
  using yorv::YorvOp;
  using yorv::YorvRequest;
  if (!lookUp) lookUp = keyringLookup(appHome);
  Looked looked{appHome, lookUp, {}, {}, {}};
  // Unknown counts as there, so an item is treated as absent only when a lookup said so.
  auto there = [&](const char* account) { return looked.at(account) != Found::no; };

  // Consent.
  auto first = send(YorvRequest(YorvOp::embedStatus), kEmbedStatusSeconds);
  // Read before the revoke, because afterwards the state is "awaiting_confirmation" whether or not
  // a consent had been given. It stays empty if the status request fails.
  std::optional<std::string> earlier;
  bool existing = false;
  if (first && first->ok && first->embed) {
    earlier = first->embed->consentState;
    existing = first->embed->libraryMode == yorv::YorvLibraryMode::existing;
  }
  if (existing) {
    lines.push_back("consent      none: this app does not index an existing library");
  } else {
    auto revoke = send(YorvRequest(YorvOp::embedRevoke), kEmbedRevokeSeconds);
    // An ok reply is not enough: the reply must also carry the state that a withdrawn consent has.
    if (revoke && revoke->ok && revoke->embed && revoke->embed->consentState == "awaiting_confirmation") {
      if (earlier == "confirmed") lines.push_back("consent      withdrawn");
      else if (earlier == "awaiting_confirmation") lines.push_back("consent      none on record");
      else lines.push_back("consent      cleared");
      lines.push_back(batchLine(revoke->embed->inFlight));
    } else {
      std::string reason;
      if (!revoke) reason = "the helper did not answer: " + revoke.error();
      else if (revoke->ok)
        reason = "the helper did not report it withdrawn (it says " +
                 (revoke->embed ? revoke->embed->consentState : std::string("nothing")) + ")";
      else reason = revoke->error.value_or("the helper gave no reason");
      // The manifests are counted from disk only when the helper gave no answer. If it answered
      // without confirming the withdrawal, the count is reported as unknown.
      lines.push_back(batchLine(!revoke ? liveManifestCount(appHome) : std::nullopt));
      struct stat st {};
      // True only when the file is proven absent; a path that cannot be examined counts as a
      // possible consent.
      const bool noConsentFile =
          ::lstat((appHome + "/embed-consent.json").c_str(), &st) != 0 && errno == ENOENT;
      const bool itemsThere =
          there(yorv::YorvNames::embedConsentKeyAccount) || there(yorv::YorvNames::embedLedgerHeadAccount);
      // All three conditions are needed to say there was nothing to withdraw, and this branch sets
      // no consentFailure. If the helper did answer but did not confirm, the last branch applies
      // even without a consent file.
      if (!revoke && noConsentFile && !itemsThere) {
        // Nothing to withdraw, and nothing of it in the keyring.
        lines.push_back("consent      none on record");
      } else if (!revoke && noConsentFile) {
        lines.push_back("consent      none on record, but its keyring items may be there (see below)");
        lines.push_back("");
        lines.push_back(
            "No consent was on record, but the helper did not answer, so Ombrel Viraro could not confirm that its "
            "signing key and ledger mark are gone.");
        reasonLine(revoke, reason);
        appendHints(out, looked, "Take out yourself what is in your keyring:",
                    "The consent's signing key or ledger mark is in your keyring. To remove it:",
                    {yorv::YorvNames::embedConsentKeyAccount, yorv::YorvNames::embedLedgerHeadAccount});
        lines.push_back("");
        lines.push_back("Uninstall is going ahead.");
        out.consentFailure = reason;
      } else {
        lines.push_back("consent      NOT withdrawn (see below)");
        lines.push_back("");
        lines.push_back("Ombrel Viraro could not withdraw its consent to spend on semantic indexing.");
        reasonLine(revoke, reason);
        lines.push_back("Nothing spends under it once the app is gone: the helper that sends batches is stopped and "
                        "removed below.");
        appendHints(out, looked, "Its signing key and ledger mark stay in your keyring. Take them out yourself:",
                    "The consent's signing key and ledger mark stay in your keyring. To remove them:",
                    {yorv::YorvNames::embedConsentKeyAccount, yorv::YorvNames::embedLedgerHeadAccount});
        lines.push_back("");
        lines.push_back("Uninstall is going ahead.");
        out.consentFailure = reason;
      }
    }
  }

  // Key.
  auto look = send(YorvRequest(YorvOp::providerStatus), kProviderSeconds);
  // Has three states: a key was stored, none was stored, or the helper did not say. The wording
  // after a removal depends on which.
  std::optional<bool> had;
  if (look && look->ok && look->provider) had = look->provider->configured;
  auto clear = send(YorvRequest(YorvOp::providerClear), kProviderSeconds);
  bool removed = false;
  bool secondLook = false;
  std::string keyReason;
  if (!clear) {
    keyReason = "the helper did not answer: " + clear.error();
  } else if (clear->ok) {
    // A reply without provider details does not count as a removal.
    removed = clear->provider && !clear->provider->configured;
    if (!removed) keyReason = "the helper still reports a stored key after removing it";
  } else {
    keyReason = clear->error.value_or("the helper gave no reason");
    // A failed clear may still have removed the key, so the status is asked once more and its
    // answer decides.
    auto again = send(YorvRequest(YorvOp::providerStatus), kProviderSeconds);
    removed = secondLook = again && again->ok && again->provider && !again->provider->configured;
  }
  if (removed) {
    // Without an earlier status there is no telling whether a key was ever stored, so the line
    // claims only that none is left.
    if (!had) lines.push_back("openai key   none left in the keyring");
    else lines.push_back(*had ? "openai key   removed" : "openai key   not stored");
    if (secondLook)
      lines.push_back(
          "             (the search process did not restart after the removal; it stops with the app below, so "
          "nothing uses the key)");
  } else if (looked.at(yorv::YorvNames::openAIEmbeddingsAccount) == Found::no) {
    // Whatever the helper said, there is no key to remove.
    lines.push_back("openai key   none in the keyring");
  } else {
    lines.push_back("openai key   NOT removed (see below)");
    lines.push_back("");
    lines.push_back("Ombrel Viraro could not remove your OpenAI key from your keyring.");
    reasonLine(clear, keyReason);
    appendHints(out, looked, "Take it out yourself:", "Your OpenAI key stays in your keyring. To remove it:",
                {yorv::YorvNames::openAIEmbeddingsAccount});
    lines.push_back("");
    // Answered from the cache, so it agrees with the hints above. When the result is unknown, the
    // hints were held back for the closing note, and the sentence says "if".
    lines.push_back(looked.at(yorv::YorvNames::openAIEmbeddingsAccount) == Found::yes
                        ? "Uninstall is going ahead. The key stays in your keyring until you delete it."
                        : "Uninstall is going ahead. If the key is there, it stays until you delete it.");
    out.keyFailure = keyReason;
  }

  // What stays on purpose, named only where it is.
  appendHints(out, looked, "openai region kept in your keyring; it is not a secret. To remove it:",
              "The keyring item \u201cOmbrel Viraro \u2014 OpenAI region\u201d stays; it is not a secret. To remove "
              "it:",
              {yorv::YorvNames::providerRegionAccount});
  // The backups it opens are named where they are.
  const auto backups = backupsKept(appHome);
  // A folder is named only when backups were found in it; otherwise the wording stays general.
  const std::string opens = backups && !backups->backups.empty()
                                ? "it opens your backups in " + backups->folder
                                : std::string("it opens the backups made with it");
  appendHints(out, looked,
              "backup key   kept in your keyring: " + opens + ". Once you no longer need them, remove it with:",
              "The keyring item \u201cOmbrel Viraro \u2014 backup key\u201d stays: " + opens +
                  ". Once you no longer need them, remove it with:",
              {yorv::YorvNames::backupKeyAccount});

  // What no one could look for, said once.
  if (!looked.unchecked.empty()) {
    std::string names;
    // Joins the names as prose: two give "A" and "B", three give "A", "B" and "C".
    for (std::size_t i = 0; i < looked.unchecked.size(); ++i)
      names += std::string(i == 0 ? "" : i + 1 == looked.unchecked.size() ? " and " : ", ") + "\u201c" +
               labelOf(looked.unchecked[i]) + "\u201d";
    // The first element is a blank line that sets the note apart in the report. The joined copy
    // for `left` starts at index 1 to leave it out.
    std::vector<std::string> note{"", "Ombrel Viraro could not look in your keyring, so it could not check for " +
                                          names + ": " + ShownWords::sentence(looked.why) + " If they are there, remove them with:"};
    for (const auto& account : looked.unchecked)
      for (auto& hint : looked.hints(account)) note.push_back(std::move(hint));
    lines.insert(lines.end(), note.begin(), note.end());
    std::string joined = note[1];
    for (std::size_t i = 2; i < note.size(); ++i) joined += "\n" + note[i];
    out.left.push_back(joined);
  }
  return out;
}

}  // namespace shell
