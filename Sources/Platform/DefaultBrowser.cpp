// GIO reads the XDG defaults (mimeapps.list, the desktop entries), expands a
// desktop entry's command line, starts it and says when the start failed: a
// library made for this. It is loaded the first time a browser is asked for,
// so a program that never opens one never maps GLib.
#include "DefaultBrowser.hpp"
#include "SharedLibrary.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <csignal>
#include <cstring>
#include <set>

#include <unistd.h>

namespace platform {
namespace {

#define YORV_BROWSER_CALLS(X)                                                                                  \
  X(g_app_info_get_default_for_uri_scheme) X(g_app_info_get_id) X(g_app_info_get_display_name)                  \
  X(g_app_launch_context_new)                     \
  X(g_app_launch_context_get_environment) X(g_app_launch_context_setenv) X(g_app_launch_context_unsetenv)        \
  X(g_desktop_app_info_get_type) X(g_desktop_app_info_get_string) X(g_desktop_app_info_launch_uris_as_manager)  \
  X(g_type_check_instance_is_a) X(g_object_unref) X(g_list_append) X(g_list_free) X(g_error_free) X(g_free)     \
  X(g_strfreev)

struct BrowserCalls {
#define YORV_BROWSER_MEMBER(name) decltype(&::name) name = nullptr;
  YORV_BROWSER_CALLS(YORV_BROWSER_MEMBER)
#undef YORV_BROWSER_MEMBER
};

const BrowserCalls* loadBrowserCalls() {
  static const BrowserCalls* loaded = []() -> const BrowserCalls* {
    void* library = openSharedLibrary("libgio-2.0.so.0");
    if (!library) return nullptr;
    static BrowserCalls calls;
#define YORV_BROWSER_BIND(name) \
  if (!bindSharedCall(library, #name, calls.name)) return nullptr;
    YORV_BROWSER_CALLS(YORV_BROWSER_BIND)
#undef YORV_BROWSER_BIND
    return &calls;
  }();
  return loaded;
}

// What the child does between its fork and its exec: only calls safe there.
struct ChildSetup {
  const char* folder = nullptr;  // entered unless the entry names its own
};

void setUpChild(gpointer data) {
  const auto* setup = static_cast<const ChildSetup*>(data);
  // A process group of its own, as every program this app starts has, and
  // every signal as a fresh program expects it: none ignored, none blocked.
  ::setpgid(0, 0);
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup->folder && ::chdir(setup->folder) != 0) ::_exit(127);
}

struct Started {
  ChildWatch* children = nullptr;
  ChildWatch::Ended ended;
  std::optional<pid_t> pid;
};

void childStarted(GDesktopAppInfo*, GPid pid, gpointer data) {
  auto* started = static_cast<Started*>(data);
  started->pid = pid;
  (void)started->children->adopt(pid, started->ended);
}

}  // namespace

std::expected<BrowserStarted, BrowserFailure> startDefaultBrowser(const std::string& uri, const PersonStart& how,
                                                                  ChildWatch& children,
                                                                  ChildWatch::Ended ended) {
  using Kind = BrowserFailure::Kind;
  const BrowserCalls* gio = loadBrowserCalls();
  if (!gio) return std::unexpected(BrowserFailure{Kind::noneSet, "GIO (libgio-2.0) is not installed", ""});
  GAppInfo* app = gio->g_app_info_get_default_for_uri_scheme("https");
  if (!app) app = gio->g_app_info_get_default_for_uri_scheme("http");
  if (!app) return std::unexpected(BrowserFailure{Kind::noneSet, "none is set", ""});
  struct Unref {
    const BrowserCalls* gio;
    gpointer object;
    ~Unref() { gio->g_object_unref(object); }
  } appRef{gio, app};
  const char* id = gio->g_app_info_get_id(app);
  const std::string name = id ? id : "";
  const char* shown = gio->g_app_info_get_display_name(app);
  const std::string displayName = shown ? shown : "";
  if (!gio->g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(app), gio->g_desktop_app_info_get_type()))
    return std::unexpected(BrowserFailure{Kind::noneSet, "it has no desktop entry", name, displayName});
  auto* entry = reinterpret_cast<GDesktopAppInfo*>(app);
  // Nothing is started that could not be collected once it ends.
  if (!children.collecting())
    return std::unexpected(BrowserFailure{Kind::notStarted, "no thread could be started to wait for it", name, displayName});

  GAppLaunchContext* context = gio->g_app_launch_context_new();
  Unref contextRef{gio, context};
  // Exactly the environment asked for: what is not in it is taken out.
  std::set<std::string> kept;
  for (const auto& pair : how.environment) kept.insert(pair.substr(0, pair.find('=')));
  gchar** inherited = gio->g_app_launch_context_get_environment(context);
  for (gchar** e = inherited; e && *e; ++e) {
    const std::string pair(*e);
    const std::string variable = pair.substr(0, pair.find('='));
    if (!kept.contains(variable)) gio->g_app_launch_context_unsetenv(context, variable.c_str());
  }
  gio->g_strfreev(inherited);
  for (const auto& pair : how.environment) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    gio->g_app_launch_context_setenv(context, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
  }

  ChildSetup setup;
  gchar* ownFolder = gio->g_desktop_app_info_get_string(entry, "Path");
  const bool hasOwnFolder = ownFolder && *ownFolder;
  gio->g_free(ownFolder);
  if (!hasOwnFolder && !how.workingDirectory.empty()) setup.folder = how.workingDirectory.c_str();

  Started started{&children, std::move(ended), std::nullopt};
  GList* uris = gio->g_list_append(nullptr, const_cast<char*>(uri.c_str()));
  GError* error = nullptr;
  // Not reaped by GLib: the child is this process's own to collect, and its
  // number names it alone until then. Its program is looked for on the PATH
  // it is given.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_SEARCH_PATH_FROM_ENVP |
                                              G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  const gboolean launched = gio->g_desktop_app_info_launch_uris_as_manager(entry, uris, context, flags, setUpChild,
                                                                           &setup, childStarted, &started, &error);
  gio->g_list_free(uris);
  if (!launched) {
    std::string reason = error && error->message ? error->message : "it could not be started";
    if (error) gio->g_error_free(error);
    return std::unexpected(BrowserFailure{Kind::notStarted, reason, name, displayName});
  }
  if (error) gio->g_error_free(error);
  return BrowserStarted{name, displayName, started.pid};
}

}  // namespace platform
