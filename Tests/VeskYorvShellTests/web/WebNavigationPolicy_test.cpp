/*
 * Pins down which addresses the shell's window may load or fetch from, which links may open
 * outside it, and what is logged or cleaned up along the way. The policy checks are mostly tables
 * of an address and the expected verdict. LinkGrants, RefusalTally and RestoreCancellation carry
 * state from one call to the next, so the order of calls in their tests is part of what is tested.
 * Times are passed in as plain seconds, so no test waits on a clock.
 */
#include "web/CookieRotation.hpp"
#include "web/LinkGrants.hpp"
#include "web/RefusalTally.hpp"
#include "web/WebNavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace shell;

TEST(WebNavigationPolicyTest, OnlyTheShellsPagesAndThePinnedLoopbackPortLoadInTheWindow) {
  struct Row {
    std::optional<std::string> url;
    // Empty while no port is pinned; of the rows without one, about:blank is allowed and an http
    // address is not.
    std::optional<int> pinned;
    bool allowed;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8123/today?x=1", 8123, true},
      // A name may resolve to ::1 first, where another user can hold the port.
      {"http://localhost:8123/today", 8123, false},
      {"http://LOCALHOST:8123/today", 8123, false},
      {"http://localhost.:8123/today", 8123, false},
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
  // Scheme, host and port remain; the session path, the query and the fragment are dropped.
  EXPECT_EQ(WebNavigationPolicy::describe("http://localhost:8123/sessions/42?q=secret#x"), "http://localhost:8123");
  EXPECT_EQ(WebNavigationPolicy::describe("https://user:pw@Example.com/a"), "https://example.com");
  // What follows mailto: is a person's address, so it is left out and the text says there is no
  // host.
  EXPECT_EQ(WebNavigationPolicy::describe("mailto:someone@example.com"), "mailto: with no host");
  EXPECT_EQ(WebNavigationPolicy::describe("about:blank"), "about: with no host");
  EXPECT_EQ(WebNavigationPolicy::describe("//nowhere"), "no-scheme: with no host");
}

TEST(WebNavigationPolicyTest, OutwardLinksAreHttpOrHttpsToAnotherMachine) {
  EXPECT_TRUE(WebNavigationPolicy::isOutwardCandidate("https://example.com/docs"));
  EXPECT_TRUE(WebNavigationPolicy::isOutwardCandidate("HTTP://example.com"));
  // Loopback is refused at any port, not just the pinned one, so a page cannot have a local
  // service opened as an outside link.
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

  // The variable is changed by the calls below: pending stands for one interruption that is still
  // to be absorbed.
  RestoreCancellation restore{true};
  // A refused connection is a real failure: it is reported and leaves the allowance unspent.
  EXPECT_EQ(WebNavigationPolicy::failureDetail(refused, restore), "Connection refused");
  EXPECT_TRUE(restore.pending);
  // This interruption uses up the allowance, so the same error on the next call is reported again.
  EXPECT_EQ(WebNavigationPolicy::failureDetail(interrupted, restore), std::nullopt);
  EXPECT_FALSE(restore.pending);
  EXPECT_EQ(WebNavigationPolicy::failureDetail(interrupted, restore), "interrupted");
}

TEST(LinkGrantsTest, AClickAndItsNavigationPairWithinASecondInEitherOrder) {
  LinkGrants grants;
  const std::string url = "https://example.com/docs";
  // The half that comes first finds no partner, returns nothing and waits; the half that comes
  // second returns the address to open.
  EXPECT_EQ(grants.clicked(url, 100.0), std::nullopt);
  EXPECT_EQ(grants.navigated(url, 100.5), url);
  EXPECT_EQ(grants.navigated(url, 100.6), std::nullopt) << "each claim consumes its entry";
  // Pairs with the navigation left waiting at 100.6. Both times lie between 64 and 128, where
  // doubles are evenly spaced, so the difference is exactly 1.0 and the limit itself is tested.
  EXPECT_EQ(grants.clicked(url, 101.6), url) << "exactly one second old still counts";

  EXPECT_EQ(grants.navigated(url, 200.0), std::nullopt);
  EXPECT_EQ(grants.clicked(url, 201.5), std::nullopt) << "a click 1.5 s after the navigation opens nothing";
  // The stale navigation was discarded by the late click, which now waits for a navigation of its
  // own.
  EXPECT_EQ(grants.navigationsWaiting(), 0u);
  EXPECT_EQ(grants.clicksWaiting(), 1u);
}

TEST(LinkGrantsTest, MailLinksAreNeverRecordedAndOnlyTheLastEightWaitersStay) {
  LinkGrants grants;
  // An address with no key cannot be paired, so the click below leaves nothing waiting.
  EXPECT_EQ(LinkGrants::key("mailto:someone@example.com"), std::nullopt);
  EXPECT_EQ(grants.clicked("mailto:someone@example.com", 1.0), std::nullopt);
  EXPECT_EQ(grants.clicksWaiting(), 0u);

  // Nine entries for eight places: 0 is pushed out, and 1 to 8 stay.
  for (int i = 0; i < 9; ++i) grants.navigated("https://example.com/" + std::to_string(i), 10.0);
  EXPECT_EQ(grants.navigationsWaiting(), 8u);
  EXPECT_EQ(grants.clicked("https://example.com/0", 10.2), std::nullopt) << "the oldest was pushed out";
  EXPECT_EQ(grants.clicked("https://example.com/8", 10.2), "https://example.com/8");

  LinkGrants later;
  later.navigated("https://example.com/a", 50.0);
  // The clock went back from 50.0 to 49.0. An age of -1 would pass a bare "at most one second"
  // test, so entries from the future need a rule of their own.
  EXPECT_EQ(later.clicked("https://example.com/a", 49.0), std::nullopt) << "an entry dated after now is dropped";
}

TEST(LinkGrantsTest, TheDomsSpellingOfAnAddressPairsWithTheEnginesAndDifferentAddressesNever) {
  // The clicked address as the page's DOM writes it, the navigation's as the
  // engine encodes it.
  struct Row {
    std::string href, navigation;
    bool pairs;
  };
  // Pairs match when they differ just in how a character is escaped, in the case of the hex
  // digits, or in the case of scheme and host. An escaped delimiter stays distinct from a bare one
  // (%2F and /, %26 and &), since decoding it would change the address; the case of path and user
  // name counts too.
  const Row rows[] = {
      {"https://example.com/s?q=a|b", "https://example.com/s?q=a%7Cb", true},
      {"https://example.com/a%7cb", "https://example.com/a%7Cb", true},
      {"https://example.com/%7Euser", "https://example.com/~user", true},
      {"https://example.com/caf\u00e9", "https://example.com/caf%C3%A9", true},
      {"https://example.com/{x}^`\"<>", "https://example.com/%7Bx%7D%5E%60%22%3C%3E", true},
      {"https://example.com/50%", "https://example.com/50%25", true},
      {"HTTPS://Example.COM/Path", "https://example.com/Path", true},
      {"https://Me@Example.com/", "https://Me@example.com/", true},
      {"https://example.com/docs#Part-2", "https://example.com/docs#Part-2", true},
      {"https://example.com/Path", "https://example.com/path", false},
      {"https://example.com/a%2Fb", "https://example.com/a/b", false},
      {"https://example.com/?q=a%26b", "https://example.com/?q=a&b", false},
      {"https://me@example.com/", "https://Me@example.com/", false},
      {"http://example.com/", "https://example.com/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.href + " / " + row.navigation);
    EXPECT_EQ(LinkGrants::key(row.href) == LinkGrants::key(row.navigation), row.pairs);
    // A fresh object for each order, so that an entry left by an unmatched row cannot pair with a
    // later call.
    LinkGrants clickFirst;
    EXPECT_EQ(clickFirst.clicked(row.href, 1.0), std::nullopt);
    // The navigation's own address is what opens.
    EXPECT_EQ(clickFirst.navigated(row.navigation, 1.2),
              row.pairs ? std::optional<std::string>(row.navigation) : std::nullopt);
    LinkGrants navigationFirst;
    EXPECT_EQ(navigationFirst.navigated(row.navigation, 1.0), std::nullopt);
    // The click comes second here, yet the result is the stored navigation's spelling, not the
    // href.
    EXPECT_EQ(navigationFirst.clicked(row.href, 1.2),
              row.pairs ? std::optional<std::string>(row.navigation) : std::nullopt);
  }
}

TEST(WebNavigationPolicyTest, ThePageIsLoadedFromTheAddressTheWebProcessListensOn) {
  // A plain http address whose whole host is localhost, in any case, is rewritten; port, path and
  // query stay, even a query that contains the word. Other input comes back as given. The rewrite
  // matters because allows() refuses localhost even at the pinned port.
  const std::pair<std::string, std::string> rows[] = {
      {"http://localhost:8123/", "http://127.0.0.1:8123/"},
      {"http://LocalHost:8123/today?x=localhost", "http://127.0.0.1:8123/today?x=localhost"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/"},
      {"http://[::1]:8123/", "http://[::1]:8123/"},
      {"https://localhost:8123/", "https://localhost:8123/"},
      {"http://localhost.example.com:8123/", "http://localhost.example.com:8123/"},
      {"not an address", "not an address"},
  };
  for (const auto& [given, loaded] : rows) EXPECT_EQ(WebNavigationPolicy::boundAddress(given), loaded) << given;
}

TEST(WebNavigationPolicyTest, APagesOwnRequestsReachOnlyItsPinnedPortAndDataOrBlobAddresses) {
  struct Row {
    std::optional<std::string> url;
    std::optional<int> pinned;
    bool allowed;
  };
  // Unlike a navigation, a page's own request may use data: or blob: addresses, and data: needs no
  // pinned port. An http address without a port does not match the pinned 8123, and ws: is refused
  // even at that port.
  const Row rows[] = {
      {"http://127.0.0.1:8123/app.css", 8123, true},
      {"http://127.0.0.1:8123/api/v1/health", 8123, true},
      {"http://localhost:8123/app.css", 8123, false},
      {"data:image/png;base64,AAAA", 8123, true},
      {"data:image/png;base64,AAAA", std::nullopt, true},
      {"blob:http://127.0.0.1:8123/6f1c", 8123, true},
      {"http://127.0.0.1:8124/x.png", 8123, false},
      {"http://localhost:8124/x.png", 8123, false},
      {"http://[::1]:8123/x.png", 8123, false},
      {"http://127.0.0.1/x.png", 8123, false},
      {"https://127.0.0.1:8123/x.png", 8123, false},
      {"ws://127.0.0.1:8123/socket", 8123, false},
      {"https://example.com/x.png", 8123, false},
      {"http://127.0.0.1:8123/app.css", std::nullopt, false},
      {"file:///etc/passwd", 8123, false},
      {std::nullopt, 8123, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(WebNavigationPolicy::allowsSubresource(row.url, row.pinned), row.allowed) << row.url.value_or("none");
}

TEST(RefusalTallyTest, TheFirstRefusalOfAPageIsLoggedAndTheRestAreCountedWhenThePageGoes) {
  RefusalTally tally;
  EXPECT_EQ(tally.close("posts dropped"), std::nullopt) << "nothing refused, nothing to say";
  EXPECT_EQ(tally.refuse("dropped a post"), "dropped a post");
  // The one refusal was already logged in full, so closing adds no line, but it does reset the
  // tally for the next page.
  EXPECT_EQ(tally.close("posts dropped"), std::nullopt) << "only the first was refused";
  EXPECT_EQ(tally.refuse("dropped a post"), "dropped a post") << "a new page logs its first again";
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(tally.refuse("dropped a post"), std::nullopt);
  EXPECT_EQ(tally.count(), 1001u);
  // 1001 refusals less the one already logged leaves 1000.
  EXPECT_EQ(tally.close("posts dropped"), "1000 more posts dropped on that page");
  EXPECT_EQ(tally.count(), 0u);
}

TEST(CookieRotationTest, EverySessionCookieIsStaleInStoreOrderAndOthersStay) {
  // The name is compared exactly: the entry in capitals is another cookie and stays, while the
  // same name under a second path is stale as well.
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
  // An empty store still gives a rotation, since the new cookie has to be set.
  EXPECT_EQ(CookieRotation::of({}, "t")->logLine(), "session cookie rotated: 0 removed, 1 set");
  // A token that is empty or holds a semicolon or a space gives no rotation at all, and so no list
  // of cookies to remove. A semicolon would end the value in a cookie header.
  EXPECT_EQ(CookieRotation::of(existing, ""), std::nullopt);
  EXPECT_EQ(CookieRotation::of(existing, "a;b"), std::nullopt);
  EXPECT_EQ(CookieRotation::of(existing, "a b"), std::nullopt);
}
