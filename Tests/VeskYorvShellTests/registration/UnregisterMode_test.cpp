/*
 * Drives UnregisterMode::run against a fake login item service and checks the exit code, both
 * output streams and how often the service was asked to unregister. The fake's status changes only
 * when its unregister succeeds, so the printed before and after pair shows whether the
 * registration really went away. The tests cover exit code 0 for a finished unregister, 1 for an
 * error from the service, and 3 when the stored marker names another copy.
 */
#include "registration/UnregisterMode.hpp"

#include "registration/BackgroundItemPreference.hpp"
#include "registration/BackgroundItemService.hpp"
#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace shell;
using namespace shelltest;

namespace {

class ScriptedService : public BackgroundItemService {
 public:
  AgentStatus status() override { return {raw, true}; }
  std::optional<std::string> registerItem() override { return std::nullopt; }
  std::optional<std::string> unregister() override {
    ++unregisters;
    // Success drops the status from 1, printed as enabled, to 0, printed as not registered. With
    // an error set it stays 1, hence the expected "enabled -> enabled".
    if (!error) raw = 0;
    return error;
  }
  std::optional<std::string> retarget(const std::string&) override { return std::nullopt; }
  std::int64_t raw = 1;
  std::optional<std::string> error;
  int unregisters = 0;
};

struct Run {
  int code;
  std::string out, err;
};

Run unregisterWith(const std::shared_ptr<ScriptedService>& service) {
  HelperClient client(service, HelperClient::Target{});
  Run r{};
  r.code = UnregisterMode::run(client, [&](const std::string& s) { r.out += s; },
                               [&](const std::string& s) { r.err += s; });
  return r;
}

TEST(UnregisterMode, UnregistersWithNoHelperAnsweringAndSaysSo) {
  ScratchHome scratch;
  auto service = std::make_shared<ScriptedService>();
  auto r = unregisterWith(service);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "registration: enabled -> not registered\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service->unregisters, 1);
}

TEST(UnregisterMode, AFailedUnregisterPrintsTheStatusThenTheErrorAndExits1) {
  ScratchHome scratch;
  auto service = std::make_shared<ScriptedService>();
  service->error = "StopUnit: access denied";
  auto r = unregisterWith(service);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "registration: enabled -> enabled\n");
  EXPECT_EQ(r.err, "unregister failed: StopUnit: access denied\n");
}

TEST(UnregisterMode, AnotherCopysRegistrationIsLeftAloneWithExit3) {
  ScratchHome scratch;
  const std::string foreign = scratch.home() + "/Other.app/Contents/MacOS/vesk-yorv-helper";
  std::filesystem::create_directories(scratch.home() + "/Other.app/Contents/MacOS");
  std::ofstream(foreign) << "x";
  // This marker causes the refusal: it names a helper inside Other.app, while the fake service
  // itself still reports enabled.
  BackgroundItemPreference::write(BackgroundItemPreference::helperMarker, foreign);
  auto service = std::make_shared<ScriptedService>();
  auto r = unregisterWith(service);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Left the login item alone: another copy of the app holds the registration (" +
                                foreign + "); open that copy and change it there, or confirm this one."))
      << r.err;
  // No call here and an empty out above mean the run stops before it unregisters or prints a
  // status line.
  EXPECT_EQ(service->unregisters, 0);
  EXPECT_NE(readFile(scratch.appHome() + "/logs/shell.log").find("--unregister refused: another copy"),
            std::string::npos);
}

}  // namespace
