/*
 * Keeps a provider's API key and the chosen region in the keyring, and tests the key with one
 * small request whose verdict goes to a file under run/. Writing a key, removing it or changing
 * the region deletes that file, because the verdict no longer applies; the methods then build
 * their answer by reading everything back through `status`. A region change is three keyring
 * writes around a pending mark, and `region` refuses to answer while the mark exists. `validate`
 * ties the parts together: key, region, request, record, status. Key copies are wiped as soon as
 * they have been used.
 */
#include "passes/ProviderKeychain.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "core/KeychainStore.hpp"

#include "Crypto.hpp"
#include "Http.hpp"
#include "Text.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "TextFields.hpp"

#include <cerrno>
#include <mutex>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using platform::SecretStatusCode;
using yorv::YorvProviderRegion;
using yorv::YorvProviderRegions;
using yorv::YorvProviderValidation;
using yorv::YorvProviderVerdict;

namespace {

constexpr const char* kRegionLabel = "Ombrel Viraro \u2014 OpenAI region";
constexpr const char* kRegionPendingLabel = "Ombrel Viraro \u2014 OpenAI region change in progress";
// Exactly 66 bytes: the two keys in this order, no spaces.
constexpr std::string_view kProbeBody = R"({"model":"text-embedding-3-large","input":"vesk memory key check"})";
static_assert(kProbeBody.size() == 66);

// Built on first use, so it exists for its first caller whatever the order in which other files
// set up their globals.
std::mutex& overrideLock() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference: callers hold `overrideLock()` for as long as they touch it.
std::optional<std::string>& baseURLOverride() {
  static std::optional<std::string> url;
  return url;
}

platform::SecretStore& keychain() { return KeychainStore::shared(); }

// The time is taken when the verdict is made, so for a request it is the end of the wait and not
// its start.
YorvProviderValidation verdict(YorvProviderVerdict v, std::string detail) {
  return YorvProviderValidation{v, std::move(detail), yorv::iso8601(Clock::now())};
}

// The last four characters (code points) of a key of at least twelve.
std::optional<std::string> suffixOf(const std::string& key) {
  // A byte begins a character unless its top two bits are 10, so this counts characters and not
  // bytes. With 12 starts the suffix runs from starts[8] to the end; a key of 11 characters gives
  // nothing, so a short key is not shown in large part.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i)
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 12) return std::nullopt;
  return key.substr(starts[starts.size() - 4]);
}

std::optional<YorvProviderValidation> readValidation(std::string_view provider, std::string_view capability) {
  std::string file = ProviderKeychain::validationFile(provider, capability);
  // A name that cannot form a path reads the same as a check that was never made.
  if (file.empty()) return std::nullopt;
  auto bytes = AppHome::boundedRead(file, AppHome::boundedReadCeiling);
  if (!bytes) return std::nullopt;
  return yorv::YorvCoder::decode<YorvProviderValidation>(*bytes);
}

