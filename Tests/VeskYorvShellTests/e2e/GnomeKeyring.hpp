// GNOME Keyring on a private bus of the test's own, as a desktop session
// without a login keyring has it: the daemon keeps its keyrings in the
// world's home, runs in the foreground as the test's child (so the test
// ends it, and it is gone before the test ends), and no prompter can be
// started on the bus, so a prompt it opens ends unanswered at once. Started
// with the password, the login keyring is made (or opened) unlocked; started
// without, it stays locked until unlock() gives the password over D-Bus. A
// monitor on the same bus records every call that could ask the person.
#pragma once
#include "KeyringUnlock.hpp"
#include "e2e/PrivateBus.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace e2e {

struct GnomeKeyring {
  static constexpr const char* password = "yorv-test-keyring";
  static constexpr const char* login = "/org/freedesktop/secrets/collection/login";

  std::unique_ptr<TestProgram> daemon;
  std::unique_ptr<TestProgram> monitor;

  // `unlocked`: the daemon is given the password at its start.
  GnomeKeyring(const World& world, const std::string& bus, const std::string& name, bool unlocked) {
    auto env = world.environment(false);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    const std::string dir = world.root() + "/" + name;
    fs::create_directories(dir);
    // Every call that can bring a prompt up, from the bus's own view.
    monitor = std::make_unique<TestProgram>(
        std::vector<std::string>{"/usr/bin/dbus-monitor", "--address", bus,
                                 "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                                 "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'"},
        env, dir + "/monitor", false);
    std::vector<std::string> argv{"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlocked) argv.push_back("--unlock");
    daemon = std::make_unique<TestProgram>(argv, env, dir + "/daemon", true);
    if (unlocked) {
      (void)!::write(daemon->input, password, std::strlen(password));
      ::close(daemon->input);
      daemon->input = -1;
    }
    if (!waitOwned(bus)) throw std::runtime_error("the keyring daemon did not take its name: " + readAll(daemon->err));
  }

  // Ends the daemon and says whether it is gone.
  bool stop() {
    if (!daemon) return true;
    const pid_t pid = daemon->pid;
    daemon.reset();
    return processGone(pid, 30);
  }

  // The calls the monitor saw that could ask the person, counted by member.
  std::size_t promptsShown() const { return occurrences(monitor->output(), "member=Prompt"); }
  std::size_t unlocksAsked() const { return occurrences(monitor->output(), "member=Unlock"); }

  // Whether the login keyring is locked; nothing when the bus does not say.
  static std::optional<bool> locked(const std::string& bus) {
    std::optional<bool> out;
    withBus(bus, [&](GDBusConnection* c) { out = testsupport::keyringCollectionLocked(c, login); });
    return out;
  }

  // Locks the login keyring, as its manager's Lock does; a lock asks no
  // password and shows no prompt.
  static bool lock(const std::string& bus) {
    bool ok = false;
    withBus(bus, [&](GDBusConnection* c) { ok = testsupport::lockKeyringCollection(c, login); });
    return ok;
  }

  // Unlocks the login keyring with its password through the daemon's own
  // call for that, as a desktop's login does: no prompt is involved.
  static bool unlock(const std::string& bus) {
    bool ok = false;
    withBus(bus, [&](GDBusConnection* c) {
      ok = testsupport::unlockKeyringWithPassword(c, login, password);
    });
    return ok;
  }

  // Stores an item in the login keyring with the attributes the app's store
  // looks items up by, as an earlier run of the app would have left it.
  static bool store(const std::string& bus, const std::string& service, const std::string& account,
                    const std::string& label, const std::string& secret) {
    bool ok = false;
    withBus(bus, [&](GDBusConnection* c) {
      GVariant* opened = g_dbus_connection_call_sync(
          c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
          g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, nullptr);
      if (!opened) return;
      GVariant* output = nullptr;
      const char* session = nullptr;
      g_variant_get(opened, "(v&o)", &output, &session);
      GVariantBuilder attributes;
      g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
      g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
      g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                            g_variant_builder_end(&attributes));
      GVariant* created = g_dbus_connection_call_sync(
          c, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection",
          "CreateItem",
          g_variant_new("(@a{sv}(o@ay@ays)b)", g_variant_builder_end(&properties), session,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain",
                        TRUE),
          G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      g_variant_unref(output);
      g_variant_unref(opened);
      if (!created) return;
      g_variant_unref(created);
      ok = true;
    });
    return ok;
  }

 private:
  template <class F>
  static void withBus(const std::string& bus, F&& use) {
    testsupport::withKeyringBus(bus, std::forward<F>(use));
  }

  static bool waitOwned(const std::string& bus) {
    for (int look = 0; look < 1200; ++look) {
      bool owned = false;
      withBus(bus, [&](GDBusConnection* c) {
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, nullptr);
        if (!reply) return;
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has;
        g_variant_unref(reply);
      });
      if (owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

// The end of a test that ran the shell with a keyring, in this order: the
// shell stopped, what its helper left ended (a failure for each), then the
// keyring daemon ended.
struct ShellWithKeyringEnd {
  RunningShell& shell;
  LoggedHelper& helper;
  std::unique_ptr<GnomeKeyring>& keyring;
  ~ShellWithKeyringEnd() {
    shell.stop();
    for (const auto& left : helper.endWhatIsLeft(120)) ADD_FAILURE() << left;
    if (keyring) EXPECT_TRUE(keyring->stop()) << "the keyring daemon did not end";
  }
};

}  // namespace e2e
