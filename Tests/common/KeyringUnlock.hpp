// Unlocks a GNOME Keyring collection with its password through the keyring
// daemon's own unlock-with-password call, as a desktop's login does, so no
// prompt is involved; locks it, and tells whether it is locked. For tests
// that lock a keyring and open it again.
#pragma once
#include <gio/gio.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

inline bool unlockKeyringWithPassword(GDBusConnection* bus, const std::string& collection, const char* password) {
  GError* err = nullptr;
  bool ok = false;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &err);
  if (opened) {
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &err);
    ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (output) g_variant_unref(output);
    g_variant_unref(opened);
  }
  if (err) g_error_free(err);
  return ok;
}

// Whether the collection is locked; nothing when the bus does not say.
inline std::optional<bool> keyringCollectionLocked(GDBusConnection* bus, const std::string& collection) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool locked = g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return locked;
}

// Locks the collection, as the keyring's own manager does (no prompt).
inline bool lockKeyringCollection(GDBusConnection* bus, const std::string& collection) {
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", collection.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return keyringCollectionLocked(bus, collection) == true;
}

// Calls `use` with a connection of its own to the bus at `address`, closed
// after; nothing is called when the bus cannot be reached.
template <class F>
void withKeyringBus(const std::string& address, F&& use) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!c) return;
  use(c);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

}  // namespace testsupport
