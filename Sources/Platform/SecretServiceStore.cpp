// The Secret Service backend: items in the user's keyring on the session bus,
// through libsecret's path-level calls so that every unlock (the only thing that
// can ask the user) is this file's own decision. libsecret (and with it GLib,
// GObject and GIO) is loaded only once there is a session bus to ask: a
// helper running without one never maps them.
#include "SecretStore.hpp"
#include "SharedLibrary.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <algorithm>
#include <sys/stat.h>
#include <vector>

namespace platform {
namespace {

// The calls this file makes, bound from libsecret and the GLib libraries it
// loads with it.
#define YORV_SECRET_CALLS(X)                                                                                         \
  X(g_bus_get_sync) X(g_cancellable_cancel) X(g_cancellable_new) X(g_dbus_connection_call_sync) X(g_dbus_connection_close_sync)                                   \
  X(g_dbus_connection_new_for_address_sync) X(g_dbus_error_quark) X(g_dbus_proxy_get_connection) X(g_error_free) X(g_free)                 \
  X(g_hash_table_insert) X(g_hash_table_new_full) X(g_hash_table_unref) X(g_io_error_quark) X(g_object_unref)        \
  X(g_str_equal) X(g_str_hash) X(g_strdup) X(g_strfreev) X(g_strndup) X(g_utf8_validate) X(g_variant_builder_add)    \
  X(g_variant_builder_end) X(g_variant_builder_init) X(g_variant_get) X(g_variant_get_boolean)                       \
  X(g_variant_is_of_type) X(g_variant_new) X(g_variant_new_string) X(g_variant_ref_sink) X(g_variant_unref)          \
  X(secret_error_get_quark) X(secret_service_create_collection_dbus_path_sync)                                       \
  X(secret_service_create_item_dbus_path_sync) X(secret_service_delete_item_dbus_path_sync) X(secret_service_disconnect)                         \
  X(secret_service_get_secret_for_dbus_path_sync) X(secret_service_get_sync)                                         \
  X(secret_service_read_alias_dbus_path_sync) X(secret_service_search_for_dbus_paths_sync)                          \
  X(secret_service_unlock_dbus_paths_sync) X(secret_value_get) X(secret_value_new) X(secret_value_unref)

struct SecretCalls {
#define YORV_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  YORV_SECRET_CALLS(YORV_SECRET_MEMBER)
#undef YORV_SECRET_MEMBER
};

// libsecret, loaded the first time it is asked for; null when it is not
// installed (then no Secret Service is reachable from here).
const SecretCalls* loadSecretCalls() {
  static const SecretCalls* loaded = []() -> const SecretCalls* {
    void* library = openSharedLibrary("libsecret-1.so.0");
    if (!library) return nullptr;
    static SecretCalls calls;
#define YORV_SECRET_BIND(name) \
  if (!bindSharedCall(library, #name, calls.name)) return nullptr;
    YORV_SECRET_CALLS(YORV_SECRET_BIND)
#undef YORV_SECRET_BIND
    return &calls;
  }();
  return loaded;
}

// The loaded calls; only reached once loadSecretCalls() gave them.
const SecretCalls& lib() { return *loadSecretCalls(); }

const GVariantType* variantType(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr int kAnswerTimeoutMs = 10000;

// Items are found by these two attributes alone; items written by other
// programs under another schema name are found as well.
const SecretSchema kSchema = {
    "net.ombrel.vesk.GenericPassword",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Small owners for the GLib values used below.
struct ErrorBox {
  GError* e = nullptr;
  ~ErrorBox() { if (e) lib().g_error_free(e); }
  GError** out() { if (e) { lib().g_error_free(e); e = nullptr; } return &e; }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};
struct Strv {
  gchar** v = nullptr;
  ~Strv() { lib().g_strfreev(v); }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (gchar** p = v; p && *p; ++p) out.emplace_back(*p);
    return out;
  }
};
struct Text {
  gchar* s = nullptr;
  ~Text() { lib().g_free(s); }
};

bool validText(std::string_view s) { return isSecretStoreText(s); }

// The unique bus name that owns the Secret Service's name now; empty when
// none does or the bus does not say.
std::string serviceOwner(GDBusConnection* bus) {
  ErrorBox err;
  GVariant* reply = lib().g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      lib().g_variant_new("(s)", kBusName), variantType("(s)"), G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr,
      err.out());
  if (!reply) return {};
  gchar* owner = nullptr;
  lib().g_variant_get(reply, "(s)", &owner);
  std::string out = owner ? owner : "";
  lib().g_free(owner);
  lib().g_variant_unref(reply);
  return out;
}

// Whether the process behind a unique bus name is still on the bus.
bool stillOnTheBus(GDBusConnection* bus, const std::string& unique) {
  ErrorBox err;
  GVariant* reply = lib().g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      lib().g_variant_new("(s)", unique.c_str()), variantType("(b)"), G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs,
      nullptr, err.out());
  if (!reply) return false;
  gboolean has = FALSE;
  lib().g_variant_get(reply, "(b)", &has);
  lib().g_variant_unref(reply);
  return has;
}

// The wait on a prompt: cancels the call waiting on it once its time limit
// has passed, or as soon as the keyring that showed it has left the bus
// (a daemon that ended answers no prompt), unless the call ended first;
// libsecret then dismisses the prompt and the call fails.
class PromptLimit {
 public:
  PromptLimit(double seconds, GDBusConnection* bus)
      : cancellable_(lib().g_cancellable_new()), bus_(bus), owner_(serviceOwner(bus)) {
    timer_ = std::thread([this, seconds] {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
      std::unique_lock hold(lock_);
      while (!done_) {
        if (std::chrono::steady_clock::now() >= deadline) {
          expired_ = true;
          lib().g_cancellable_cancel(cancellable_);
          return;
        }
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + kOwnerLook);
        if (ended_.wait_until(hold, next, [this] { return done_; })) return;
        hold.unlock();
        const bool gone = !owner_.empty() && !stillOnTheBus(bus_, owner_);
        hold.lock();
        if (gone && !done_) {
          left_ = true;
          lib().g_cancellable_cancel(cancellable_);
          return;
        }
      }
    });
  }
  ~PromptLimit() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    ended_.notify_all();
    timer_.join();
    lib().g_object_unref(cancellable_);
  }
  PromptLimit(const PromptLimit&) = delete;
  PromptLimit& operator=(const PromptLimit&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

  // How a wait that gave no result ended: the keyring left the bus (no
  // store), or the person dismissed the prompt or let its time run out.
  SecretStatus unanswered() const {
    if (left_ || (!owner_.empty() && !stillOnTheBus(bus_, owner_))) return SecretStatusCode::notAvailable;
    return SecretStatusCode::userCanceled;
  }
  // Whether this wait, not the keyring, ended the call (it then failed,
  // however it says so).
  bool endedIt() const { return expired_ || left_; }

 private:
  static constexpr std::chrono::milliseconds kOwnerLook{250};
  GCancellable* cancellable_;
  GDBusConnection* bus_;
  const std::string owner_;
  std::atomic<bool> expired_ = false, left_ = false;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread timer_;
};

SecretStatus statusOfError(const GError* e, SecretInteraction interaction) {
  if (!e) return SecretStatusCode::notAvailable;
  if (e->domain == lib().secret_error_get_quark()) {
    if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return SecretStatusCode::itemNotFound;
    if (e->code == SECRET_ERROR_IS_LOCKED)
      return interaction == SecretInteraction::allowed ? SecretStatusCode::userCanceled
                                                       : SecretStatusCode::interactionNotAllowed;
  }
  if (e->domain == lib().g_io_error_quark() && e->code == G_IO_ERROR_CANCELLED) return SecretStatusCode::userCanceled;
  // There, but slow: not the same as no keyring at all.
  if ((e->domain == lib().g_io_error_quark() && e->code == G_IO_ERROR_TIMED_OUT) ||
      (e->domain == lib().g_dbus_error_quark() &&
       (e->code == G_DBUS_ERROR_TIMEOUT || e->code == G_DBUS_ERROR_TIMED_OUT)))
    return SecretStatusCode::notAnsweredInTime;
  return SecretStatusCode::notAvailable;
}

// Only the steps that can ask the person (unlocking, making the default
// collection) wait on a prompt, and they run outside the store's lock: a
// prompt left open holds its own call, up to the prompt's time limit, and
// never the other calls of this process.
class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(SecretService* service, double promptLimitSeconds)
      : service_(service), promptLimit_(promptLimitSeconds) {}
  ~SecretServiceStore() override { lib().g_object_unref(service_); }

