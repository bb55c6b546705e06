/*
 * Follows warnings from a JSON state file to the events that the app should announce. Tests write
 * the file, set its modification time and call take() with a chosen time, so nothing waits on a
 * real clock. The first take() fixes a starting mark; later calls return events that are new since
 * then, and the outbox remembers state between calls, so the order of calls in a test matters. The
 * parse tests at the end need no file and check how single elements, texts and paths are accepted.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "../../PlatformTests/support/NamedPipe.hpp"
#include "YorvJSON.hpp"
#include "notify/AppNotificationOutbox.hpp"
#include "support/ShellWorld.hpp"

using shell::AppNotificationOutbox;
using yorv::Json;

namespace {

// The time is handed to take() as an argument, so tests move it forward by adding seconds.
constexpr double kOutboxNow = 1'800'000'000;

// Fields in extra are merged last and replace the defaults with the same name.
Json event(const std::string& key, double firedAt, Json extra = Json::object()) {
  Json e{{"deliver", "app"}, {"key", key}, {"fired_at", firedAt}};
  e.update(extra);
  return e;
}

class OutboxTest : public ::testing::Test {
 protected:
  // Writes the file with a distinct modification time each time.
  void write(const Json& events, long stamp) {
    home.write(".notify_state.json", Json{{"events", events}}.dump());
    // The outbox skips a file whose size and modification time are unchanged. Two quick writes
    // could share a time, so the stamp is set by hand.
    setStamp(stamp);
  }
  void setStamp(long stamp) {
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home / ".notify_state.json").c_str(), times, 0), 0);
  }
  std::vector<std::string> keys(const std::vector<AppNotificationOutbox::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.key);
    return out;
  }

  // The order of these members matters: home refers into world, and outbox takes its path from
  // home.
  shelltest::ShellWorld world;
  const shelltest::ScratchFolder& home = world.home;
  AppNotificationOutbox outbox{home / ".notify_state.json"};
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : world.logLines())
      if (line.starts_with("cache warnings: ")) out.push_back(line);
    return out;
  }
};

TEST_F(OutboxTest, EventsPresentAtStartAreNeverAnnouncedLaterOnesAre) {
  // This event is in the file at the first take(), so it counts as already known even though it is
  // just one second old.
  write(Json::array({event("old", kOutboxNow - 1)}), 100);
  EXPECT_TRUE(outbox.take(kOutboxNow).empty());
  write(Json::array({event("old", kOutboxNow - 1), event("new", kOutboxNow + 5)}), 101);
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 10)), std::vector<std::string>{"new"});
  // Rewritten with the same event: never twice.
  write(Json::array({event("new", kOutboxNow + 5)}), 102);
  EXPECT_TRUE(outbox.take(kOutboxNow + 20).empty());
}

TEST_F(OutboxTest, SevenAtOnceGoFiveThenTwoEqualTimesByKey) {
  EXPECT_TRUE(outbox.take(kOutboxNow).empty());  // no file: the mark is now
  Json events = Json::array();
  // The keys are added in reverse and share one time, so the expected order can come only from
  // sorting by key.
  for (std::string key : {"g", "f", "e", "d", "c", "b", "a"}) events.push_back(event(key, kOutboxNow + 1));
  write(events, 100);
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 2)), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The file has not changed since the last call. The remaining two come from what the outbox held
  // back, not from a new read.
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 3)), (std::vector<std::string>{"f", "g"}));
  EXPECT_TRUE(outbox.take(kOutboxNow + 4).empty());
}

TEST_F(OutboxTest, EventsOlderThanTheWindowAreNeverAnnounced) {
  EXPECT_TRUE(outbox.take(kOutboxNow).empty());
  write(Json::array({event("late", kOutboxNow + 1)}), 100);
  // The event fired after the mark but is 301 seconds old by now, which is too late to announce
  // it.
  EXPECT_TRUE(outbox.take(kOutboxNow + 302).empty());
}

TEST_F(OutboxTest, AFutureEventAtStartSilencesNothing) {
  // If the mark moved up to this event's time, an hour ahead, "soon" at ten seconds would fall
  // before it and be lost.
  write(Json::array({event("future", kOutboxNow + 3600)}), 100);
  EXPECT_TRUE(outbox.take(kOutboxNow).empty());
  write(Json::array({event("future", kOutboxNow + 3600), event("soon", kOutboxNow + 10)}), 101);
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 20)), std::vector<std::string>{"soon"});
}

TEST_F(OutboxTest, AnUnchangedFileIsNotReadAgain) {
  EXPECT_TRUE(outbox.take(kOutboxNow).empty());
  // The keys here and in the next write have the same length, which keeps the file size equal.
  write(Json::array({event("aaaa", kOutboxNow + 1)}), 100);
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 2)), std::vector<std::string>{"aaaa"});
  // Same size and modification time: a new event in it goes unseen.
  write(Json::array({event("bbbb", kOutboxNow + 3)}), 100);
  EXPECT_TRUE(outbox.take(kOutboxNow + 4).empty());
  // A new time alone is enough to have the file read again, with its contents untouched.
  setStamp(101);
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 5)), std::vector<std::string>{"bbbb"});
}

TEST_F(OutboxTest, ReadFailuresAreLoggedOncePerNewReason) {
  // The JSON is well formed but has no events list. The second failure with the same reason adds
  // no line.
  home.write(".notify_state.json", "{\"no events\": 1}");
  setStamp(100);
  outbox.take(kOutboxNow);
  setStamp(101);
  outbox.take(kOutboxNow + 1);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "cache warnings: .notify_state.json is not a file this build reads; trying again on the next status");
  // A good read clears the remembered reason, so the same failure afterwards is logged a second
  // time.
  write(Json::array(), 102);
  outbox.take(kOutboxNow + 2);
  home.write(".notify_state.json", "[]");
  setStamp(103);
  outbox.take(kOutboxNow + 3);
  EXPECT_EQ(logged().size(), 2u);
  // One byte over 1,048,576. This is a different reason from the one just logged, so it gets its
  // own line without a good read in between.
  home.write(".notify_state.json", std::string(1'048'577, ' '));
  outbox.take(kOutboxNow + 4);
  EXPECT_EQ(logged().back(), "cache warnings: .notify_state.json is larger than 1 MB; trying again on the next status");
}

TEST_F(OutboxTest, ANamedPipeInPlaceOfTheFileAnswersAtOnceAndIsLoggedOnce) {
  EXPECT_TRUE(outbox.take(kOutboxNow).empty());  // no file: the mark is now
  const std::string file = home / ".notify_state.json";
  ASSERT_TRUE(testsupport::makeNamedPipe(file));
  // Opening a pipe for reading normally blocks until a writer appears, which would hang the
  // caller. Two calls are made to show that the reason is logged once.
  for (double at : {kOutboxNow + 0.5, kOutboxNow + 1}) {
    // Starts with one blank event, so the empty list checked below must really come from take().
    std::vector<AppNotificationOutbox::Event> taken{AppNotificationOutbox::Event{}};
    EXPECT_TRUE(testsupport::answersWithinASecond(file, [&] { taken = outbox.take(at); }));
    EXPECT_TRUE(taken.empty());
  }
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "cache warnings: .notify_state.json could not be read; trying again on the next status"});
  // A link is not followed either; a plain file in its place is read again.
  std::filesystem::remove(file);
  home.write("elsewhere.json", Json{{"events", Json::array({event("linked", kOutboxNow + 2)})}}.dump());
  std::filesystem::create_symlink(home / "elsewhere.json", file);
  // The linked file holds a valid event newer than the mark, so an empty answer shows that the
  // link was not followed.
  EXPECT_TRUE(outbox.take(kOutboxNow + 3).empty());
  EXPECT_EQ(logged().size(), 1u);
  std::filesystem::remove(file);
  // The earlier failures did not move the mark past this event, so reading resumes where it left
  // off.
  write(Json::array({event("plain", kOutboxNow + 4)}), 100);
  EXPECT_EQ(keys(outbox.take(kOutboxNow + 5)), std::vector<std::string>{"plain"});
}

TEST(OutboxParseTest, ElementsAndTexts) {
  const std::string long500(500, 'm');
  // Nine elements, of which the first three are kept. The others fall out one by one: another
  // delivery, an empty key, a key of 513 characters, no time, a time given as text, and an element
  // that is not an object.
  Json file{{"events", Json::array({
                           event("plain", 1),
                           event("texts", 2, {{"title", ""}, {"message", long500}, {"subtitle", "sub"}, {"path", "/wiki"}}),
                           event("badpath", 3, {{"path", "/a/../b"}, {"title", 7}}),
                           Json{{"deliver", "mail"}, {"key", "x"}, {"fired_at", 1}},
                           Json{{"deliver", "app"}, {"key", ""}, {"fired_at", 1}},
                           Json{{"deliver", "app"}, {"key", std::string(513, 'k')}, {"fired_at", 1}},
                           Json{{"deliver", "app"}, {"key", "nofire"}},
                           Json{{"deliver", "app"}, {"key", "strfire"}, {"fired_at", "1"}},
                           "text",
                       })}};
  auto events = AppNotificationOutbox::parse(file.dump());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  // A missing title and an empty one both get the default title.
  EXPECT_EQ((*events)[0].title, "Ombrel Viraro");
  EXPECT_EQ((*events)[0].subtitle, "");
  EXPECT_FALSE((*events)[0].path);
  EXPECT_EQ((*events)[1].title, "Ombrel Viraro");
  // A message of 500 characters is cut to 400; the event itself is kept.
  EXPECT_EQ((*events)[1].message, std::string(400, 'm'));
  EXPECT_EQ((*events)[1].path, "/wiki");
  // An unacceptable path is dropped, and the event stays without one.
  EXPECT_FALSE((*events)[2].path);
  // A file of the wrong shape gives no value, which is distinct from an empty list and lets take()
  // log a failure.
  EXPECT_FALSE(AppNotificationOutbox::parse("[]"));
  EXPECT_FALSE(AppNotificationOutbox::parse("{\"events\":{}}"));
  // Characters are user-perceived: an accented letter of two scalars counts once.
  std::string accented;
  // Each letter is an "e" and a combining accent, 3 bytes together. 401 of them are cut to 400
  // letters, which is 1200 bytes, so a limit on bytes or scalars would fail here.
  for (int i = 0; i < 401; ++i) accented += "e\xCC\x81";
  auto cut = AppNotificationOutbox::parse(Json{{"events", Json::array({event("k", 1, {{"message", accented}})})}}.dump());
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)[0].message.size(), 400u * 3);
}

TEST(OutboxParseTest, AcceptablePaths) {
  for (const char* ok : {"/wiki", "/a/b-c/d_e", "/session/x%20y"}) EXPECT_TRUE(AppNotificationOutbox::acceptable(ok)) << ok;
  // The last two hold a no-break space and a Unicode line separator, so more than ASCII blanks is
  // refused. The literal is split before "b" because a hex escape would otherwise take that letter
  // in as another digit.
  for (const char* bad : {"wiki", "//wiki", "/a/../b", "/a/./b", "/a b", "/a?b", "/a#b", "/a\\b", "/a\x7f",
                          "/a\xC2\xA0" "b", "/a\xE2\x80\xA8"})
    EXPECT_FALSE(AppNotificationOutbox::acceptable(bad)) << bad;
  // The limit is 512 bytes with the slash included.
  EXPECT_TRUE(AppNotificationOutbox::acceptable("/" + std::string(511, 'a')));
  EXPECT_FALSE(AppNotificationOutbox::acceptable("/" + std::string(512, 'a')));
}

}  // namespace
