// The uninstall's secrets step: withdraw the consent to spend on semantic
// indexing and remove the stored OpenAI key, through the helper, and say how
// to take out by hand whatever the helper could not confirm gone.
#include "uninstall/Uninstall.hpp"

#include "integrations/SecretRemoval.hpp"


#include "SecretStore.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include "Files.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace shell {

namespace {

constexpr double kEmbedStatusSeconds = 90;
constexpr double kEmbedRevokeSeconds = 120;
constexpr double kProviderSeconds = 20;

std::string batchLine(std::optional<std::int64_t> inFlight) {
  if (!inFlight)
    return "batches      could not count the batches in flight at OpenAI. Any batch already sent still finishes and "
           "costs money.";
  if (*inFlight == 0) return "batches      none in flight at OpenAI";
  return "batches      " + std::to_string(*inFlight) +
         " in flight at OpenAI. They still finish and cost money, and nothing will collect them.";
}

// The lines that take the named items out by hand, after `intro`; nothing at
// all when none of them is there. What is left is also noted on its own,
// `left` introducing it.
void appendHints(Uninstall::SecretsCleanup& out, const std::string& appHome, const std::string& intro,
                 const std::string& left, std::initializer_list<const char*> accounts) {
  std::vector<std::string> hints;
  for (const char* account : accounts)
    for (auto& hint : SecretRemoval::lines(appHome, yorv::YorvNames::providerKeychainService(), account))
      hints.push_back(std::move(hint));
  if (hints.empty()) return;
  if (!intro.empty()) out.lines.push_back(intro);
  out.lines.insert(out.lines.end(), hints.begin(), hints.end());
  std::string note = left;
  for (const auto& hint : hints) note += "\n" + hint;
  out.left.push_back(note);
}

bool contains(const char* const* first, const char* const* last, const std::string& s) {
  return std::any_of(first, last, [&](const char* v) { return s == v; });
}

}  // namespace

std::optional<std::int64_t> Uninstall::liveManifestCount(const std::string& appHome) {
  const std::string folder = appHome + "/data/batch/manifests";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    errno = 0;
  }
  const int listError = errno;
  ::closedir(dir);
  if (listError != 0) return std::nullopt;
  std::int64_t live = 0;
  for (const auto& name : names) {
    auto text = platform::readFileBounded(folder + "/" + name, 16u << 20);
    if (!text) return std::nullopt;
    auto json = yorv::parseJson(*text);
    if (!json || !json->is_object() || !json->contains("status") || !(*json)["status"].is_string())
      return std::nullopt;
    const std::string status = (*json)["status"].get<std::string>();
    if (contains(std::begin(liveManifestStates), std::end(liveManifestStates), status)) ++live;
    else if (!contains(std::begin(terminalManifestStates), std::end(terminalManifestStates), status))
      return std::nullopt;
  }
  return live;
}

Uninstall::SecretsCleanup Uninstall::removeProviderSecrets(const std::string& appHome, const Send& send) {
  SecretsCleanup out;
  auto& lines = out.lines;
  using yorv::YorvOp;
  using yorv::YorvRequest;

  // Consent.
  auto first = send(YorvRequest(YorvOp::embedStatus), kEmbedStatusSeconds);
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
      lines.push_back(batchLine(!revoke ? liveManifestCount(appHome) : std::nullopt));
      struct stat st {};
      const bool noConsentFile =
          ::lstat((appHome + "/embed-consent.json").c_str(), &st) != 0 && errno == ENOENT;
      if (!revoke && noConsentFile) {
        lines.push_back("consent      none on record; its keyring items could not be checked (see "
                                         "below)");
        lines.push_back("");
        lines.push_back(
            "No consent was on record, but the helper did not answer, so Ombrel Viraro could not confirm that its "
            "signing key and ledger mark are gone.");
        lines.push_back("Reason: " + reason);
        appendHints(out, appHome, "If either is in your keyring, take it out yourself:",
                    "The consent's signing key and ledger mark may be in your keyring. To remove them:",
                    {yorv::YorvNames::embedConsentKeyAccount, yorv::YorvNames::embedLedgerHeadAccount});
      } else {
        lines.push_back("consent      NOT withdrawn (see below)");
        lines.push_back("");
        lines.push_back("Ombrel Viraro could not withdraw its consent to spend on semantic indexing.");
        lines.push_back("Reason: " + reason);
        lines.push_back("Nothing spends under it once the app is gone: the helper that sends batches is stopped and removed "
            "below. Its signing key and ledger mark stay in your keyring. Take them out yourself:");
        appendHints(out, appHome, "",
                    "The consent's signing key and ledger mark stay in your keyring. To remove them:",
                    {yorv::YorvNames::embedConsentKeyAccount, yorv::YorvNames::embedLedgerHeadAccount});
      }
      lines.push_back("");
      lines.push_back("Uninstall is going ahead.");
      out.consentFailure = reason;
    }
  }

  // Key.
  auto look = send(YorvRequest(YorvOp::providerStatus), kProviderSeconds);
  std::optional<bool> had;
  if (look && look->ok && look->provider) had = look->provider->configured;
  auto clear = send(YorvRequest(YorvOp::providerClear), kProviderSeconds);
  bool removed = false;
  bool secondLook = false;
  std::string keyReason;
  if (!clear) {
    keyReason = "the helper did not answer: " + clear.error();
  } else if (clear->ok) {
    removed = clear->provider && !clear->provider->configured;
    if (!removed) keyReason = "the helper still reports a stored key after removing it";
  } else {
    keyReason = clear->error.value_or("the helper gave no reason");
    auto again = send(YorvRequest(YorvOp::providerStatus), kProviderSeconds);
    removed = secondLook = again && again->ok && again->provider && !again->provider->configured;
  }
  if (removed) {
    if (!had) lines.push_back("openai key   none left in the keyring");
    else lines.push_back(*had ? "openai key   removed" : "openai key   not stored");
    if (secondLook)
      lines.push_back(
          "             (the search process did not restart after the removal; it stops with the app below, so "
          "nothing uses the key)");
    appendHints(out, appHome, "openai region kept in your keyring; it is not a secret. To remove it:",
                "The keyring item \u201cOmbrel Viraro \u2014 OpenAI region\u201d stays; it is not a secret. To remove it:",
                {yorv::YorvNames::providerRegionAccount});
  } else {
    lines.push_back("openai key   NOT removed (see below)");
    lines.push_back("");
    lines.push_back("Ombrel Viraro could not remove your OpenAI key from your keyring.");
    lines.push_back("Reason: " + keyReason);
    appendHints(out, appHome, "Take it out yourself:",
                "Your OpenAI key stays in your keyring. To remove it:", {yorv::YorvNames::openAIEmbeddingsAccount});
    lines.push_back("");
    lines.push_back("Uninstall is going ahead. The key stays in your keyring until you delete it.");
    out.keyFailure = keyReason;
  }
  return out;
}

}  // namespace shell