  std::string description() const override { return "the Secret Service on the session bus"; }

  SecretStatus add(std::string_view service, std::string_view account, std::string_view label,
                   std::string_view data, SecretInteraction interaction) override {
    if (!validText(service) || !validText(account) || !validText(label)) return SecretStatusCode::paramError;
    auto collection = writableCollection(interaction);
    if (!collection) return collection.error();
    std::lock_guard lock(mutex());
    auto found = search(service, account);
    if (!found) return found.error();
    if (!found->unlocked.empty() || !found->locked.empty()) return SecretStatusCode::duplicateItem;
    auto made = create(*collection, service, account, label, data, interaction, SECRET_ITEM_CREATE_NONE);
    return made ? SecretStatusCode::success : made.error();
  }

  std::expected<std::string, SecretStatus> copyData(std::string_view service, std::string_view account,
                                                    SecretInteraction interaction) override {
    if (!validText(service) || !validText(account)) return std::unexpected(SecretStatusCode::itemNotFound);
    auto found = searchLocked(service, account);
    if (!found) return std::unexpected(found.error());
    std::string path;
    if (!found->unlocked.empty()) {
      path = found->unlocked.front();
    } else if (!found->locked.empty()) {
      auto opened = unlock(found->locked.front(), interaction);
      if (!opened) return std::unexpected(opened.error());
      path = found->locked.front();
    } else {
      return std::unexpected(SecretStatusCode::itemNotFound);
    }
    ErrorBox err;
    SecretValue* value = lib().secret_service_get_secret_for_dbus_path_sync(service_, path.c_str(), nullptr, err.out());
    if (!value) return std::unexpected(err.e ? statusOfError(err.e, interaction) : SecretStatusCode::itemNotFound);
    gsize length = 0;
    const gchar* bytes = lib().secret_value_get(value, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    lib().secret_value_unref(value);
    return out;
  }

  SecretStatus exists(std::string_view service, std::string_view account, SecretInteraction) override {
    if (!validText(service) || !validText(account)) return SecretStatusCode::itemNotFound;
    auto found = searchLocked(service, account);
    if (!found) return found.error();
    return found->unlocked.empty() && found->locked.empty() ? SecretStatusCode::itemNotFound
                                                            : SecretStatusCode::success;
  }

  SecretStatus remove(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    if (!validText(service) || !validText(account)) return SecretStatusCode::itemNotFound;
    auto seen = searchLocked(service, account);
    if (!seen) return seen.error();
    if (seen->unlocked.empty() && seen->locked.empty()) return SecretStatusCode::itemNotFound;
    // Unlock first, so that nothing is deleted when a locked match stays.
    for (const auto& path : seen->locked) {
      auto opened = unlock(path, interaction);
      if (!opened) return opened.error();
    }
    std::lock_guard lock(mutex());
    auto found = search(service, account);
    if (!found) return found.error();
    if (!found->locked.empty()) return interaction == SecretInteraction::allowed ? SecretStatusCode::userCanceled
                                                                               : SecretStatusCode::interactionNotAllowed;
    std::vector<std::string> all = found->unlocked;
    all.insert(all.end(), found->locked.begin(), found->locked.end());
    for (const auto& path : all) {
      ErrorBox err;
      if (!lib().secret_service_delete_item_dbus_path_sync(service_, path.c_str(), nullptr, err.out())) {
        SecretStatus s = statusOfError(err.e, interaction);
        if (s != SecretStatusCode::itemNotFound) return s;  // gone meanwhile is fine
      }
    }
    return SecretStatusCode::success;
  }

  SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, SecretInteraction interaction) override {
    if (!validText(service) || !validText(account) || !validText(label)) return SecretStatusCode::paramError;
    auto collection = writableCollection(interaction);
    if (!collection) return collection.error();
    std::lock_guard lock(mutex());
    // The service swaps the data and label of a matching item in its collection
    // in one call; on failure the old item stands untouched.
    auto made = create(*collection, service, account, label, data, interaction, SECRET_ITEM_CREATE_REPLACE);
    if (!made) return made.error();
    // Other matches (another collection, or copies left by another program)
    // would shadow the new data on a later read; they go now that it is safe.
    if (auto found = search(service, account)) {
      std::vector<std::string> all = found->unlocked;
      all.insert(all.end(), found->locked.begin(), found->locked.end());
      for (const auto& path : all) {
        if (path == *made) continue;
        ErrorBox err;
        lib().secret_service_delete_item_dbus_path_sync(service_, path.c_str(), nullptr, err.out());
      }
    }
    return SecretStatusCode::success;
  }

