/*
 * Two tables of cases pin how a reply about a unit file's state becomes a code and a flag for
 * whether the manager answered, and which D-Bus error names mean that no manager is there.
 */
#include "BackgroundItem.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BackgroundItemStatus, TheManagersAnswerAndItsErrorsMapToCodes) {
  using platform::UnitFileStateReply;
  struct Row {
    UnitFileStateReply reply;
    // The code alone is ambiguous: FileNotFound gives 0 or 3 depending on the reply's last flag,
    // and 3 also comes back when nobody answered.
    std::int64_t raw;
    // A refusal is still an answer: AccessDenied gives -1 with true, NoReply 3 with false.
    bool manager;
  } rows[] = {
      {{true, "enabled", "", false}, 1, true},
      {{true, "enabled-runtime", "", false}, 1, true},
      {{true, "disabled", "", true}, 0, true},
      {{true, "masked", "", true}, 0, true},
      {{true, "static", "", true}, -1, true},
      {{true, std::nullopt, "org.freedesktop.DBus.Error.FileNotFound", true}, 0, true},
      {{true, std::nullopt, "org.freedesktop.DBus.Error.FileNotFound", false}, 3, true},
      {{false, std::nullopt, "", true}, 3, false},
      {{true, std::nullopt, "org.freedesktop.DBus.Error.ServiceUnknown", true}, 3, false},
      {{true, std::nullopt, "org.freedesktop.DBus.Error.Spawn.ChildExited", true}, 3, false},
      {{true, std::nullopt, "org.freedesktop.DBus.Error.NoReply", true}, 3, false},
      {{true, std::nullopt, "org.freedesktop.DBus.Error.AccessDenied", true}, -1, true},
  };
  for (const auto& r : rows) {
    auto got = platform::backgroundItemStatus(r.reply);
    EXPECT_EQ(got.raw, r.raw) << r.reply.state.value_or(r.reply.errorName);
    EXPECT_EQ(got.managerAnswered, r.manager) << r.reply.state.value_or(r.reply.errorName);
  }
}

// NoReply is false here though the first table counts it as unanswered: silence does not prove
// absence. Matching the Spawn prefix without its trailing dot would fail the bare Spawn row.
TEST(BackgroundItemStatus, OnlyAnAbsentOrUnstartableManagerIsNoManagerOnTheBus) {
  struct Row {
    const char* error;
    bool absent;
  } rows[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", true},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", true},
      {"org.freedesktop.DBus.Error.Spawn.ExecFailed", true},
      {"org.freedesktop.DBus.Error.NoReply", false},
      {"org.freedesktop.DBus.Error.Timeout", false},
      {"org.freedesktop.DBus.Error.FileNotFound", false},
      {"org.freedesktop.DBus.Error.AccessDenied", false},
      {"org.freedesktop.DBus.Error.Spawn", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::noManagerOnBus(r.error), r.absent) << r.error;
}

}  // namespace
