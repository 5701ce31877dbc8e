// The window host on Linux: a GtkWindow holding a WebKitGTK view of the local
// UI bridge, over a web context whose website data (the page's local storage)
// persists in the per-user "WebView2" folder, so that the page's settings
// survive a restart. The tray icon is winnotify's AppIndicator with the menu
// made here. Every GTK and WebKit call runs on the thread that called Run;
// the task that waits for Done only posts to that thread's main context.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/threads.h"
#include "brand/brand.h"
#include "brand/names.h"
#include "brand/user_folder.h"
#include "messagebox/message_box.h"
#include "webviewhost/host.h"
#include "winnotify/notify.h"

namespace webviewhost {
namespace {

// The bus name a tray host owns while it shows status icons.
constexpr const char* kWatcherBusName = "org.kde.StatusNotifierWatcher";

// How often the Done waiter looks whether Run is leaving without Done.
constexpr std::chrono::milliseconds kWaiterPoll{50};

constexpr const char* kBackgroundCSS = "window { background-color: rgb(7, 16, 29); }";

struct Host {
  Options opts;
  CloseState close;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  GtkWidget* menu = nullptr;  // owned: one reference
  bool iconAttached = false;
  bool watcherOwned = false;
  bool hidden = false;
  PageProcessWatch pageProcess;

  std::mutex initErrMu;  // guards initErr
  std::optional<base::Error> initErr;

  // Update checks and the tray hint, which may wait on the network or the
  // notification service; joined before Run returns.
  base::TaskGroup tasks;

  void updateTrayReady() { close.trayReady = iconAttached && watcherOwned; }
};

// Destroys the window for good, without asking: the stop signal and start
// failures end the run so.
void closeForGood(Host* host) {
  host->close.exitRequested = true;
  if (host->window != nullptr) gtk_widget_destroy(host->window);
}

gboolean closeForGoodFromLoop(gpointer data) {
  closeForGood(static_cast<Host*>(data));
  return G_SOURCE_REMOVE;
}

// The first start failure is kept and closes the window; later ones are
// dropped. Failures are reported from inside WebKit's own signals, where the
// view must not be destroyed yet: the window closes from the loop, next.
void setInitError(Host* host, base::Error error) {
  {
    std::lock_guard lock(host->initErrMu);
    if (host->initErr) return;
    host->initErr = std::move(error);
  }
  g_idle_add(&closeForGoodFromLoop, host);
}

void showWindow(Host* host) {
  if (host->window == nullptr) return;
  host->hidden = false;
  gtk_widget_show(host->window);
  gtk_window_present(GTK_WINDOW(host->window));
}

bool askExit(Host* host) {
  return messagebox::AskYesNo(kConfirmExitCaption, kConfirmExitText, host->window);
}

void startTask(Host* host, std::function<void()> fn) {
  host->tasks.Start([fn = std::move(fn)](std::stop_token) { fn(); });
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  CloseDecision d = DecideClose(host->close, host->opts, [host] { return askExit(host); });
  // The question may have let the stop signal destroy the window meanwhile.
  if (host->window == nullptr) return TRUE;
  switch (d.outcome) {
    case CloseOutcome::kClose:
      return FALSE;  // GTK destroys the window
    case CloseOutcome::kHide:
      host->hidden = true;
      gtk_widget_hide(host->window);
      if (d.showTrayHint) {
        // Showing waits for the notification service: off the GTK thread. A
        // failure only means no notification.
        startTask(host, [] { (void)winnotify::Show(kTrayHintTitle, kTrayHintText); });
      }
      return TRUE;
    case CloseOutcome::kKeep:
      return TRUE;
  }
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  winnotify::Detach();
  host->window = nullptr;
  host->view = nullptr;
  gtk_main_quit();
}

// No reload from the keyboard: a reload unloads the page, and the unloading
// page ends the program.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  switch (event->keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
      return TRUE;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return (mods & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  // A menu left with only separators is not worth showing.
  bool any = false;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    if (!webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(l->data))) any = true;
  }
  return any ? FALSE : TRUE;
}

const char* requestedURI(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (action == nullptr) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Outside pages open in the pilot's browser, never in a window of ours.
    const char* uri = requestedURI(decision);
    if (uri != nullptr && host->opts.OpenExternal) (void)host->opts.OpenExternal(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const char* uri = requestedURI(decision);
    std::string_view target = uri != nullptr ? uri : "";
    if (target != "about:blank" && !base::SameOrigin(target, host->opts.URL)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Host*>(data)->pageProcess.LoadFinished();
}

const char* terminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was terminated";
  }
}

gboolean reloadFromLoop(gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (host->view != nullptr) webkit_web_view_load_uri(host->view, host->opts.URL.c_str());
  return G_SOURCE_REMOVE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (!host->pageProcess.ProcessEnded()) {
    setInitError(host, base::Error::New(std::string("WebKitGTK web process ") + terminationText(reason)));
    return;
  }
  // The bridge hands out a new session for the start address. WebKit is
  // still tidying up the dead process here: load from the loop, next.
  g_idle_add(&reloadFromLoop, host);
}

