// Every name two programs must agree on, or that outlives one run. Names
// derived from the bundle identifier are computed anew on each use.
#pragma once
#include "YorvCoder.hpp"

#include <string>
#include <string_view>

namespace yorv {

// The raw values become the last part of keychain service names, so changing one sends later
// lookups to a different service.
enum class YorvKeychainNamespace { product, harness };
YORV_ENUM(YorvKeychainNamespace, {YorvKeychainNamespace::product, "providers"},
          {YorvKeychainNamespace::harness, "harness-providers"})

struct YorvProvider {
  static constexpr const char* openAI = "openai";
};
// The second half of a provider account name, joined to the provider by providerKeychainAccount.
struct YorvCapability {
  static constexpr const char* embeddings = "embeddings";
};

// Fixed names are constants; names that depend on the bundle are built by static functions in
// pairs, one taking an identifier and one passing bundleID() to it.
struct YorvNames {
  static constexpr const char* productBundleID = "net.ombrel.vesk.yorv";
  static constexpr const char* harnessBundleID = "net.ombrel.vesk.yorv.harness";
  static constexpr const char* onboardingDriverName = "vesk-onboarding-driver";
  static constexpr const char* mcpLauncherName = "vesk-mcp";
  static constexpr const char* mcpLauncherLinkPath = "bin/vesk-mcp";
  static constexpr const char* sessionCookieName = "vesk_yorv_session";
  static constexpr const char* managedDatabase = "vesk_viraro";
  static constexpr const char* managedRole = "vesk";
  static constexpr const char* managedSuperuser = "veskyorv";
  static constexpr const char* wikiSyncScript = "wiki_sync.py";
  static constexpr const char* wikiHomeFolderName = "Ombrel Wiki";
  static constexpr const char* controlSocketPath = "run/helper.sock";

  static constexpr const char* keychainAccount = "yorv-roundtrip";
  // Equal to providerKeychainAccount("openai", "embeddings"), but spelled out by hand, so a change
  // to either spelling has to be made in both places.
  static constexpr const char* openAIEmbeddingsAccount = "openai.embeddings";
  static constexpr const char* providerRegionAccount = "openai.region";
  static constexpr const char* embedConsentKeyAccount = "embed.consent-mac";
  static constexpr const char* embedLedgerHeadAccount = "embed.ledger-head";
  static constexpr const char* backupKeyAccount = "backup.key";
  // Both providerKeychainService() and mcpKeychainService() without arguments pass this value, so
  // changing it moves the two services together.
  static constexpr YorvKeychainNamespace providerKeychainNamespace = YorvKeychainNamespace::product;

  // The running program's bundle identifier, or productBundleID when it runs
  // outside a bundle that names one.
  static std::string bundleID();

  // The forms without arguments follow the running program's own bundle. A program that needs the
  // name belonging to another bundle has to pass that identifier explicitly, or the two will not
  // agree.
  static std::string helperLabel() { return helperLabel(bundleID()); }
  static std::string raiseNotification() { return raiseNotification(bundleID()); }
  static std::string keychainService() { return keychainService(bundleID()); }
  static std::string providerKeychainService() {
    return providerKeychainService(bundleID(), providerKeychainNamespace);
  }
  static std::string mcpKeychainService() { return mcpKeychainService(bundleID(), providerKeychainNamespace); }
  static std::string mcpLauncherIdentifier() { return mcpLauncherIdentifier(bundleID()); }

  // The forms taking an identifier only append a suffix and do not check it; an empty identifier
  // would give just ".helper".
  static std::string helperLabel(std::string_view id) { return std::string(id) + ".helper"; }
  static std::string raiseNotification(std::string_view id) { return std::string(id) + ".raise"; }
  static std::string keychainService(std::string_view id) { return std::string(id) + ".test"; }
  static std::string mcpLauncherIdentifier(std::string_view id) { return std::string(id) + ".mcp"; }
  static std::string onboardingDriverIdentifier(std::string_view id) {
    return std::string(id) + ".onboarding-driver";
  }
  // For "net.ombrel.vesk.yorv" and product this gives "net.ombrel.vesk.yorv.providers"; with
  // harness the end is ".harness-providers", so the two namespaces never share a service.
  static std::string providerKeychainService(std::string_view id, YorvKeychainNamespace ns) {
    return std::string(id) + "." + std::string(rawValue(ns));
  }
  // The added ".mcp." keeps these entries apart from the provider ones: the same input gives
  // "net.ombrel.vesk.yorv.mcp.providers".
  static std::string mcpKeychainService(std::string_view id, YorvKeychainNamespace ns) {
    return std::string(id) + ".mcp." + std::string(rawValue(ns));
  }
  static std::string providerKeychainAccount(std::string_view provider, std::string_view capability) {
    return std::string(provider) + "." + std::string(capability);
  }

  // The wiki's folder below a home folder: the user's data folder
  // (".local/share") joined with "Ombrel Wiki".
  static std::string wikiHome(std::string_view home);
};

}  // namespace yorv
