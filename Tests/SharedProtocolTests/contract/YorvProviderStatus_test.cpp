/*
 * Covers provider regions, finding the host in an address, and the provider status record with its
 * last validation. A region's base address and label both contain its host, so the three are
 * checked against each other. Status records pass through YorvCoder: required keys need the right
 * type, unset optionals are left out, and a bad nested validation fails the whole status. The
 * region field is looser, being plain text that the caller has to match to a known region.
 */
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvProviderStatus.hpp"

#include <gtest/gtest.h>

using namespace yorv;

TEST(YorvProviderRegion, RawValuesAreExact) {
  // Raw values are compared as they stand, with no change of case and no trimming of blanks.
  EXPECT_EQ(fromRaw<YorvProviderRegion>("eu"), YorvProviderRegion::eu);
  EXPECT_FALSE(fromRaw<YorvProviderRegion>("EU"));
  EXPECT_FALSE(fromRaw<YorvProviderRegion>(" us"));
  auto all = allCases<YorvProviderRegion>();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], YorvProviderRegion::global);
  EXPECT_EQ(all[1], YorvProviderRegion::us);
  EXPECT_EQ(all[2], YorvProviderRegion::eu);
  EXPECT_EQ(YorvProviderRegions::standard, YorvProviderRegion::global);
}

TEST(YorvProviderRegion, AddressesHostsAndLabelsAgree) {
  const std::pair<YorvProviderRegion, std::string> prefixes[] = {
      {YorvProviderRegion::global, "Global ("},
      {YorvProviderRegion::us, "United States ("},
      {YorvProviderRegion::eu, "Europe ("},
  };
  for (auto& [region, prefix] : prefixes) {
    // Address and label are compared with what host returns, so changing the host in only one of
    // them fails here.
    const auto host = YorvProviderRegions::host(region);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(YorvProviderRegions::baseURL(region), "https://" + host + "/v1");
    EXPECT_EQ(YorvProviderRegions::display(region), prefix + host + ")");
  }
  // The loop would still pass if a host were wrong in the same way everywhere, so these lines fix
  // the real values.
  EXPECT_EQ(YorvProviderRegions::display(YorvProviderRegion::eu), "Europe (eu.api.openai.com)");
  EXPECT_EQ(YorvProviderRegions::baseURL(YorvProviderRegion::global), "https://api.openai.com/v1");
  EXPECT_EQ(YorvProviderRegions::host(YorvProviderRegion::us), "us.api.openai.com");
}

TEST(YorvProviderRegion, HostOfAnAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://api.example.com/v1", "api.example.com"},
      {"https://api.example.com", "api.example.com"},
      {"https://user:pw@api.example.com:8443/v1?x=1", "api.example.com"},
      {"http://[::1]:8080/x", "::1"},
      {"https://host?q", "host"},
      {"https://", std::nullopt},
      {"api.example.com/v1", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& [url, host] : cases) EXPECT_EQ(urlHost(url), host) << url;
}

TEST(YorvProviderStatus, UnconfiguredStatusCarriesOnlyItsRequiredKeys) {
  YorvProviderStatus s;
  s.provider = "openai";
  s.capability = "embeddings";
  s.configured = false;
  s.keychainService = "net.ombrel.vesk.yorv.providers";
  auto j = parseJson(YorvCoder::encode(s));
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->is_object());
  // Comparing the full list of keys also catches an unset optional that is written as null. The
  // expected names are in alphabetical order because the parsed object yields its keys that way.
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capability", "configured", "keychainService", "provider"}));
  EXPECT_EQ((*j)["configured"], Json(false));
  auto back = YorvCoder::decode<YorvProviderStatus>(YorvCoder::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(YorvProviderStatus, FullStatusRoundTrips) {
  YorvProviderStatus s;
  s.provider = "openai";
  s.capability = "embeddings";
  s.configured = true;
  s.suffix = "WXYZ";
  s.digest = std::string(64, 'a');
  s.keychainService = "x.providers";
  s.lastValidation = YorvProviderValidation{YorvProviderVerdict::rejected, "The key was refused.", "2026-01-02T03:04:05Z"};
  s.region = "eu";
  auto bytes = YorvCoder::encode(s);
  // Nested keys are sorted too: the record is filled in the order verdict, detail, time, but "at"
  // is written first. The search text has no spaces, so it also depends on the compact layout.
  EXPECT_NE(bytes.find(R"("lastValidation":{"at":"2026-01-02T03:04:05Z","detail":"The key was refused.","verdict":"rejected"})"),
            std::string::npos)
      << bytes;
  auto back = YorvCoder::decode<YorvProviderStatus>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(YorvProviderStatus, UnknownVerdictSpoilsTheWholeStatus) {
  for (auto v : {"ok", "rejected", "missing", "network", "unknown"})
    EXPECT_TRUE(YorvCoder::decode<YorvProviderValidation>(std::string(R"({"verdict":")") + v +
                                                          R"(","detail":"d","at":"t"})"))
        << v;
  // A verdict outside the list, or in another letter case, fails to decode; it is not turned into
  // "unknown", which is a verdict of its own.
  EXPECT_FALSE(YorvCoder::decode<YorvProviderValidation>(R"({"verdict":"expired","detail":"d","at":"t"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvProviderValidation>(R"({"verdict":"OK","detail":"d","at":"t"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvProviderValidation>(R"({"verdict":"ok","detail":"d"})"));
  // The validation may be absent, but one that is present and invalid is not treated as absent.
  EXPECT_FALSE(YorvCoder::decode<YorvProviderStatus>(
      R"({"provider":"openai","capability":"embeddings","configured":true,"keychainService":"k",)"
      R"("lastValidation":{"verdict":"expired","detail":"d","at":"t"}})"));
  // The number 1 does not count as true.
  EXPECT_FALSE(YorvCoder::decode<YorvProviderStatus>(
      R"({"provider":"openai","capability":"embeddings","configured":1,"keychainService":"k"})"));
}

TEST(YorvProviderStatus, RegionIsPlainText) {
  // An unlisted region such as "apac" is kept as it came, so a status naming it can still be read.
  // Code that needs the enum must convert it and handle finding no match.
  auto s = YorvCoder::decode<YorvProviderStatus>(
      R"({"provider":"openai","capability":"embeddings","configured":true,"keychainService":"k","region":"apac"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region, "apac");
  EXPECT_FALSE(fromRaw<YorvProviderRegion>(*s->region));
  // Decoding does not fill in regionError by itself when the region is unknown.
  EXPECT_FALSE(s->regionError);
}
