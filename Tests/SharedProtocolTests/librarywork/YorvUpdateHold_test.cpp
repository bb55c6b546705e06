/*
 * Checks how a recorded hold is judged, released, stored and worded. The decision depends on the
 * stored bytes, whether the file exists, the running build, the clock and whether a shell is
 * running, so the tests pass these in and need neither disk nor real time. The records for the
 * decision table are encoded holds that decide has to parse again, which ties that table to the
 * JSON form pinned down by the coding test. A hold without a purpose counts as an update.
 */
#include "YorvCoder.hpp"
#include "YorvUpdateHold.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace yorv;

namespace {

using Hold = YorvUpdateHold;
using D = Hold::Decision;

constexpr double now = 1800000000;

// Places the hold's time at now minus age, so a negative age lies in the future: -86400 is one day
// ahead. Without a purpose the field stays null and is left out of the JSON.
std::string record(const char* build, double age, const char* purpose = nullptr) {
  Hold h{build, now - age, 321, std::nullopt, std::nullopt};
  if (purpose) h.purpose = fromRaw<YorvHoldPurpose>(purpose);
  return YorvCoder::encode(h);
}

TEST(YorvUpdateHold, DecideTable) {
  const std::string heldSince41 = "held for an update since build 41 stopped it";
  struct Case {
    const char* name;
    // Null stands for bytes that could not be read, which is a different case from a file that is
    // not there; exists tells the two apart.
    std::optional<std::string> data;
    bool exists;
    bool shell;
    D want;
  };
  // A same-build update with no shell holds at 899 seconds and is cleared at 900, while a running
  // shell keeps it even after ten days. A changed build means the update went in, so age decides
  // there even with a shell. Minutes are cut off, not rounded: 959 / 60 gives 15 and 960 / 60
  // gives 16. The other purposes follow the shell instead of the age: an export is cleared after 1
  // second without one and held after ten days with one.
  const Case cases[] = {
      {"no file, even with bytes", record("41", 10), false, true, D::none()},
      {"unreadable, shell", std::nullopt, true, true, D::hold("a hold is recorded but cannot be read")},
      {"unreadable, no shell", std::nullopt, true, false, D::clear("an unreadable hold, and no shell is running")},
      {"empty object, shell", std::string("{}"), true, true, D::hold("a hold is recorded but cannot be read")},
      {"empty object, no shell", std::string("{}"), true, false,
       D::clear("an unreadable hold, and no shell is running")},
      {"unknown purpose", std::string(R"({"helperBuild":"42","at":1,"helperPID":1,"purpose":"reboot"})"), true, true,
       D::hold("a hold is recorded but cannot be read")},
      {"same build, no shell, 899 s", record("42", 899), true, false,
       D::hold("held for an update since build 42 stopped it")},
      {"same build, no shell, 900 s", record("42", 900), true, false,
       D::clear("an update of build 42 did not finish, and the shell that asked for it is gone")},
      {"same build, shell, ten days", record("42", 864000), true, true,
       D::hold("held for an update since build 42 stopped it")},
      {"no purpose counts as update", record("42", 900, nullptr), true, false,
       D::clear("an update of build 42 did not finish, and the shell that asked for it is gone")},
      {"other build, shell, 959 s", record("41", 959), true, true,
       D::clear("the update from build 41 to 42 went in 15 minutes ago")},
      {"other build, no shell, 960 s", record("41", 960), true, false,
       D::clear("the update from build 41 to 42 went in 16 minutes ago")},
      {"other build, 10 s, no shell", record("41", 10), true, false, D::hold(heldSince41)},
      {"other build, 899 s", record("41", 899), true, false, D::hold(heldSince41)},
      {"export, 1 s, no shell", record("42", 1, "export"), true, false,
       D::clear("the export that held the library is over: the shell that asked for it is gone")},
      {"export, ten days, shell", record("42", 864000, "export"), true, true, D::hold("held for export")},
      {"uninstall, shell", record("41", 5, "uninstall"), true, true, D::hold("held for uninstall")},
      {"remove-library, no shell", record("42", 5, "remove-library"), true, false,
       D::clear("the remove-library that held the library is over: the shell that asked for it is gone")},
      // A hold time in the future is never stale.
      {"future, same build, no shell", record("42", -86400), true, false,
       D::hold("held for an update since build 42 stopped it")},
      {"future, other build", record("41", -86400), true, false, D::hold(heldSince41)},
  };
  for (const auto& c : cases) EXPECT_EQ(Hold::decide(c.data, c.exists, "42", now, c.shell), c.want) << c.name;

  // A damaged, far-past time still gives whole minutes.
  EXPECT_EQ(Hold::decide(record("41", 6e20), true, "42", now, false),
            D::clear("the update from build 41 to 42 went in 10000000000000000000 minutes ago"));
}

// An update is released only to a caller whose value equals the expected one; export and
// remove-library accept a differing value, but not an absent or empty one.
TEST(YorvUpdateHold, MayRelease) {
  using P = YorvHoldPurpose;
  EXPECT_TRUE(Hold::mayRelease(P::update, std::string("1234"), "1234"));
  EXPECT_FALSE(Hold::mayRelease(P::update, std::string("1235"), "1234"));
  EXPECT_TRUE(Hold::mayRelease(P::exportLibrary, std::string("1"), "1234"));
  EXPECT_TRUE(Hold::mayRelease(P::removeLibrary, std::string("9"), "1234"));
  // Takes the purposes from the enum's own list, so one added later is checked here too.
  for (auto p : allCases<YorvHoldPurpose>()) {
    EXPECT_FALSE(Hold::mayRelease(p, std::nullopt, "1234")) << rawValue(p);
    // Both sides are empty and therefore equal, so a plain comparison would release an update
    // here.
    EXPECT_FALSE(Hold::mayRelease(p, std::string(""), "")) << rawValue(p);
  }
}

TEST(YorvUpdateHold, Coding) {
  Hold h{"42", 1800000000.5, 321, YorvHoldPurpose::removeLibrary, 654};
  auto text = YorvCoder::encode(h);
  // Keys come out in alphabetical order, not in the order of the fields, and the half second
  // survives.
  EXPECT_EQ(text,
            R"({"at":1800000000.5,"helperBuild":"42","helperPID":321,"purpose":"remove-library","shellPID":654})");
  EXPECT_EQ(YorvCoder::decode<Hold>(text), h);  // "at" stays Unix seconds, not seconds since 2001

  auto bare = YorvCoder::decode<Hold>(R"({"helperBuild":"42","at":1800000000,"helperPID":321})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->shellPID);
  EXPECT_EQ(bare->kind(), YorvHoldPurpose::update);
  // The time was read from an integer but is written back as a floating-point number, and null
  // fields are left out instead of written as null.
  EXPECT_EQ(YorvCoder::encode(*bare), R"({"at":1800000000.0,"helperBuild":"42","helperPID":321})");
  EXPECT_FALSE(YorvCoder::decode<Hold>(R"({"helperBuild":"42","helperPID":321})"));
  // A build given as a number is refused, not converted to text.
  EXPECT_FALSE(YorvCoder::decode<Hold>(R"({"helperBuild":42,"at":1,"helperPID":321})"));

  EXPECT_EQ(YorvCoder::decode<YorvHoldRequest>(R"({"purpose":"export","shellPID":77})"),
            (YorvHoldRequest{YorvHoldPurpose::exportLibrary, 77}));
  EXPECT_FALSE(YorvCoder::decode<YorvHoldRequest>(R"({"purpose":"Export","shellPID":77})"));
  // The shell's process ID is required in a request, although a stored hold may lack it.
  EXPECT_FALSE(YorvCoder::decode<YorvHoldRequest>(R"({"purpose":"export"})"));
}

TEST(YorvHoldPurpose, Texts) {
  const char* raws[] = {"update", "export", "uninstall", "remove-library"};
  const char* headlines[] = {"Installing an update\u2026", "Exporting your library\u2026",
                             "Removing Ombrel Viraro\u2026", "Removing the library\u2026"};
  const char* details[] = {"Viraro reopens by itself when the update is in.",
                           "Viraro starts again when the copy is done.", "Viraro stays stopped while this runs.",
                           "Viraro stays stopped while this runs."};
  auto all = allCases<YorvHoldPurpose>();
  // Must stop the test on a mismatch: the loop indexes the arrays above by position, and they have
  // four entries each. Their order has to follow that of the enum.
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rawValue(all[i]), raws[i]);
    EXPECT_EQ(headline(all[i]), headlines[i]);
    EXPECT_EQ(detail(all[i], "Viraro"), details[i]);
  }
}

}  // namespace
