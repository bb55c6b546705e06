// The Secret Service backend: items in the user's keyring on the session bus,
// through libsecret's path-level calls so that every unlock (the only thing that
// can ask the user) is this file's own decision. libsecret (and with it GLib,
// GObject and GIO) is loaded only once there is a session bus to ask: a
// helper running without one never maps them.
#include "SecretStore.hpp"
#include "DescriptorWait.hpp"
#include "SharedLibrary.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <glib-unix.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <vector>

namespace platform {
namespace {

// The calls this file makes, bound from libsecret and the GLib libraries it
// loads with it.
#define YORV_SECRET_CALLS(X)                                                                                    \
  X(g_bus_get_sync) X(g_dbus_connection_call_sync) X(g_dbus_connection_close_sync)                                \
  X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_signal_subscribe)                                 \
  X(g_dbus_connection_signal_unsubscribe) X(g_dbus_error_quark) X(g_dbus_proxy_get_connection) X(g_error_free)     \
  X(g_free) X(g_hash_table_insert) X(g_hash_table_new_full) X(g_hash_table_unref) X(g_io_error_quark)            \
  X(g_main_context_iteration) X(g_main_context_new) X(g_main_context_pop_thread_default) X(g_main_context_push_thread_default)                \
  X(g_main_context_unref) X(g_main_loop_new) X(g_main_loop_quit) X(g_main_loop_run) X(g_main_loop_unref)           \
  X(g_object_unref) X(g_source_attach) X(g_source_destroy) X(g_source_set_callback) X(g_source_unref)             \
  X(g_idle_source_new) X(g_str_equal) X(g_str_hash) X(g_strdup) X(g_strfreev) X(g_strndup) X(g_timeout_source_new)    \
  X(g_unix_fd_source_new) X(g_utf8_validate)                                                                                              \
  X(g_variant_builder_add) X(g_variant_builder_end) X(g_variant_builder_init) X(g_variant_get)                    \
  X(g_variant_get_boolean) X(g_variant_is_of_type) X(g_variant_new) X(g_variant_new_string) X(g_variant_ref_sink) X(g_variant_unref) \
  X(secret_error_get_quark) X(secret_service_create_item_dbus_path_sync)                                          \
  X(secret_service_delete_item_dbus_path_sync) X(secret_service_disconnect)                                       \
  X(secret_service_get_secret_for_dbus_path_sync) X(secret_service_get_sync)                                      \
  X(secret_service_read_alias_dbus_path_sync) X(secret_service_search_for_dbus_paths_sync) X(secret_value_get)    \
  X(secret_value_new) X(secret_value_unref)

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

SecretStatus statusOfError(const GError* e, SecretInteraction interaction);

// One prompt of the keyring (a password to choose or type), shown and
// waited on here rather than inside libsecret, whose wait neither ends when
// the keyring leaves the bus nor always when its time limit cancels it. The
// wait runs on a main context of its own and ends when the person answers or
// dismisses the prompt, when the keyring that showed it leaves the bus (a
// daemon that ended answers no prompt), or at `limit` seconds.
//
// At the limit the prompt is left to the person: it is never dismissed from
// here (a keyring daemon may not survive a prompt taken away while it waits
// on the person). What they answer later does its work in the keyring (it is
// unlocked, or its keyring made), and the next call finds it so; the answer
// itself is no longer listened for.
class Prompt {
 public:
  // The value the prompt completed with (the caller's to unref), or
  // userCanceled (dismissed, or not answered in time) or notAvailable (the
  // keyring left the bus).
  static std::expected<GVariant*, SecretStatus> run(GDBusConnection* bus, const std::string& path, double limit) {
    Prompt p(bus, limit);
    if (p.owner_.empty()) return std::unexpected(SecretStatusCode::notAvailable);
    GMainContext* context = lib().g_main_context_new();
    lib().g_main_context_push_thread_default(context);
    p.loop_ = lib().g_main_loop_new(context, FALSE);
    // Subscribed before the prompt is shown, so no answer can come first.
    const guint subscription = lib().g_dbus_connection_signal_subscribe(
        bus, p.owner_.c_str(), "org.freedesktop.Secret.Prompt", "Completed", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Prompt::completed, &p, &Prompt::released);
    ErrorBox err;
    GVariant* shown = lib().g_dbus_connection_call_sync(bus, p.owner_.c_str(), path.c_str(),
                                                        "org.freedesktop.Secret.Prompt", "Prompt",
                                                        lib().g_variant_new("(s)", ""), nullptr,
                                                        G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, err.out());
    if (shown) {
      lib().g_variant_unref(shown);
      GSource* tick = lib().g_timeout_source_new(kOwnerLookMs);
      lib().g_source_set_callback(tick, &Prompt::look, &p, nullptr);
      lib().g_source_attach(tick, context);
      lib().g_main_loop_run(p.loop_);
      lib().g_source_destroy(tick);
      lib().g_source_unref(tick);
    }
    lib().g_dbus_connection_signal_unsubscribe(bus, subscription);
    // An answer that arrived meanwhile may still be queued on this context;
    // it is delivered (and dropped, the wait being over) before `p` goes, so
    // no callback is left holding it and nothing queued is leaked.
    while (!p.released_) lib().g_main_context_iteration(context, TRUE);
    lib().g_main_loop_unref(p.loop_);
    lib().g_main_context_pop_thread_default(context);
    lib().g_main_context_unref(context);
    if (!shown)
      return std::unexpected(p.stillThere() ? statusOfError(err.e, SecretInteraction::allowed)
                                            : SecretStatusCode::notAvailable);
    if (p.left_) return std::unexpected(SecretStatusCode::notAvailable);
    if (!p.result_) return std::unexpected(SecretStatusCode::userCanceled);
    return p.result_;
  }