bool safeNamePart(std::string_view s) {
  return !s.empty() && s.front() != '.' && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------- items

ProviderKeychain::Item ProviderKeychain::base(std::string_view provider, std::string_view capability) {
  // The key, the region and the pending mark share one service; the account alone tells them
  // apart.
  return {yorv::YorvNames::providerKeychainService(),
          yorv::YorvNames::providerKeychainAccount(provider, capability)};
}

ProviderKeychain::Item ProviderKeychain::regionBase() {
  return {yorv::YorvNames::providerKeychainService(), yorv::YorvNames::providerRegionAccount};
}

ProviderKeychain::Item ProviderKeychain::regionPendingBase() {
  // A separate item, not a flag in memory, so an unfinished change is still seen after the helper
  // restarts.
  return {yorv::YorvNames::providerKeychainService(), std::string(yorv::YorvNames::providerRegionAccount) + ".changing"};
}

std::string ProviderKeychain::digest(std::string_view text) { return platform::sha256Hex(text); }

// ---------------------------------------------------------------- the key

std::expected<std::optional<std::string>, std::string> ProviderKeychain::read(std::string_view provider,
                                                                               std::string_view capability) {
  // A missing key is a value (an empty optional) and any other keyring answer is an error, so
  // callers can tell "none stored" from "could not look". The raw bytes are wiped here; the
  // returned string belongs to the caller, who has to wipe it, as `status` and `validate` do.
  auto item = base(provider, capability);
  auto data = keychain().copyData(item.service, item.account);
  if (data) {
    std::optional<std::string> key(platform::decodeUTF8Lossy(*data));
    platform::wipeSecret(*data);
    return key;
  }
  if (data.error() == SecretStatusCode::itemNotFound) return std::optional<std::string>();
  return std::unexpected("the keyring would not return the " + std::string(provider) +
                         " key: " + KeychainStore::statusText(data.error()));
}

std::expected<bool, std::string> ProviderKeychain::stored(std::string_view provider, std::string_view capability) {
  auto item = base(provider, capability);
  const auto status = keychain().exists(item.service, item.account);
  if (status == SecretStatusCode::success) return true;
  if (status == SecretStatusCode::itemNotFound) return false;
  return std::unexpected(KeychainStore::statusText(status));
}

std::expected<ProviderKeychain::Status, std::string> ProviderKeychain::store(std::string_view text,
                                                                             std::string_view provider,
                                                                             std::string_view capability) {
  std::string key(platform::trimmed(text, platform::UnicodeTrim::whitespaceAndNewlines));
  // Set up before the first return, so the trimmed copy is covered on the refusal paths too.
  const platform::ScopedWipe wipeKey(key);
  if (key.empty()) return std::unexpected("an empty value is not a key \u2014 use remove instead");
  auto item = base(provider, capability);
  std::string label = "Ombrel Viraro \u2014 " + std::string(provider) + " " + std::string(capability);
  // The new key takes the old one's place in one step: a refused write keeps
  // the key (and its last check) that was there.
  auto status = keychain().replace(item.service, item.account, label, key);
  if (status != SecretStatusCode::success)
    return std::unexpected("the keyring refused the write: " + KeychainStore::statusText(status));
  // The recorded verdict was on the key just replaced. It has to go before `status` reads the
  // record back, or the new key would show the old key's result.
  clearValidation(provider, capability);
  return ProviderKeychain::status(provider, capability);
}

std::expected<ProviderKeychain::Status, std::string> ProviderKeychain::clear(std::string_view provider,
                                                                             std::string_view capability) {
  auto item = base(provider, capability);
  auto status = keychain().remove(item.service, item.account);
  // An item that is not there counts as removed, so clearing twice succeeds and still drops the
  // record.
  if (status != SecretStatusCode::success && status != SecretStatusCode::itemNotFound)
    return std::unexpected("the keyring refused the removal: " + KeychainStore::statusText(status));
  clearValidation(provider, capability);
  return ProviderKeychain::status(provider, capability);
}

std::expected<ProviderKeychain::Status, std::string> ProviderKeychain::status(std::string_view provider,
                                                                              std::string_view capability) {
  auto key = read(provider, capability);
  // Without an answer about the key there is no status at all, while a region that cannot be read
  // below only fills `regionError`.
  if (!key) return std::unexpected(key.error());
  Status s;
  s.provider = std::string(provider);
  s.capability = std::string(capability);
  s.keychainService = yorv::YorvNames::providerKeychainService();
  if (*key) {
    s.configured = true;
    // Only the suffix and the SHA-256 digest go into the status; the key itself is wiped right
    // after.
    s.suffix = suffixOf(**key);
    s.digest = digest(**key);
    platform::wipeSecret(**key);
  }
  // Read even when no key is configured, since `validate` records a `missing` verdict in just that
  // case.
  s.lastValidation = readValidation(provider, capability);
  if (auto r = region())
    s.region = std::string(yorv::rawValue(*r));
  else
    s.regionError = r.error();
  return s;
}

// ---------------------------------------------------------------- the region

std::expected<bool, std::string> ProviderKeychain::regionChangePending() {
  // The mark's presence is the whole answer; the region stored in it is not read.
  auto mark = regionPendingBase();
  auto status = keychain().exists(mark.service, mark.account);
  if (status == SecretStatusCode::success) return true;
  if (status == SecretStatusCode::itemNotFound) return false;
  return std::unexpected("the keyring would not say whether a region change finished: " +
                         KeychainStore::statusText(status));
}

std::expected<YorvProviderRegion, std::string> ProviderKeychain::region() {
  // Asked before the region item is read: between the writes of `setRegion` that item may hold
  // either the old or the new region, and nothing in it tells which.
  auto pending = regionChangePending();
  if (!pending) return std::unexpected(pending.error());
  if (*pending)
    return std::unexpected(
        "a change of OpenAI region did not finish, so the region is not known; choose a region in Settings > "
        "Semantic Search");
  auto item = regionBase();
  auto data = keychain().copyData(item.service, item.account);
  if (!data) {
    // Nothing stored means the region was never chosen, so the standard one applies. An error is
    // kept apart from this, so a keyring that will not answer is not taken for the default.
    if (data.error() == SecretStatusCode::itemNotFound) return YorvProviderRegions::standard;
    return std::unexpected("the keyring would not return the OpenAI region: " + KeychainStore::statusText(data.error()));
  }
  // An unknown value is an error and does not fall back to the standard region, so no request goes
  // to a region other than the stored one.
  if (auto r = yorv::fromRaw<YorvProviderRegion>(platform::decodeUTF8Lossy(*data))) return *r;
  return std::unexpected("the stored OpenAI region is not one this build knows; choose one in Settings");
}

std::expected<ProviderKeychain::Status, std::string> ProviderKeychain::setRegion(
    std::optional<std::string_view> text) {
  // Used in the refusal only: an absent text reads "nothing is not an OpenAI region", followed by
  // the choices.
  std::string_view given = text.value_or("nothing");
  auto chosen = text ? yorv::fromRaw<YorvProviderRegion>(*text) : std::nullopt;
  if (!chosen) {
    std::string labels;
    for (auto r : yorv::allCases<YorvProviderRegion>()) {
      if (!labels.empty()) labels += ", ";
      labels += YorvProviderRegions::display(r);
    }
    return std::unexpected(std::string(given) + " is not an OpenAI region \u2014 choose " + labels);
  }
  const std::string raw(yorv::rawValue(*chosen));

  // The mark says a change is under way until the region item is written;
  // while it exists the region reads as unknown.
  auto mark = regionPendingBase();
  // The mark goes first, so a refusal at this point has not touched the region item and the old
  // region still reads.
  auto status = keychain().replace(mark.service, mark.account, kRegionPendingLabel, raw);
  if (status != SecretStatusCode::success)
    return std::unexpected("the keyring refused the region change: " + KeychainStore::statusText(status) +
                           "; the region is unchanged");
  auto item = regionBase();
  // A refusal here leaves the mark in place. From then on `region` fails, and with it `validate`,
  // until a later `setRegion` gets through all three steps.
  status = keychain().replace(item.service, item.account, kRegionLabel, raw);
  if (status != SecretStatusCode::success)
    return std::unexpected("the keyring refused the region: " + KeychainStore::statusText(status) +
                           "; choose a region again");
  status = keychain().remove(mark.service, mark.account);
  // A mark that is already gone is the state wanted here, so it counts as success.
  if (status != SecretStatusCode::success && status != SecretStatusCode::itemNotFound)
    return std::unexpected("the region was stored but its change could not be marked finished: " +
                           KeychainStore::statusText(status) + "; choose the region again");
  // The last verdict came from the old region's address and says nothing about the new one.
  clearValidation(yorv::YorvProvider::openAI, yorv::YorvCapability::embeddings);
  return ProviderKeychain::status(yorv::YorvProvider::openAI, yorv::YorvCapability::embeddings);
}

// ---------------------------------------------------------------- the check

void ProviderKeychain::useBaseURLForTesting(std::optional<std::string> baseURL) {
  // An empty optional takes the override away, and `validate` goes back to the region's own
  // address.
  std::lock_guard g(overrideLock());
  baseURLOverride() = std::move(baseURL);
}

// Whatever happens to the request becomes a verdict: `ok` or `rejected` when the provider judged
// the key, `network` when it gave no answer, `unknown` for the rest.
YorvProviderValidation ProviderKeychain::probe(std::string_view key, std::string_view baseURL, double timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::string(baseURL) + "/embeddings";
  // The header is made in one buffer of its final size, and wiped once sent.
  std::string authorization;
  // 7 is the length of "Bearer ", so a key of 40 bytes reserves 47. Without the room, growing the
  // string would leave pieces of the key behind in freed memory.
  authorization.reserve(7 + key.size());
  authorization.append("Bearer ").append(key);
  // Room for both headers, so adding the second does not move the first, which holds the key, to
  // new storage.
  request.headers.reserve(2);
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.headers.emplace_back("Content-Type", "application/json");
  // Holds a reference to the string inside the vector. Adding more headers after this line could
  // move that string and leave the reference dangling.
  const platform::ScopedWipe wipeHeader(request.headers.front().second);
  request.body = std::string(kProbeBody);
  request.timeoutSeconds = timeout;
  request.keepBody = false;  // only the status counts

  auto answer = platform::httpSend(request);
  if (!answer) {
    using Kind = platform::HttpFailure::Kind;
    // A bad address or header is `unknown`, not `network`: the fault lies in what was to be sent,
    // and trying again later would not help.
    switch (answer.error().kind) {
      case Kind::invalidURL:
        return verdict(YorvProviderVerdict::unknown, "the provider address is not a URL: " + std::string(baseURL));
      case Kind::invalidHeader:
        return verdict(YorvProviderVerdict::unknown,
                       "the key holds a line break or another control character, so it was not sent");
      case Kind::timedOut:
        // Whole seconds only: a timeout of 7.9 is reported as "7s".
        return verdict(YorvProviderVerdict::network, "the provider did not answer within " +
                                                         std::to_string(static_cast<long long>(timeout)) + "s");
      case Kind::transport:
        break;
    }
    return verdict(YorvProviderVerdict::network, "could not reach the provider: " + answer.error().message);
  }
  long code = answer->status;
  if (code <= 0) return verdict(YorvProviderVerdict::unknown, "the provider's reply had no status");
  if (code >= 200 && code <= 299) return verdict(YorvProviderVerdict::ok, "the provider accepted this key");
  // Only 401 and 403 speak against the key. A 429 or a 500 falls through to `unknown`, so a busy
  // provider does not mark a good key as rejected.
  if (code == 401 || code == 403)
    return verdict(YorvProviderVerdict::rejected, "the provider rejected this key (HTTP " + std::to_string(code) + ")");
  return verdict(YorvProviderVerdict::unknown,
                 "the provider answered HTTP " + std::to_string(code) + " \u2014 that is not a verdict on the key");
}

std::expected<ProviderKeychain::Status, std::string> ProviderKeychain::validate(std::string_view provider,
                                                                                std::string_view capability,
                                                                                double timeout) {
  auto key = read(provider, capability);
  if (!key) return std::unexpected(key.error());
  // Having no key is a recorded verdict and not an error, and it is settled before the region is
  // read or a request is made.
  if (!*key) {
    writeValidation(verdict(YorvProviderVerdict::missing,
                            "no " + std::string(provider) + " key is configured, so nothing was sent"),
                    provider, capability);
    return status(provider, capability);
  }
  const platform::ScopedWipe wipeKey(**key);
  auto r = region();
  // An unreadable or half-changed region ends the check before the key is sent anywhere; the
  // record of the last check stays as it was.
  if (!r) return std::unexpected(r.error());
  std::string baseURL = YorvProviderRegions::baseURL(*r);
  {
    // Held just long enough to copy the address, not during the request, which may block for the
    // whole timeout.
    std::lock_guard g(overrideLock());
    if (baseURLOverride()) baseURL = *baseURLOverride();
  }
  auto result = probe(**key, baseURL, timeout);
  // Recorded whatever the verdict, so a `network` result replaces an earlier `ok`.
  writeValidation(result, provider, capability);
  Log::write("provider validate: " + logValue(provider) + "/" + logValue(capability) + " \u2192 " +
             std::string(yorv::rawValue(result.verdict)));
  return status(provider, capability);
}

// ---------------------------------------------------------------- the record

std::string ProviderKeychain::validationFile(std::string_view provider, std::string_view capability) {
  // The empty string is the sign for "no file": reading, writing and clearing a record all test
  // for it and then do nothing.
  if (!safeNamePart(provider) || !safeNamePart(capability)) return {};
  auto root = AppHome::resolved();
  if (!root) return {};
  return *root + "/run/provider-" + std::string(provider) + "-" + std::string(capability) + ".json";
}

void ProviderKeychain::writeValidation(const YorvProviderValidation& validation, std::string_view provider,
                                       std::string_view capability) {
  std::string file = validationFile(provider, capability);
  if (file.empty()) return;
  std::string run = file.substr(0, file.rfind('/'));
  // Makes one folder level only: an existing run folder is fine, but a missing app home makes this
  // fail and the record is dropped.
  if (::mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) return;
  // The mode is narrowed to the owner only when there is a newly published file to apply it to.
  if (AppHome::publish(yorv::YorvCoder::encode(validation), file, true)) ::chmod(file.c_str(), 0600);
}

void ProviderKeychain::clearValidation(std::string_view provider, std::string_view capability) {
  std::string file = validationFile(provider, capability);
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace helper
