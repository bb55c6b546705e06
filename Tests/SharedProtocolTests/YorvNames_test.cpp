/*
 * Pins the exact strings derived from a product identifier: service labels, keychain names, a
 * notification name, the wiki folder path and the raw values of the keychain namespaces. Each
 * check compares plain values, so the tests share no state and can run in any order.
 */
#include "YorvNames.hpp"

#include <gtest/gtest.h>

using namespace yorv;

TEST(YorvNames, DerivedNames) {
  // Tests run outside any bundle, so the product identifier is used.
  EXPECT_EQ(YorvNames::bundleID(), "net.ombrel.vesk.yorv");
  EXPECT_EQ(YorvNames::helperLabel(), "net.ombrel.vesk.yorv.helper");
  EXPECT_EQ(YorvNames::mcpKeychainService(), "net.ombrel.vesk.yorv.mcp.providers");
  EXPECT_EQ(YorvNames::keychainService(), "net.ombrel.vesk.yorv.test");
  EXPECT_EQ(YorvNames::providerKeychainService(), "net.ombrel.vesk.yorv.providers");
  EXPECT_EQ(YorvNames::raiseNotification(), "net.ombrel.vesk.yorv.raise");
  // An empty identifier is used as given, not replaced by the default, and the suffix keeps its
  // dot.
  EXPECT_EQ(YorvNames::helperLabel(""), ".helper");
  EXPECT_EQ(YorvNames::providerKeychainService("x", YorvKeychainNamespace::harness), "x.harness-providers");
  EXPECT_EQ(YorvNames::mcpKeychainService("x", YorvKeychainNamespace::product), "x.mcp.providers");
  EXPECT_EQ(YorvNames::providerKeychainAccount(YorvProvider::openAI, YorvCapability::embeddings),
            YorvNames::openAIEmbeddingsAccount);
  EXPECT_EQ(YorvNames::onboardingDriverIdentifier("a.b"), "a.b.onboarding-driver");
}

TEST(YorvNames, WikiHomeIgnoresTrailingSeparator) {
  EXPECT_EQ(YorvNames::wikiHome("/home/u"), "/home/u/.local/share/Ombrel Wiki");
  EXPECT_EQ(YorvNames::wikiHome("/home/u/"), YorvNames::wikiHome("/home/u"));
  // The root is itself a separator, so the result must begin with one slash, not two.
  EXPECT_EQ(YorvNames::wikiHome("/"), "/.local/share/Ombrel Wiki");
}

TEST(YorvKeychainNamespace, RawValues) {
  EXPECT_EQ(fromRaw<YorvKeychainNamespace>("providers"), YorvKeychainNamespace::product);
  EXPECT_EQ(fromRaw<YorvKeychainNamespace>("harness-providers"), YorvKeychainNamespace::harness);
  // Raw values match by exact case.
  EXPECT_FALSE(fromRaw<YorvKeychainNamespace>("Providers"));
  EXPECT_EQ(allCases<YorvKeychainNamespace>().size(), 2u);
}