void onMenuItem(GtkMenuItem*, gpointer data);

struct MenuItemData {
  Host* host;
  MenuCommand command;
};

void freeMenuItemData(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

void onMenuItem(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  Host* host = item->host;
  switch (item->command) {
    case kMenuOpen:
      showWindow(host);
      break;
    case kMenuFlightStatus:
      messagebox::Show(kFlightStatusCaption, FlightStatusText(host->opts), messagebox::Icon::kNone, host->window);
      break;
    case kMenuCheckUpdates:
      if (host->opts.CheckUpdates) startTask(host, host->opts.CheckUpdates);
      break;
    case kMenuExit:
      if (!ConfirmExit(host->opts, [host] { return askExit(host); })) return;
      closeForGood(host);
      break;
  }
}

// The tray menu; the "Open" item is also what a middle click on the icon does.
GtkWidget* makeTrayMenu(Host* host, GtkWidget** openItem) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : kTrayMenu) {
    if (entry.command == kMenuExit) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(onMenuItem), new MenuItemData{host, entry.command},
                          &freeMenuItemData, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.command == kMenuOpen) *openItem = item;
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  return menu;
}

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->watcherOwned = true;
  host->updateTrayReady();
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->watcherOwned = false;
  host->updateTrayReady();
  // A window hidden to a tray that is gone could never be reopened.
  if (host->hidden) showWindow(host);
}

// The window's icon from the icon file beside the program; attaches the tray
// icon when that loaded.
void loadIconAndTray(Host* host, GtkWidget** openItem) {
  auto folder = base::ExecutableDirectory();
  if (!folder) return;
  const std::filesystem::path path = *folder / brand::kIconFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (icon == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  gtk_window_set_icon(GTK_WINDOW(host->window), icon);
  g_object_unref(icon);
  if (winnotify::Attach(host->window, path.string())) {
    host->iconAttached = true;
    host->menu = makeTrayMenu(host, openItem);
    (void)winnotify::SetMenu(host->window, host->menu, *openItem);
  }
}

base::Result<WebKitWebContext*> makeWebContext() {
  const std::filesystem::path dir = brand::DataPath(brand::UserDataBase(brand::ProcessEnvironment()), "WebView2");
  if (auto st = base::EnsureDirectory(dir, 0700); !st) {
    return base::FailWrap("create WebKitGTK user-data folder", st.error());
  }
  // EnsureDirectory keeps the mode of a folder that already exists.
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  const std::string data = dir.string();
  const std::string cache = (dir / "Cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

base::Status Run(Options options) {
  RETURN_IF_ERROR(detail::CheckURL(options));
  g_set_prgname(std::string(kApplicationIdentity).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("gtk_init_check failed: no display for the window");
  gdk_set_program_class(std::string(kWindowClass).c_str());
  // This thread owns the main context for the whole run, so that what the
  // Done waiter hands over with g_main_context_invoke always runs here, in
  // the loop, and never on the waiter's own thread.
  struct OwnedContext {
    OwnedContext() { g_main_context_acquire(nullptr); }
    ~OwnedContext() { g_main_context_release(nullptr); }
  } owned;

  auto host = std::make_unique<Host>();
  host->opts = WithDefaults(std::move(options));
  ASSIGN_OR_RETURN(WebKitWebContext* context, makeWebContext());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host->window = window;
  gtk_window_set_title(GTK_WINDOW(window), host->opts.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), host->opts.Width, host->opts.Height);
  gtk_window_move(GTK_WINDOW(window), kWindowX, kWindowY);
  GdkGeometry hints{};
  hints.min_width = host->opts.MinWidth;
  hints.min_height = host->opts.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kBackgroundCSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* openItem = nullptr;
  loadIconAndTray(host.get(), &openItem);
  const guint watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &onWatcherAppeared, &onWatcherVanished, host.get(), nullptr);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  host->view = view;
  const GdkRGBA background{7 / 255.0, 16 / 255.0, 29 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), host.get());
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), host.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), host.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), host.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), host.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), host.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), host.get());

  std::atomic<bool> leaving{false};
  std::thread waiter;
  if (host->opts.Done != nullptr) {
    waiter = std::thread([&leaving, done = host->opts.Done, h = host.get()] {
      while (!leaving.load()) {
        if (done->WaitFor(kWaiterPoll)) {
          g_main_context_invoke(nullptr, &closeForGoodFromLoop, h);
          return;
        }
      }
    });
  }

  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, host->opts.URL.c_str());
  gtk_main();

  leaving = true;
  if (waiter.joinable()) waiter.join();
  g_bus_unwatch_name(watch);
  // What the waiter or a failure posted still runs while the host exists; the
  // window is gone, so it does nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (host->window != nullptr) gtk_widget_destroy(host->window);
  winnotify::Detach();
  if (host->menu != nullptr) g_object_unref(host->menu);
  g_object_unref(context);
  host->tasks.StopAndJoin();

  std::lock_guard lock(host->initErrMu);
  if (host->initErr) return base::Fail(*host->initErr);
  return base::Ok();
}

}  // namespace webviewhost
