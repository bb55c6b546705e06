/*
 * Checks the rules that decide whether a build may look for updates, which feed item it takes and
 * what it tells the user. Everything here works on values in memory, with no server and no files.
 * The feed's own address and the addresses of its items are held to the same rule, https or
 * loopback. Parsing gives either a list of items or an error text, and the newest item is then
 * chosen from that list by comparing builds.
 */
#include "updates/UpdateFeed.hpp"
#include "updates/UpdateNotices.hpp"

#include <gtest/gtest.h>

using shell::UpdateFeed;

namespace {

// An absent argument leaves its key out of the bundle's values altogether, which lets the rows
// tell a missing setting from a blank one.
UpdateFeed feed(std::optional<std::string> url, std::optional<std::string> key) {
  platform::BundleInfo b;
  b.identifier = "net.ombrel.vesk.yorv";
  if (url) b.values[UpdateFeed::feedURLKey] = *url;
  if (key) b.values[UpdateFeed::publicKeyKey] = *key;
  return UpdateFeed::of(b);
}

const std::string noFeed = "this build has no update feed configured";
const std::string noKey = "this build has no key to verify updates with, so it does not check for them";
// The address is quoted in the sentence, so each refused row also checks that the user is told
// which address was turned down.
std::string refusalFor(const std::string& url) {
  return "the update feed " + url + " is neither https nor loopback \u2014 refusing";
}

}  // namespace

// The feed is looked at before the key, so with both missing the reason is the missing feed. Blank
// text counts as missing, and white space around an address is ignored.
TEST(UpdateFeedTest, UnavailableReasonForEveryKindOfConfiguration) {
  struct Row {
    std::optional<std::string> url, key;
    std::optional<std::string> reason;
  };
  const std::string k = "MCowBQYDK2VwAyEA";
  const Row rows[] = {
      {std::nullopt, k, noFeed},
      {"  \n", k, noFeed},
      {"https://updates.example/feed.json", std::nullopt, noKey},
      {"https://updates.example/feed.json", " \t", noKey},
      {std::nullopt, std::nullopt, noFeed},
      {" https://updates.example/feed.json\n", k, std::nullopt},
      {"http://localhost/feed.json", k, std::nullopt},
      {"http://localhost:8123/feed.json", k, std::nullopt},
      {"http://127.0.0.1/feed.json", k, std::nullopt},
      {"http://127.0.0.1:8123/feed.json", k, std::nullopt},
      {"http://localhost.example.net/", k, refusalFor("http://localhost.example.net/")},
      {"http://127.0.0.1@evil.example/", k, refusalFor("http://127.0.0.1@evil.example/")},
      {"http://127.0.0.1.evil.example/", k, refusalFor("http://127.0.0.1.evil.example/")},
      {"http://user@localhost/feed.json", k, refusalFor("http://user@localhost/feed.json")},
      {"http://updates.example/feed.json", k, refusalFor("http://updates.example/feed.json")},
      {"ftp://updates.example/feed.json", k, refusalFor("ftp://updates.example/feed.json")},
      {"file:///etc/feed.json", k, refusalFor("file:///etc/feed.json")},
  };
  for (const auto& r : rows)
    EXPECT_EQ(feed(r.url, r.key).unavailableReason(), r.reason) << r.url.value_or("(none)");
}

