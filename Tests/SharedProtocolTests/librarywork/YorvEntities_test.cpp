/*
 * Tests for the Topics feature: its on/off setting file, the report about its language model, and
 * the settings pane built from that report. Setting::decode turns the file's bytes into on, off or
 * unreadable, and only on allows work. YorvEntitiesPaneState::make takes a report, or a reason why
 * none arrived, and gives four flags and one line of text. The order in which it checks things
 * matters, so many cases set extra fields that must be ignored. The last tests cover the report's
 * JSON form and the fixed texts.
 */
#include "YorvCoder.hpp"
#include "YorvEntities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace yorv;

namespace {

using Setting = YorvEntitiesSetting;

TEST(YorvEntitiesSetting, Decode) {
  const std::string notJSON = "entities-setting.json is not readable JSON";
  const std::string noSwitch = "entities-setting.json does not say on or off";
  // A missing file means on, but a file that exists and cannot be understood never does: an empty
  // file is unreadable, not missing. The two messages separate text that is not a JSON object from
  // an object without a proper enabled value. enabled must be a real boolean, so 1 and "true" are
  // refused. changed_at is optional, and a zero, negative or quoted time is dropped without
  // affecting the switch.
  const std::pair<std::optional<std::string>, Setting> cases[] = {
      {std::nullopt, Setting::on()},
      {std::string("{}"), Setting::unreadable(noSwitch)},
      {std::string("[]"), Setting::unreadable(notJSON)},
      {std::string("true"), Setting::unreadable(notJSON)},
      {std::string(""), Setting::unreadable(notJSON)},
      {std::string("{\"enabled\":true"), Setting::unreadable(notJSON)},
      {std::string(R"({"enabled":1})"), Setting::unreadable(noSwitch)},
      {std::string(R"({"enabled":"true"})"), Setting::unreadable(noSwitch)},
      {std::string(R"({"enabled":null})"), Setting::unreadable(noSwitch)},
      {std::string(R"({"enabled":false,"changed_at":0})"), Setting::off()},
      {std::string(R"({"enabled":false,"changed_at":-5})"), Setting::off()},
      {std::string(R"({"enabled":true,"changed_at":"1700000000"})"), Setting::on()},
      {std::string(R"({"enabled":true,"changed_at":1700000000.125,"version":9,"x":[]})"), Setting::on(1700000000.125)},
      {std::string(R"({"enabled":false,"changed_at":1700000000})"), Setting::off(1700000000)},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(Setting::decode(data), want) << data.value_or("(no file)");
  EXPECT_TRUE(Setting::on().allowsWork());
  EXPECT_FALSE(Setting::off().allowsWork());
  EXPECT_FALSE(Setting::unreadable(noSwitch).allowsWork());
  // The change time is part of equality, so two settings that are both on still differ when their
  // times do.
  EXPECT_NE(Setting::on(1), Setting::on(2));
}

TEST(YorvEntitiesSetting, SizeLimit) {
  // A valid object padded with spaces to exactly the limit is read; one byte
  // more is refused without being parsed.
  std::string body = R"({"enabled":false})";
  // The object is 17 bytes long and gets 65519 spaces. Trailing spaces are legal JSON, so only the
  // length decides between this text and the one a byte longer.
  std::string exact = body + std::string(Setting::maximumBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(Setting::decode(exact), Setting::off());
  EXPECT_EQ(Setting::decode(exact + " "), Setting::unreadable("entities-setting.json is not readable JSON"));
}

TEST(YorvEntitiesSetting, EncodeExactBytes) {
  // The bytes are fixed: keys in alphabetical order, no spaces, whole seconds without a decimal
  // part, and a final line break.
  EXPECT_EQ(Setting::encode(true, 1700000000), "{\"changed_at\":1700000000,\"enabled\":true,\"version\":1}\n");
  EXPECT_EQ(Setting::encode(false, 1700000000.25), "{\"changed_at\":1700000000.25,\"enabled\":false,\"version\":1}\n");
  EXPECT_EQ(Setting::encode(true, 1733900000.123), "{\"changed_at\":1733900000.123,\"enabled\":true,\"version\":1}\n");
  // JSON has no form for NaN or infinity. With such a time the encoder writes the switch alone,
  // leaving out version as well as changed_at, so the user's choice is still saved.
  EXPECT_EQ(Setting::encode(true, std::nan("")), "{\"enabled\":true}\n");
  EXPECT_EQ(Setting::encode(false, std::numeric_limits<double>::infinity()), "{\"enabled\":false}\n");

  // Times must come back as exactly the same double, so enough digits have to be written for
  // values such as 0.1 and 1e-7. All of them are positive because decode drops a time of zero or
  // less.
  for (double t : {1700000000.0, 1733900000.123, 0.1, 1e-7}) {
    EXPECT_EQ(Setting::decode(Setting::encode(true, t)), Setting::on(t)) << t;
    EXPECT_EQ(Setting::decode(Setting::encode(false, t)), Setting::off(t)) << t;
  }
  // The shortened form still decodes to the right switch, with no change time.
  EXPECT_EQ(Setting::decode(Setting::encode(false, NAN)), Setting::off());
}

// Baseline for the pane cases: a managed library with everything but the switch left at its
// default. Passing nullopt stands for a setting that could not be read.
YorvEntitiesReport managed(std::optional<bool> enabled) {
  YorvEntitiesReport r;
  r.libraryMode = YorvLibraryMode::managed;
  r.enabled = enabled;
  return r;
}

TEST(YorvEntitiesPaneState, Rows) {
  using P = YorvEntitiesPaneState;
  // want lists the four flags and then the text. In these cases the third flag is true only after
  // a failed download that can be retried, with no pass running. The fourth is true only when the
  // setting is off, a model is on disk and no pass is running.
  struct Case {
    const char* name;
    std::optional<YorvEntitiesReport> report;
    std::optional<std::string> unreachable;
    P want;
  };
  // Takes the report by value, so a case changes its own copy.
  auto with = [](YorvEntitiesReport r, auto change) {
    change(r);
    return r;
  };
  const std::string offLine = "Off: nothing is downloaded or extracted.";
  const Case cases[] = {
      {"no report", std::nullopt, std::nullopt, {false, false, false, false, "Checking\u2026"}},
      {"helper silent",
       std::nullopt,
       std::string("the helper did not answer"),
       {false, false, false, false, "Could not read the Topics setting: the helper did not answer"}},
      {"existing mode",
       with(managed(true),
            [](auto& r) {
              // A failure and a model on disk are set to show that the mode is checked first:
              // outside managed mode none of this reaches the pane.
              r.libraryMode = YorvLibraryMode::existing;
              r.modelOnDisk = true;
              r.phase = "failed";
            }),
       std::nullopt,
       {false, false, false, false, YorvEntitiesCopy::notManaged}},
      {"mode unknown",
       with(managed(true), [](auto& r) { r.libraryMode.reset(); }),
       std::nullopt,
       {false, false, false, false, YorvEntitiesCopy::notManaged}},
      {"setting unreadable",
       with(managed(std::nullopt),
            [](auto& r) {
              // The model is on disk here, yet the fourth flag stays false: it needs a setting
              // that was read as off, not one that is merely not on. The second flag stays true so
              // that the user can choose again.
              r.settingError = "entities-setting.json does not say on or off";
              r.modelOnDisk = true;
            }),
       std::nullopt,
       {false, true, false, false,
        "The Topics setting could not be read (entities-setting.json does not say on or off), so Topics are off. "
        "Choose again to set it."}},
      {"setting unreadable, no reason",
       managed(std::nullopt),
       std::nullopt,
       {false, true, false, false,
        "The Topics setting could not be read (unknown), so Topics are off. Choose again to set it."}},
      {"off, model on disk",
       with(managed(false),
            [](auto& r) {
              r.modelOnDisk = true;
              // Sizes are in millions of bytes and rounded down: 412,999,999 gives 412 MB, not
              // 413.
              r.modelBytes = 412'999'999;
            }),
       std::nullopt,
       {false, true, false, true, offLine + " The downloaded model uses 412 MB here."}},
      {"off, model on disk, pass running",
       with(managed(false),
            [](auto& r) {
              r.modelOnDisk = true;
              r.modelBytes = 412'000'001;
              // A running pass clears the fourth flag but leaves the text unchanged.
              r.running = true;
            }),
       std::nullopt,
       {false, true, false, false, offLine + " The downloaded model uses 412 MB here."}},
      {"off, model of unknown size",
       with(managed(false), [](auto& r) { r.modelOnDisk = true; }),
       std::nullopt,
       {false, true, false, true, offLine + " The downloaded model uses some space here."}},
      {"off, nothing on disk", managed(false), std::nullopt, {false, true, false, false, offLine}},
      {"downloading, total unknown",
       with(managed(true),
            [](auto& r) {
              r.phase = "downloading";
              // 123,999,999 bytes shows as 123, and with no total reported the text falls back to
              // 400 MB. A model already on disk does not set the fourth flag while the setting is
              // on.
              r.bytes = 123'999'999;
              r.modelOnDisk = true;
            }),
       std::nullopt,
       {true, true, false, false, "Downloading the language model: 123 of 400 MB."}},
      {"downloading, nothing yet",
       with(managed(true),
            [](auto& r) {
              r.phase = "downloading";
              // Missing bytes count as 0, and a reported total replaces the 400 MB fallback.
              r.total = 500'000'000;
            }),
       std::nullopt,
       {true, true, false, false, "Downloading the language model: 0 of 500 MB."}},
      {"verifying",
       with(managed(true), [](auto& r) { r.phase = "verifying"; }),
       std::nullopt,
       {true, true, false, false, "Checking the downloaded language model."}},
      {"ready",
       with(managed(true), [](auto& r) { r.phase = "ready"; }),
       std::nullopt,
       {true, true, false, false, "On: the language model is installed; topics are extracted once a day."}},
      {"cannot load, no error",
       with(managed(true),
            [](auto& r) {
              r.phase = "failed";
              // A load failure is checked before stopped. Another download would not help, so the
              // text asks for a newer app and the third flag stays false.
              r.errorKind = "load";
              r.stopped = true;
            }),
       std::nullopt,
       {true, true, false, false, "This build cannot load the language model. Install the latest Ombrel Viraro."}},
      {"cannot load, with error",
       with(managed(true),
            [](auto& r) {
              r.phase = "failed";
              r.errorKind = "load";
              // The reported error replaces only the first sentence; the advice to install the
              // latest version remains. The full stop is added by make, as the error has none.
              r.error = "the model needs a newer library";
            }),
       std::nullopt,
       {true, true, false, false, "the model needs a newer library. Install the latest Ombrel Viraro."}},
      {"stopped after bad downloads",
       with(managed(true),
            [](auto& r) {
              r.phase = "failed";
              // Once stopped, the app no longer retries by itself, so the text differs from that
              // of an ordinary failure and the third flag is the way forward.
              r.stopped = true;
              r.error = "checksum mismatch";
            }),
       std::nullopt,
       {true, true, true, false,
        "checksum mismatch. The app stopped downloading after repeated bad downloads. Click Download Again to try "
        "once more."}},
      {"stopped, no error, running",
       with(managed(true),
            [](auto& r) {
              r.phase = "failed";
              r.stopped = true;
              // The text still mentions Download Again, but the third flag is false while a pass
              // is running. Without an error the message starts directly with its own sentence.
              r.running = true;
            }),
       std::nullopt,
       {true, true, false, false,
        "The app stopped downloading after repeated bad downloads. Click Download Again to try once more."}},
      {"failed, running, no error",
       with(managed(true),
            [](auto& r) {
              // A plain failure with no error gets a general opening sentence in its place.
              r.phase = "failed";
              r.running = true;
            }),
       std::nullopt,
       {true, true, false, false, "The last download failed. The app tries again by itself, or click Download Again."}},
      {"failed with error",
       with(managed(true),
            [](auto& r) {
              r.phase = "failed";
              r.error = "network lost";
            }),
       std::nullopt,
       {true, true, true, false, "network lost. The app tries again by itself, or click Download Again."}},
      {"phase absent",
       managed(true),
       std::nullopt,
       {true, true, false, false, "On: the app downloads the language model (400 MB) a few minutes after it starts."}},
      {"phase in other case",
       with(managed(true), [](auto& r) { r.phase = "Ready"; }),
       std::nullopt,
       {true, true, false, false, "On: the app downloads the language model (400 MB) a few minutes after it starts."}},
  };
  for (const auto& c : cases) EXPECT_EQ(YorvEntitiesPaneState::make(c.report, c.unreachable), c.want) << c.name;
}

TEST(YorvEntitiesReport, Coding) {
  // These three booleans are the smallest report accepted; the next refusal shows that modelOnDisk
  // cannot be left out.
  auto r = YorvCoder::decode<YorvEntitiesReport>(R"({"stopped":false,"running":true,"modelOnDisk":false})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->running);
  EXPECT_FALSE(r->libraryMode);
  EXPECT_EQ(YorvCoder::encode(*r), R"({"modelOnDisk":false,"running":true,"stopped":false})");
  EXPECT_FALSE(YorvCoder::decode<YorvEntitiesReport>(R"({"stopped":false,"running":true})"));
  // An unknown mode refuses the whole report instead of being read as an absent mode, which the
  // pane would show as not managed.
  EXPECT_FALSE(YorvCoder::decode<YorvEntitiesReport>(
      R"({"stopped":false,"running":true,"modelOnDisk":false,"libraryMode":"x"})"));
  // The values are given by position, so they depend on the order in which the report declares its
  // fields. Each optional field holds a value, so one lost in coding makes the comparison fail.
  YorvEntitiesReport full{YorvLibraryMode::managed,
                          true,
                          std::string("s"),
                          std::string("downloading"),
                          1,
                          2,
                          std::string("e"),
                          std::string("load"),
                          true,
                          false,
                          true,
                          3,
                          std::string("n")};
  EXPECT_EQ(YorvCoder::decode<YorvEntitiesReport>(YorvCoder::encode(full)), full);
}

TEST(YorvEntitiesCopy, BuiltTexts) {
  // The same 400 appears in the toggle title below and in the pane's download texts above, so a
  // change to it has to be carried through all of them.
  EXPECT_EQ(YorvEntitiesCopy::downloadMB, 400);
  EXPECT_EQ(YorvEntitiesCopy::toggleTitle,
            "Topics (people, tools and projects in your sessions) \u2014 downloads a 400 MB language model once");
  EXPECT_EQ(YorvEntitiesCopy::sizeNote,
            "The model takes about 445 MB on disk, and the download needs about 1.1 GB free while it installs. It "
            "comes from GitHub (the spaCy project's release); nothing from your library is sent.");
  EXPECT_EQ(std::string(YorvEntitiesCopy::place), "Settings \u203a Library \u203a Topics");
}

}  // namespace
