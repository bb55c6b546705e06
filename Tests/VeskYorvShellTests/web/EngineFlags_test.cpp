#include "web/EngineFlags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using shell::EngineFlags;

namespace {

const std::vector<std::string> ours{"--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                    "--proxy-bypass-list=<-loopback>", "--proxy-server=https=127.0.0.1:40123"};

struct Row {
  const char* what;
  std::vector<std::string> argv;
  std::optional<std::string> flags;
  // The program's own arguments before the marker, and the person's engine
  // switches that follow the window's.
  std::vector<std::string> before, after;
  std::vector<std::string> leftOut;
};

}  // namespace

TEST(EngineFlagsTest, ThePersonsSwitchesAreKeptButThoseThatDecideProxiesOrWebRTCsAddresses) {
  const std::vector<Row> rows{
      {"no variable", {"/b/VeskYorvShell", "--verbose"}, std::nullopt, {"/b/VeskYorvShell", "--verbose"}, {}, {}},
      {"an empty variable", {"/b/s"}, "", {"/b/s"}, {}, {}},
      {"every switch the window decides, in both forms, among the person's own",
       {"/b/s"},
       "--disable-gpu --no-proxy-server --proxy-server=http://ann:s3cret@proxy:3128 "
       "--proxy-pac-url=\"http://ann:s3cret@wpad/p.pac\" --proxy-auto-detect --proxy-bypass-list=*.corp "
       "--webrtc-ip-handling-policy=default --force-webrtc-ip-handling-policy=default_public_interface_only "
       "--lang=de",
       {"/b/s"},
       {"--disable-gpu", "--lang=de"},
       {"--no-proxy-server", "--proxy-server", "--proxy-pac-url", "--proxy-auto-detect", "--proxy-bypass-list",
        "--webrtc-ip-handling-policy", "--force-webrtc-ip-handling-policy"}},
      {"one dash is a switch to the engine too, and a repeat is named once",
       {"/b/s"},
       "-no-proxy-server --no-proxy-server=1 -proxy-pac-url=data:,x",
       {"/b/s"},
       {},
       {"-no-proxy-server", "--no-proxy-server", "-proxy-pac-url"}},
      {"names the engine reads as other switches, and plain arguments, stay",
       {"/b/s"},
       "--no-proxy-servers --Proxy-Server=x ---proxy-server proxy-server - --proxy-server-x=1",
       {"/b/s"},
       {"--no-proxy-servers", "--Proxy-Server=x", "---proxy-server", "proxy-server", "-", "--proxy-server-x=1"},
       {}},
      {"only spaces part; quotes anywhere hold spaces together and go",
       {"/b/s"},
       "\"--user-agent=a b\" --lang=\"de fr\" \"--js-flags=\"x --x=a\" --proxy-server=y --disable-gpu\t--proxy-server=y\n"
       "--no-proxy-server",
       {"/b/s"},
       {"--user-agent=a b", "--lang=de fr", "--js-flags=x", "--x=a --proxy-server=y --disable-gpu\t--proxy-server=y\n"
        "--no-proxy-server"},
       {}},
      {"a padded or quoted switch is judged as the engine reads it, trimmed",
       {"/b/s", "--webEngineArgs", " --proxy-auto-detect\t"},
       "--disable-gpu \" --no-proxy-server\" \" --proxy-server=127.0.0.1:9\" \"\t-proxy-pac-url=data:,x\r\n\" "
       "\"  --lang=de \"",
       {"/b/s"},
       {"--disable-gpu", "  --lang=de "},
       {"--proxy-auto-detect", "--no-proxy-server", "--proxy-server", "-proxy-pac-url"}},
      {"a \"--\" of the person's ends only the person's switches: the window's stand before it",
       {"/b/s"},
       "--disable-gpu -- --no-proxy-server tail",
       {"/b/s"},
       {"--disable-gpu", "--", "tail"},
       {"--no-proxy-server"}},
      {"the person's own marker on the command line, in any case, joins the variable's switches",
       {"/b/s", "--x", "--WEBENGINEARGS", "--no-proxy-server", "--enable-logging", "--webEngineArgs"},
       "--lang=fr",
       {"/b/s", "--x"},
       {"--enable-logging", "--webEngineArgs", "--lang=fr"},
       {"--no-proxy-server"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto made = EngineFlags::arguments(row.argv, row.flags, ours);
    std::vector<std::string> expected = row.before;
    expected.emplace_back("--webEngineArgs");
    expected.insert(expected.end(), ours.begin(), ours.end());
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    EXPECT_EQ(made.arguments, expected);
    EXPECT_EQ(made.leftOut, row.leftOut);
    // What the engine reads of them holds the block.
    EXPECT_TRUE(EngineFlags::holds(EngineFlags::engineView(made.arguments), ours));
  }
}

TEST(EngineFlagsTest, TheLogLineNamesTheLeftOutSwitchesAndNeverTheirValues) {
  const auto made = EngineFlags::arguments(
      {"/b/s"}, "--proxy-server=http://ann:s3cret@proxy:3128 --proxy-pac-url=\"http://ann:s3cret@wpad/p.pac\"", ours);
  const auto line = EngineFlags::leftOutLine(made.leftOut);
  EXPECT_EQ(line, "engine switches left out: --proxy-server, --proxy-pac-url (the window decides proxies and "
                  "WebRTC's addresses itself)");
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_EQ(EngineFlags::leftOutLine({}), "");
}

TEST(EngineFlagsTest, TheBlockHoldsOnlyWhereTheEngineReadsTheWindowsSwitchesFirstAndNoneThatUndoesThem) {
  struct Case {
    const char* what;
    std::vector<std::string> applicationArguments;
    bool holds;
  };
  std::vector<std::string> given{"/b/s", "--webEngineArgs"};
  given.insert(given.end(), ours.begin(), ours.end());
  auto with = [&](std::vector<std::string> more) {
    auto all = given;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An option of the toolkit's left without its value took the marker.
  std::vector<std::string> markerTaken{"/b/s"};
  markerTaken.insert(markerTaken.end(), ours.begin(), ours.end());
  const std::vector<Case> cases{
      {"as given", with({"--disable-gpu"}), true},
      {"the marker in another case", [&] { auto a = given; a[1] = "--webengineargs"; return a; }(), true},
      {"the marker gone", markerTaken, false},
      {"a switch that undoes them after them", with({"--proxy-auto-detect"}), false},
      {"one the engine reads once it has trimmed it", with({" --proxy-server=127.0.0.1:9"}), false},
      {"one padded with a tab and a line break", with({"\t--no-proxy-server\n"}), false},
      {"a blank inside a name is another switch", with({"--no-proxy- server"}), true},
      {"one of them missing", {"/b/s", "--webEngineArgs", ours[0], ours[1]}, false},
      {"an earlier marker before another switch",
       [&] { auto a = given; a.insert(a.begin() + 1, {"--WebEngineArgs", "--no-proxy-server"}); return a; }(), false},
      {"no arguments at all", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EngineFlags::holds(EngineFlags::engineView(c.applicationArguments), ours), c.holds);
  }
}
