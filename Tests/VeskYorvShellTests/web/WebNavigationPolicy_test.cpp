#include "web/CookieRotation.hpp"
#include "web/LinkGrants.hpp"
#include "web/WebNavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace shell;

TEST(WebNavigationPolicyTest, OnlyTheShellsPagesAndThePinnedLoopbackPortLoadInTheWindow) {
  struct Row {
    std::optional<std::string> url;
    std::optional<int> pinned;
    bool allowed;
  };
  const Row rows[] = {
      {"http://localhost:8123/today", 8123, true},
      {"http://127.0.0.1:8123/today?x=1", 8123, true},
      {"http://LOCALHOST:8123/today", 8123, true},
      {"about:blank", std::nullopt, true},
      {"about:blank", 8123, true},
      {"http://localhost/today", 8123, false},
      {"http://localhost:8124/today", 8123, false},
      {"https://localhost:8123/today", 8123, false},
      {"http://[::1]:8123/today", 8123, false},
      {"http://127.0.0.2:8123/today", 8123, false},
      {"http://example.com:8123/today", 8123, false},
      {"http://localhost:8123/today", std::nullopt, false},
      {"data:text/html,hi", 8123, false},
      {"blob:http://localhost:8123/x", 8123, false},
      {"javascript:alert(1)", 8123, false},
      {"file:///etc/passwd", 8123, false},
      {std::nullopt, 8123, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(WebNavigationPolicy::allows(row.url, row.pinned), row.allowed) << row.url.value_or("(none)");
}

TEST(WebNavigationPolicyTest, LoopbackHostsAreRecognisedInEveryForm) {
  for (const char* host : {"localhost", "LocalHost.", "127.0.0.2", "0.0.0.0", "127.1", "2130706433", "[::1]", "::",
                           "::ffff:127.0.0.1", "[::127.0.0.1]", "app.localhost", "fe80::1%en0", ""})
    EXPECT_TRUE(WebNavigationPolicy::isLoopback(host)) << host;
  for (const char* host : {"10.0.0.1", "192.168.1.20", "::ffff:10.0.0.1", "example.com", "fe80::1", "localhost.com",
                           "128.0.0.1"})
    EXPECT_FALSE(WebNavigationPolicy::isLoopback(host)) << host;
}

TEST(WebNavigationPolicyTest, DescriptionsNeverCarryAPathQueryOrCredentials) {
  EXPECT_EQ(WebNavigationPolicy::describe(std::nullopt), "a navigation with no URL");
  EXPECT_EQ(WebNavigationPolicy::describe("http://localhost:8123/sessions/42?q=secret#x"), "http://localhost:8123");
  EXPECT_EQ(WebNavigationPolicy::describe("https://user:pw@Example.com/a"), "https://example.com");
  EXPECT_EQ(WebNavigationPolicy::describe("mailto:someone@example.com"), "mailto: with no host");
  EXPECT_EQ(WebNavigationPolicy::describe("about:blank"), "about: with no host");
  EXPECT_EQ(WebNavigationPolicy::describe("//nowhere"), "no-scheme: with no host");
}

TEST(WebNavigationPolicyTest, OutwardLinksAreHttpOrHttpsToAnotherMachine) {
  EXPECT_TRUE(WebNavigationPolicy::isOutwardCandidate("https://example.com/docs"));
  EXPECT_TRUE(WebNavigationPolicy::isOutwardCandidate("HTTP://example.com"));
  EXPECT_FALSE(WebNavigationPolicy::isOutwardCandidate("http://localhost:9999/"));
  EXPECT_FALSE(WebNavigationPolicy::isOutwardCandidate("http://[::1]:9999/"));
  EXPECT_FALSE(WebNavigationPolicy::isOutwardCandidate("mailto:someone@example.com"));
  EXPECT_FALSE(WebNavigationPolicy::isOutwardCandidate("ftp://example.com/"));
}

TEST(WebNavigationPolicyTest, CancellationsAreIgnoredAndARestoredResponsesCutOffIsAbsorbedOnce) {
  const PageLoadError cancelled{PageLoadError::Kind::cancelled, "aborted"};
  const PageLoadError interrupted{PageLoadError::Kind::interrupted, "interrupted"};
  const PageLoadError refused{PageLoadError::Kind::other, "Connection refused"};
  EXPECT_EQ(WebNavigationPolicy::failureDetail(cancelled), std::nullopt);
  EXPECT_EQ(WebNavigationPolicy::failureDetail(refused), "Connection refused");
  EXPECT_EQ(WebNavigationPolicy::failureDetail(interrupted), "interrupted");

  RestoreCancellation restore{true};
  EXPECT_EQ(WebNavigationPolicy::failureDetail(refused, restore), "Connection refused");
  EXPECT_TRUE(restore.pending);
  EXPECT_EQ(WebNavigationPolicy::failureDetail(interrupted, restore), std::nullopt);
  EXPECT_FALSE(restore.pending);
  EXPECT_EQ(WebNavigationPolicy::failureDetail(interrupted, restore), "interrupted");
}

TEST(LinkGrantsTest, AClickAndItsNavigationPairWithinASecondInEitherOrder) {
  LinkGrants grants;
  const std::string url = "https://example.com/docs";
  EXPECT_EQ(grants.clicked(url, 100.0), std::nullopt);
  EXPECT_EQ(grants.navigated(url, 100.5), url);
  EXPECT_EQ(grants.navigated(url, 100.6), std::nullopt) << "each claim consumes its entry";
  EXPECT_EQ(grants.clicked(url, 101.6), url) << "exactly one second old still counts";

  EXPECT_EQ(grants.navigated(url, 200.0), std::nullopt);
  EXPECT_EQ(grants.clicked(url, 201.5), std::nullopt) << "a click 1.5 s after the navigation opens nothing";
  EXPECT_EQ(grants.navigationsWaiting(), 0u);
  EXPECT_EQ(grants.clicksWaiting(), 1u);
}

TEST(LinkGrantsTest, MailLinksAreNeverRecordedAndOnlyTheLastEightWaitersStay) {
  LinkGrants grants;
  EXPECT_EQ(LinkGrants::key("mailto:someone@example.com"), std::nullopt);
  EXPECT_EQ(grants.clicked("mailto:someone@example.com", 1.0), std::nullopt);
  EXPECT_EQ(grants.clicksWaiting(), 0u);

  for (int i = 0; i < 9; ++i) grants.navigated("https://example.com/" + std::to_string(i), 10.0);
  EXPECT_EQ(grants.navigationsWaiting(), 8u);
  EXPECT_EQ(grants.clicked("https://example.com/0", 10.2), std::nullopt) << "the oldest was pushed out";
  EXPECT_EQ(grants.clicked("https://example.com/8", 10.2), "https://example.com/8");

  LinkGrants later;
  later.navigated("https://example.com/a", 50.0);
  EXPECT_EQ(later.clicked("https://example.com/a", 49.0), std::nullopt) << "an entry dated after now is dropped";
}

TEST(CookieRotationTest, EverySessionCookieIsStaleInStoreOrderAndOthersStay) {
  const std::vector<StoredCookie> existing = {
      {"vesk_yorv_session", "localhost", "/"},
      {"theme", "localhost", "/"},
      {"vesk_yorv_session", "localhost", "/today"},
      {"VESK_YORV_SESSION", "localhost", "/"},
  };
  const auto rotation = CookieRotation::of(existing, "tok_EN-123");
  ASSERT_TRUE(rotation);
  EXPECT_EQ(rotation->stale, (std::vector<StoredCookie>{existing[0], existing[2]}));
  EXPECT_EQ(rotation->logLine(), "session cookie rotated: 2 removed, 1 set");
  EXPECT_EQ(CookieRotation::of({}, "t")->logLine(), "session cookie rotated: 0 removed, 1 set");
  EXPECT_EQ(CookieRotation::of(existing, ""), std::nullopt);
  EXPECT_EQ(CookieRotation::of(existing, "a;b"), std::nullopt);
  EXPECT_EQ(CookieRotation::of(existing, "a b"), std::nullopt);
}