  std::expected<bool, SecretStatus> holdsAnyOf(const std::vector<std::string>& services) override {
    std::lock_guard lock(mutex());
    for (const auto& service : services) {
      if (!validText(service)) continue;
      auto found = search(service, std::nullopt);
      if (!found) return std::unexpected(found.error());
      if (!found->unlocked.empty() || !found->locked.empty()) return true;
    }
    return false;
  }

 private:
  struct Found {
    std::vector<std::string> unlocked, locked;
  };

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

  GHashTable* attributes(std::string_view service, std::optional<std::string_view> account) {
    GHashTable* t = lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, lib().g_free, lib().g_free);
    lib().g_hash_table_insert(t, lib().g_strdup("service"), lib().g_strndup(service.data(), service.size()));
    if (account)
      lib().g_hash_table_insert(t, lib().g_strdup("account"), lib().g_strndup(account->data(), account->size()));
    return t;
  }

  std::expected<Found, SecretStatus> searchLocked(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex());
    return search(service, account);
  }

  // The items of the service and account, or of the service alone.
  std::expected<Found, SecretStatus> search(std::string_view service, std::optional<std::string_view> account) {
    GHashTable* attrs = attributes(service, account);
    Strv unlocked, locked;
    ErrorBox err;
    gboolean ok = lib().secret_service_search_for_dbus_paths_sync(service_, &kSchema, attrs, nullptr, &unlocked.v,
                                                            &locked.v, err.out());
    lib().g_hash_table_unref(attrs);
    if (!ok) return std::unexpected(statusOfError(err.e, SecretInteraction::notAllowed));
    return Found{unlocked.list(), locked.list()};
  }

  // Unlocks one object (item or collection); only an interactive call may ask.
  std::expected<void, SecretStatus> unlock(const std::string& path, SecretInteraction interaction) {
    if (interaction == SecretInteraction::notAllowed) return std::unexpected(SecretStatusCode::interactionNotAllowed);
    const gchar* paths[] = {path.c_str(), nullptr};
    Strv done;
    ErrorBox err;
    PromptLimit limit(promptLimit_, bus());
    gint n = lib().secret_service_unlock_dbus_paths_sync(service_, paths, limit.cancellable(), &done.v, err.out());
    if (limit.endedIt()) return std::unexpected(limit.unanswered());
    if (n < 0 || err.e) return std::unexpected(statusOfError(err.e, interaction));
    for (const auto& p : done.list())
      if (p == path) return {};
    return std::unexpected(limit.unanswered());
  }

  GDBusConnection* bus() const { return lib().g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service_)); }

  std::expected<bool, SecretStatus> collectionLocked(const std::string& path) {
    ErrorBox err;
    GVariant* reply = lib().g_dbus_connection_call_sync(
        bus(), kBusName, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        lib().g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), variantType("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out());
    if (!reply) return std::unexpected(statusOfError(err.e, SecretInteraction::notAllowed));
    GVariant* inner = nullptr;
    lib().g_variant_get(reply, "(v)", &inner);
    bool locked = inner && lib().g_variant_is_of_type(inner, variantType("b")) && lib().g_variant_get_boolean(inner);
    if (inner) lib().g_variant_unref(inner);
    lib().g_variant_unref(reply);
    return locked;
  }

  // The default collection, unlocked; made (which asks the user for its
  // password) only by an interactive call.
  std::expected<std::string, SecretStatus> writableCollection(SecretInteraction interaction) {
    Text alias;
    ErrorBox err;
    alias.s = lib().secret_service_read_alias_dbus_path_sync(service_, SECRET_COLLECTION_DEFAULT, nullptr, err.out());
    if (err.e) return std::unexpected(statusOfError(err.e, interaction));
    std::string path;
    if (alias.s && std::string_view(alias.s) != "/") {
      path = alias.s;
    } else {
      if (interaction == SecretInteraction::notAllowed)
        return std::unexpected(SecretStatusCode::interactionNotAllowed);
      GHashTable* props = lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, nullptr, (GDestroyNotify)lib().g_variant_unref);
      lib().g_hash_table_insert(props, (gpointer) "org.freedesktop.Secret.Collection.Label",
                          lib().g_variant_ref_sink(lib().g_variant_new_string("Default keyring")));
      Text made;
      std::optional<SecretStatus> unanswered;
      {
        PromptLimit limit(promptLimit_, bus());
        made.s = lib().secret_service_create_collection_dbus_path_sync(
            service_, props, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, limit.cancellable(), err.out());
        // No keyring made and no error: the prompt was dismissed, or its
        // keyring left the bus.
        if (limit.endedIt() || (!err.e && (!made.s || std::string_view(made.s) == "/")))
          unanswered = limit.unanswered();
      }
      lib().g_hash_table_unref(props);
      if (unanswered) return std::unexpected(*unanswered);
      if (!made.s) return std::unexpected(statusOfError(err.e, interaction));
      path = made.s;
    }
    auto locked = collectionLocked(path);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) {
      auto opened = unlock(path, interaction);
      if (!opened) return std::unexpected(opened.error());
    }
    return path;
  }

  std::expected<std::string, SecretStatus> create(const std::string& collection, std::string_view service,
                                                  std::string_view account, std::string_view label,
                                                  std::string_view data, SecretInteraction interaction,
                                                  SecretItemCreateFlags flags) {
    GVariantBuilder attrs;
    lib().g_variant_builder_init(&attrs, variantType("a{ss}"));
    std::string s(service), a(account), l(label);
    lib().g_variant_builder_add(&attrs, "{ss}", "service", s.c_str());
    lib().g_variant_builder_add(&attrs, "{ss}", "account", a.c_str());
    lib().g_variant_builder_add(&attrs, "{ss}", "xdg:schema", kSchema.name);
    GHashTable* props = lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, nullptr, (GDestroyNotify)lib().g_variant_unref);
    lib().g_hash_table_insert(props, (gpointer) "org.freedesktop.Secret.Item.Label",
                        lib().g_variant_ref_sink(lib().g_variant_new_string(l.c_str())));
    lib().g_hash_table_insert(props, (gpointer) "org.freedesktop.Secret.Item.Attributes",
                        lib().g_variant_ref_sink(lib().g_variant_builder_end(&attrs)));

    bool text = lib().g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr) &&
                data.find('\0') == std::string_view::npos;
    SecretValue* value = lib().secret_value_new(data.data(), static_cast<gssize>(data.size()),
                                          text ? "text/plain" : "application/octet-stream");
    ErrorBox err;
    Text path;
    path.s = lib().secret_service_create_item_dbus_path_sync(service_, collection.c_str(), props, value, flags, nullptr,
                                                       err.out());
    lib().secret_value_unref(value);
    lib().g_hash_table_unref(props);
    if (!path.s) return std::unexpected(statusOfError(err.e, interaction));
    return std::string(path.s);
  }

  SecretService* service_;
  double promptLimit_;
};

