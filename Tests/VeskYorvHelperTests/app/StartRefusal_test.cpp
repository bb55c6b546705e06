#include "app/StartRefusal.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace helper;

namespace {

TEST(StartRefusal, DirectTextIsFixed) {
  EXPECT_EQ(kDirectText.size(), 152u);
  EXPECT_EQ(kDirectText.back(), '\n');
  EXPECT_TRUE(kDirectText.starts_with("--direct needs the control socket, "));
}

TEST(StartRefusal, ArgumentsAreFoundAnywhere) {
  auto a = StartArguments::parse({"-x", "--direct", "foo", "--print-app-home"});
  EXPECT_TRUE(a.direct);
  EXPECT_TRUE(a.printAppHome);
  auto b = StartArguments::parse({"--directx", "print-app-home", "--Direct"});
  EXPECT_FALSE(b.direct);
  EXPECT_FALSE(b.printAppHome);
}

TEST(StartRefusal, RecordIsCompactSortedAndExact) {
  // 2026-03-01T08:15:00Z
  auto text = refusalRecordText(75, "another \"helper\" — here", 4242, 1772352900.75);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"at\":\"2026-03-01T08:15:00Z\",\"exit_code\":75,\"pid\":4242,"
                   "\"reason\":\"another \\\"helper\\\" — here\"}");
  EXPECT_NE(text->back(), '\n');
  EXPECT_FALSE(refusalRecordText(1, std::string("bad \xff utf8"), 1, 0));
  EXPECT_EQ(temporaryRefusalFileName("net.ombrel.vesk.yorv"), "net.ombrel.vesk.yorv.helper.refusal.json");
}

TEST(StartRefusal, ServiceManagerDetection) {
  struct Case {
    std::map<std::string, std::string> env;
    pid_t parent;
    bool expected;
  };
  const Case cases[] = {
      {{}, 1, true},
      {{}, 500, false},
      {{{"INVOCATION_ID", "abc"}}, 500, true},
      {{{"MANAGERPID", "500"}}, 500, true},
      {{{"MANAGERPID", "501"}}, 500, false},
      {{{"MANAGERPID", "500x"}}, 500, false},
      {{{"MANAGERPID", ""}}, 500, false},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(startedByServiceManager(env, c.parent), c.expected);
  }
}

TEST(StartRefusal, ExitStatusUnderTheManagerIsZeroUnlessDirect) {
  EXPECT_EQ(refusalExitStatus(75, true, false), 0);
  EXPECT_EQ(refusalExitStatus(75, false, false), 75);
  EXPECT_EQ(refusalExitStatus(73, true, true), 73);
  EXPECT_EQ(refusalExitStatus(1, false, true), 1);
}

}  // namespace
