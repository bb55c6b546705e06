// What every view says of a connected client while the app runs and the
// keyring changes under it: the built helper on GNOME Keyring on a private
// session bus, and the shell's core with the Finish page's row, the
// Integrations pane (opened once, never refreshed) and the tray fed by the
// agent-credential watch. Locked from outside, unlocked again, then the
// client's item deleted: each time the three say the same state in the
// same words, with no click anywhere.
#include "e2e/GnomeKeyring.hpp"
#include "e2e/ShellClientLibrary.hpp"

#include "SecretStore.hpp"
#include "YorvNames.hpp"
#include "connections/AgentClientState.hpp"
#include "status/StatusMenuPlan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace e2e;

namespace {

// The secret store of the test's own process, on the given bus, for as long
// as it lives; the process's bus comes back after.
struct OnBus {
  std::optional<std::string> before;
  explicit OnBus(const std::string& bus) {
    if (const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS")) before = was;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  }
  ~OnBus() {
    if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", before->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

}  // namespace

TEST(ClientStatesEndToEnd, TheFinishRowTheIntegrationsRowAndTheTraySayTheKeyringsChangesWithoutAClick) {
  World world;
  PrivateBus session{world, "session-bus"};
  placeClientStandIns(world);
  auto keyring = std::make_unique<GnomeKeyring>(world, session.address, "keyring", true);
  RunningHelper helper;
  struct End {
    RunningHelper& helper;
    std::unique_ptr<GnomeKeyring>& keyring;
    ~End() {
      for (const auto& line : helper.end()) ADD_FAILURE() << "the helper's end: " << line;
      if (keyring) {
        EXPECT_TRUE(keyring->stop()) << "the keyring daemon did not end";
      }
    }
  } end{helper, keyring};
  startReadyLibraryForShellClient(world, helper, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  if (HasFatalFailure() || IsSkipped()) return;
  const Finished connect = run({world.shell(), "connect-pane", "claude-code"}, world.environment(false), 600);
  ASSERT_NE(connect.out.find("connect: Claude Code connected"), std::string::npos) << connect.out << connect.err;

  TestProgram states({world.shell(), "client-states"}, world.environment(false), world.root() + "/states", true);
  states.awaitLine("watching");
  auto says = [&](const std::string& line) {
    // A bound against a watch that never hears; the views follow within a
    // few of its ticks.
    EXPECT_TRUE(waitForText(states.out, "states: " + line + "\n", 60))
        << "never: " << line << "\n" << states.output() << readAll(world.helperLog());
  };
  using shell::AgentClientState;
  const std::string locked =
      AgentClientState{yorv::YorvMCPClient::claudeCode, AgentClientState::Kind::locked}.sentence();
  const std::string missing =
      AgentClientState{yorv::YorvMCPClient::claudeCode, AgentClientState::Kind::missing}.sentence();
  auto wrapped = [](const std::string& sentence) {
    std::string out;
    for (const auto& line : shell::StatusMenuPlan::wrap(sentence, shell::StatusMenuPlan::wrapWidth))
      out += " " + line;
    return out;
  };

  // Locked from its manager while the app runs.
  ASSERT_TRUE(GnomeKeyring::lock(session.address));
  says(locked + " | " + locked + " | Your keyring is locked | Keyring locked:" + wrapped(locked));

  // Unlocked again: served, and every view clears by itself.
  ASSERT_TRUE(GnomeKeyring::unlock(session.address));
  EXPECT_TRUE(waitForText(states.out, " | All good | -\n", 60)) << states.output();
  const std::string afterUnlock = states.output();
  EXPECT_NE(afterUnlock.rfind("states: Connected. | "), std::string::npos) << afterUnlock;

  // The client's item deleted, as in Passwords and Keys.
  {
    OnBus bus(session.address);
    auto store = platform::makeSecretServiceStore();
    ASSERT_TRUE(store);
    const std::string service =
        yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace);
    ASSERT_EQ(store->remove(service, "claude-code"), platform::SecretStatusCode::success);
  }
  says(missing + " | " + missing + " | 1 thing needs attention | Claude Code \u2014 not connected:" +
       wrapped(missing));
  EXPECT_EQ(keyring->promptsShown(), 0u) << keyring->monitor->output();
  ::close(states.input);
  states.input = -1;
  EXPECT_EQ(waitFor(states.pid, 60), 0) << states.output();
  states.pid = -1;
}