std::expected<void, std::string> answersOn(GDBusConnection* bus) {
  ErrorBox err;
  GVariant* reply = lib().g_dbus_connection_call_sync(
      bus, kBusName, kServicePath, "org.freedesktop.DBus.Properties", "Get",
      lib().g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), variantType("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, err.out());
  if (!reply) return std::unexpected("the Secret Service did not answer: " + err.text());
  lib().g_variant_unref(reply);
  return {};
}

}  // namespace

std::expected<void, std::string> secretServiceAnswers(const std::string& busAddress) {
  if (!loadSecretCalls()) return std::unexpected("libsecret is not installed");
  ErrorBox err;
  GDBusConnection* bus = lib().g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out());
  if (!bus) return std::unexpected("no session bus: " + err.text());
  auto answer = answersOn(bus);
  lib().g_dbus_connection_close_sync(bus, nullptr, nullptr);
  lib().g_object_unref(bus);
  return answer;
}

bool sessionBusAddressKnown() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  // Where no address is given, the bus's well-known socket in the runtime folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<SecretStore> reopenSecretServiceStore(double promptLimitSeconds) {
  // The process's shared connection to the service keeps the session of the
  // service it first met; a service started since knows no such session.
  if (sessionBusAddressKnown() && loadSecretCalls()) lib().secret_service_disconnect();
  return makeSecretServiceStore(promptLimitSeconds);
}

std::unique_ptr<SecretStore> makeSecretServiceStore(double promptLimitSeconds) {
  // With no session bus to reach, GLib's bus machinery (its worker thread and
  // main loop) and libsecret are left untouched.
  if (!sessionBusAddressKnown() || !loadSecretCalls()) return nullptr;
  {
    ErrorBox err;
    GDBusConnection* bus = lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
    if (!bus) return nullptr;
    auto answer = answersOn(bus);
    lib().g_object_unref(bus);
    if (!answer) return nullptr;
  }
  ErrorBox err;
  SecretService* service = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  if (!service) return nullptr;
  return std::make_unique<SecretServiceStore>(service, promptLimitSeconds);
}

}  // namespace platform