 private:
  static constexpr guint kOwnerLookMs = 250;

  Prompt(GDBusConnection* bus, double limit)
      : bus_(bus), owner_(serviceOwner(bus)),
        deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(limit))) {}

  bool stillThere() const { return !owner_.empty() && stillOnTheBus(bus_, owner_); }

  static void completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* p = static_cast<Prompt*>(data);
    if (p->done_) return;
    p->done_ = true;
    if (lib().g_variant_is_of_type(parameters, variantType("(bv)"))) {
      gboolean dismissed = TRUE;
      GVariant* value = nullptr;
      lib().g_variant_get(parameters, "(bv)", &dismissed, &value);
      if (dismissed) {
        if (value) lib().g_variant_unref(value);
      } else {
        p->result_ = value;
      }
    }
    lib().g_main_loop_quit(p->loop_);
  }

  static void released(gpointer data) { static_cast<Prompt*>(data)->released_ = true; }

  static gboolean look(gpointer data) {
    auto* p = static_cast<Prompt*>(data);
    if (p->done_) return G_SOURCE_REMOVE;
    if (std::chrono::steady_clock::now() < p->deadline_) {
      if (p->stillThere()) return G_SOURCE_CONTINUE;
      p->left_ = true;
    }
    p->done_ = true;
    lib().g_main_loop_quit(p->loop_);
    return G_SOURCE_REMOVE;
  }

  GDBusConnection* bus_;
  const std::string owner_;
  const std::chrono::steady_clock::time_point deadline_;
  GMainLoop* loop_ = nullptr;
  bool done_ = false, left_ = false, released_ = false;
  GVariant* result_ = nullptr;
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
    ErrorBox err;
    GVariant* reply = lib().g_dbus_connection_call_sync(
        bus(), kBusName, kServicePath, "org.freedesktop.Secret.Service", "Unlock", lib().g_variant_new("(^ao)", paths),
        variantType("(aoo)"), G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, err.out());
    if (!reply) return std::unexpected(statusOfError(err.e, interaction));
    Strv unlocked;
    const gchar* prompt = nullptr;
    lib().g_variant_get(reply, "(^ao&o)", &unlocked.v, &prompt);
    const std::string promptPath = prompt ? prompt : "/";
    lib().g_variant_unref(reply);
    for (const auto& p : unlocked.list())
      if (p == path) return {};
    if (promptPath == "/") return std::unexpected(SecretStatusCode::userCanceled);
    auto answered = Prompt::run(bus(), promptPath, promptLimit_);
    if (!answered) return std::unexpected(answered.error());
    Strv done;
    if (lib().g_variant_is_of_type(*answered, variantType("ao"))) lib().g_variant_get(*answered, "^ao", &done.v);
    lib().g_variant_unref(*answered);
    for (const auto& p : done.list())
      if (p == path) return {};
    return std::unexpected(SecretStatusCode::userCanceled);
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
      auto made = createDefaultCollection();
      if (!made) return std::unexpected(made.error());
      path = *made;
    }
    auto locked = collectionLocked(path);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) {
      auto opened = unlock(path, interaction);
      if (!opened) return std::unexpected(opened.error());
    }
    return path;
  }

  // Makes the default collection, which asks the person for its password.
  std::expected<std::string, SecretStatus> createDefaultCollection() {
    GVariantBuilder props;
    lib().g_variant_builder_init(&props, variantType("a{sv}"));
    lib().g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                                lib().g_variant_new_string("Default keyring"));
    ErrorBox err;
    GVariant* reply = lib().g_dbus_connection_call_sync(
        bus(), kBusName, kServicePath, "org.freedesktop.Secret.Service", "CreateCollection",
        lib().g_variant_new("(@a{sv}s)", lib().g_variant_builder_end(&props), "default"), variantType("(oo)"),
        G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, err.out());
    if (!reply) return std::unexpected(statusOfError(err.e, SecretInteraction::allowed));
    const gchar* collection = nullptr;
    const gchar* prompt = nullptr;
    lib().g_variant_get(reply, "(&o&o)", &collection, &prompt);
    std::string made = collection ? collection : "/";
    const std::string promptPath = prompt ? prompt : "/";
    lib().g_variant_unref(reply);
    if (made != "/") return made;
    if (promptPath == "/") return std::unexpected(SecretStatusCode::userCanceled);
    auto answered = Prompt::run(bus(), promptPath, promptLimit_);
    if (!answered) return std::unexpected(answered.error());
    if (lib().g_variant_is_of_type(*answered, variantType("o"))) {
      const gchar* value = nullptr;
      lib().g_variant_get(*answered, "&o", &value);
      made = value ? value : "/";
    }
    lib().g_variant_unref(*answered);
    // Answered without a keyring made: as good as no.
    if (made == "/") return std::unexpected(SecretStatusCode::userCanceled);
    return made;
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