// Parts compare as numbers, so 1.10 is newer than 1.9 although it sorts lower as text. Missing
// parts count as zero, which makes 1.0 equal to 1 and 1.0.1 newer than 1. If either side isn't a
// plain dotted number, as with "6a", "6..1" or "unknown", the answer is false and no update is
// offered.
TEST(UpdateFeedTest, BuildsCompareAsDottedNumbersAndUnknownIsNeverOlder) {
  struct Row {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Row rows[] = {{"6", "5", true},         {"5", "5", false},     {"4", "5", false},
                      {"10", "9", true},        {"1.10", "1.9", true}, {"1.0", "1", false},
                      {"1.0.1", "1", true},     {"6", "unknown", false}, {"unknown", "5", false},
                      {"6a", "5", false},       {"6..1", "5", false},  {"", "5", false}};
  for (const auto& r : rows)
    EXPECT_EQ(UpdateFeed::isNewer(r.candidate, r.current), r.newer) << r.candidate << " vs " << r.current;
}

TEST(UpdateFeedTest, ItemsParseAndTheNewestNewerOneIsChosen) {
  // The newest item stands in the middle, so taking the first or the last would fail the test. The
  // extra "notes" field must not upset parsing.
  auto items = UpdateFeed::parse(R"({"items":[
      {"version":"1.1","build":"6","url":"https://u.example/6.tar.gz","length":10,"ed25519":"AA=="},
      {"version":"1.3","build":"8","url":"https://u.example/8.tar.gz","length":12,"ed25519":"AA==","notes":"x"},
      {"version":"1.0","build":"4","url":"https://u.example/4.tar.gz","length":9,"ed25519":"AA=="}]})");
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(UpdateFeed::newest(*items, "5")->build, "8");
  // Equal isn't newer: with build 8 installed nothing is chosen, though items 6 and 4 are also
  // listed.
  EXPECT_EQ(UpdateFeed::newest(*items, "8"), std::nullopt);
  EXPECT_EQ(UpdateFeed::newest(*items, "unknown"), std::nullopt);

  // `says` is a part of the expected error. A length has to be present and above zero, and a build
  // written as the number 2 is refused, not turned into text.
  struct Bad {
    const char* json;
    const char* says;
  };
  const Bad bad[] = {
      {"[]", "not a JSON object"},
      {R"({"items":{}})", "not a JSON object"},
      {R"({"items":[{"version":"1","build":"2","url":"https://u/x","ed25519":"AA=="}]})", "no positive \"length\""},
      {R"({"items":[{"version":"1","build":"2","url":"https://u/x","length":-3,"ed25519":"AA=="}]})",
       "no positive \"length\""},
      {R"({"items":[{"version":"1","url":"https://u/x","length":3,"ed25519":"AA=="}]})", "no \"build\" text"},
      {R"({"items":[{"version":"1","build":2,"url":"https://u/x","length":3,"ed25519":"AA=="}]})", "no \"build\" text"},
  };
  for (const auto& b : bad) {
    auto r = UpdateFeed::parse(b.json);
    // Asserted before error() is read, since there is an error text only when parsing failed.
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_NE(r.error().find(b.says), std::string::npos) << r.error();
  }
}

TEST(UpdateFeedTest, ItemAddressesFollowTheFeedsRule) {
  for (const char* ok : {"https://u.example/a.tar.gz", "http://127.0.0.1:9/a.tar.gz", "http://localhost/a.tar.gz"})
    EXPECT_TRUE(UpdateFeed::acceptableAddress(ok)) << ok;
  for (const char* no : {"http://u.example/a.tar.gz", "http://localhost.example.net/a", "http://127.0.0.1@evil.example/a",
                         "http://a:b@127.0.0.1/a", "file:///tmp/a.tar.gz", "", "https://"})
    EXPECT_FALSE(UpdateFeed::acceptableAddress(no)) << no;
}

// Versions are trimmed before they are compared and stored, so " 1.2\n" counts as the 1.2 already
// announced. Blank text is refused without being remembered, which is why the set ends with two
// entries.
TEST(UpdateNoticeTest, AVersionIsAnnouncedOnceAndBlankNever) {
  shell::YorvUpdateNotice notice;
  EXPECT_TRUE(notice.shouldAnnounce("1.2"));
  EXPECT_FALSE(notice.shouldAnnounce(" 1.2\n"));
  EXPECT_TRUE(notice.shouldAnnounce("1.3"));
  EXPECT_FALSE(notice.shouldAnnounce(""));
  EXPECT_FALSE(notice.shouldAnnounce(" \t\n"));
  EXPECT_EQ(notice.announced, (std::set<std::string>{"1.2", "1.3"}));
}

TEST(UpdateNoticeTest, TheRelaunchRefusalSentence) {
  EXPECT_EQ(shell::UpdateRelaunchNotice::title(), "Ombrel Viraro will not reopen by itself");
  // The reason is set in mid-sentence with a full stop after it, so it should be passed without
  // one of its own.
  EXPECT_EQ(shell::UpdateRelaunchNotice::refusal("the helper refused to stop: busy"),
            "The update is installed, but this app is not reopening itself: the helper refused to stop: busy. Nothing "
            "was lost \u2014 open Ombrel Viraro again from its folder and the new build starts with the runtime it "
            "stopped.");
}