// The watch's thread runs a main context of its own, on which the bus
// delivers the signals, and sleeps there until one comes: nothing wakes it at
// rest. Its stop is the descriptor every watch thread is stopped by, watched
// by that context from before the thread starts, so that a stop is never
// lost: made before the loop runs, it is the loop's first work; made while it
// sleeps, it wakes it.
class CollectionWatch final : public SecretServiceWatch {
 public:
  CollectionWatch(GDBusConnection* bus, std::function<void()> changed)
      : bus_(bus),
        changed_(std::move(changed)),
        context_(lib().g_main_context_new()),
        loop_(lib().g_main_loop_new(context_, FALSE)) {
    if (!stop_.usable()) return;
    GSource* stop = lib().g_unix_fd_source_new(stop_.stopDescriptor(), G_IO_IN);
    lib().g_source_set_callback(stop, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&CollectionWatch::quit)),
                                loop_, nullptr);
    lib().g_source_attach(stop, context_);
    lib().g_source_unref(stop);
    thread_ = std::thread([this] { run(); });
  }
  ~CollectionWatch() override {
    stop_.stop();
    if (thread_.joinable()) thread_.join();
    lib().g_main_loop_unref(loop_);
    lib().g_main_context_unref(context_);
    lib().g_object_unref(bus_);
  }
  // Whether its thread runs (the kernel gave the stop's descriptor).
  bool running() const { return thread_.joinable(); }

 private:
  void run() {
    // Named, so that what it costs at rest can be told from the other threads.
    ::pthread_setname_np(::pthread_self(), "keyring-watch");
    lib().g_main_context_push_thread_default(context_);
    // Any sender: the service's owner changes when its daemon restarts.
    // A collection's properties (Locked among them) and its items made,
    // changed or deleted, on any collection; and collections made, changed
    // or deleted by the service.
    const guint properties = lib().g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE, &CollectionWatch::signalled, this, nullptr);
    const guint items = lib().g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &CollectionWatch::signalled, this, nullptr);
    const guint collections = lib().g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.Secret.Service", nullptr, kServicePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &CollectionWatch::signalled, this, nullptr);
    lib().g_main_loop_run(loop_);
    lib().g_dbus_connection_signal_unsubscribe(bus_, properties);
    lib().g_dbus_connection_signal_unsubscribe(bus_, items);
    lib().g_dbus_connection_signal_unsubscribe(bus_, collections);
    lib().g_main_context_pop_thread_default(context_);
  }

  static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    auto* watch = static_cast<CollectionWatch*>(data);
    if (watch->stop_.stopped()) return;
    try {
      watch->changed_();
    } catch (...) {
      // The caller's failure ends neither the watch nor the process.
    }
  }

  static gboolean quit(gint, GIOCondition, gpointer loop) {
    lib().g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  GDBusConnection* bus_;
  std::function<void()> changed_;
  DescriptorWait stop_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace

static bool sessionBusAddressKnown();

std::unique_ptr<SecretServiceWatch> watchSecretServiceCollections(std::function<void()> changed) {
  if (!sessionBusAddressKnown() || !loadSecretCalls()) return nullptr;
  ErrorBox err;
  GDBusConnection* bus = lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (!bus) return nullptr;
  auto watch = std::make_unique<CollectionWatch>(bus, std::move(changed));
  if (!watch->running()) return nullptr;
  return watch;
}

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

static bool sessionBusAddressKnown() {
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
