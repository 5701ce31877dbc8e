// The tray icon and notifications on Linux: libayatana-appindicator3 shows
// the icon of the main window (a GTK object, so made on the window host's GTK
// thread), libnotify shows the notifications. Showing one is a D-Bus call
// that can wait on the notification service, so it runs on a thread of our
// own with its own GLib main loop (which also takes the service's signals);
// that thread is the hidden carrier when no window has attached the icon.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "brand/brand.h"
#include "winnotify/notifier.h"

namespace winnotify {
namespace {

// How long Show waits for the notification service.
constexpr std::chrono::seconds kShowTimeout{5};

std::string messageOf(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// A thread running a GLib main loop of its own until the process ends.
class NotificationThread {
 public:
  NotificationThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~NotificationThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs fn on the thread and waits for its outcome up to timeout. A job
  // whose caller stopped waiting is not run any more.
  base::Status run(std::function<base::Status()> fn, std::chrono::milliseconds timeout) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &runJob, new std::shared_ptr<Job>(job), &freeJob);
    std::unique_lock lock(job->mu);
    if (!job->cv.wait_for(lock, timeout, [&] { return job->result.has_value(); })) {
      job->abandoned = true;
      return base::Failf("notify_notification_show failed: the notification service did not answer within {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
    return *job->result;
  }

 private:
  struct Job {
    std::function<base::Status()> fn;
    std::mutex mu;  // guards result and abandoned
    std::condition_variable cv;
    std::optional<base::Status> result;
    bool abandoned = false;
  };

  static gboolean runJob(gpointer data) {
    auto& job = *static_cast<std::shared_ptr<Job>*>(data);
    {
      std::lock_guard lock(job->mu);
      if (job->abandoned) return G_SOURCE_REMOVE;
    }
    base::Status result = job->fn();
    std::lock_guard lock(job->mu);
    job->result = std::move(result);
    job->cv.notify_all();
    return G_SOURCE_REMOVE;
  }
  static void freeJob(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Runs on the notification thread only.
class LibnotifySession {
 public:
  ~LibnotifySession() {
    if (notify_is_initted()) notify_uninit();
  }

  base::Status show(const std::string& title, const std::string& text, const std::string& icon) {
    if (!notify_is_initted() && !notify_init(std::string(brand::kProductName).c_str())) {
      return base::Fail("notify_notification_show failed: libnotify could not start");
    }
    // Servers that draw markup in the body need the web service's texts
    // escaped; the others show the body as it is. The summary is plain text.
    if (!markupKnown_) {
      if (GList* caps = notify_get_server_caps()) {
        markup_ = g_list_find_custom(caps, "body-markup", reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
        markupKnown_ = true;
        g_list_free_full(caps, g_free);
      }
    }
    std::string body = text;
    if (markup_) {
      gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
      body = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), icon.c_str());
    notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string why = messageOf(error);
      if (error != nullptr) g_error_free(error);
      // The service may have gone: ask for its capabilities again next time.
      markupKnown_ = false;
      return base::Fail("notify_notification_show failed: " + why);
    }
    return base::Ok();
  }

 private:
  bool markupKnown_ = false;
  bool markup_ = false;
};

class LinuxBackend final : public Backend {
 public:
  std::string_view SystemName() const override { return "Linux"; }

  base::Status AddIcon(WindowHandle window, const std::string& icon, const std::string& tip) override {
    if (window == fallbackHandle()) {
      std::lock_guard lock(mu_);
      icons_[window] = icon;
      return base::Ok();
    }
    // The main window's icon: GTK, on the window host's thread.
    if (!gtk_init_check(nullptr, nullptr)) return base::Fail("app_indicator_new failed: no display for the tray icon");
    AppIndicator* indicator =
        app_indicator_new(std::string(brand::kProductName).c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return base::Fail("app_indicator_new failed: no tray icon was made");
    app_indicator_set_title(indicator, tip.c_str());
    // An indicator is shown only with a menu; the window host puts its own in.
    app_indicator_set_menu(indicator, GTK_MENU(gtk_menu_new()));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::lock_guard lock(mu_);
    icons_[window] = icon;
    indicators_[window] = indicator;
    return base::Ok();
  }

  base::Status SetIconMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem) override {
    AppIndicator* indicator = nullptr;
    {
      std::lock_guard lock(mu_);
      if (auto it = indicators_.find(window); it != indicators_.end()) indicator = it->second;
    }
    if (indicator == nullptr || menu == nullptr) return base::Fail("app_indicator_set_menu failed: no tray icon or menu");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, secondaryItem != nullptr ? GTK_WIDGET(secondaryItem) : nullptr);
    return base::Ok();
  }

  void RemoveIcon(WindowHandle window) override {
    AppIndicator* indicator = nullptr;
    {
      std::lock_guard lock(mu_);
      icons_.erase(window);
      if (auto it = indicators_.find(window); it != indicators_.end()) {
        indicator = it->second;
        indicators_.erase(it);
      }
    }
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
  }

  base::Status ShowBalloon(WindowHandle window, const std::string& title, const std::string& text) override {
    std::string icon;
    {
      std::lock_guard lock(mu_);
      auto it = icons_.find(window);
      if (window == nullptr || it == icons_.end()) {
        return base::Fail("notify_notification_show failed: no window carries the tray icon");
      }
      icon = it->second;
    }
    NotificationThread& thread = notificationThread();
    return thread.run([this, title, text, icon] { return session_.show(title, text, icon); }, kShowTimeout);
  }

  base::Result<WindowHandle> CreateFallbackWindow() override {
    (void)notificationThread();
    return fallbackHandle();
  }

  std::optional<std::string> LoadIconFile(const std::filesystem::path& path) override {
    // The notification service loads the file itself; it must be there.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), R_OK) != 0) return std::nullopt;
    return path.string();
  }

  std::optional<std::string> StandardIcon() override { return "application-x-executable"; }

  std::filesystem::path ProgramFolder() override {
    return base::ExecutableDirectory().value_or(std::filesystem::path());
  }

 private:
  static WindowHandle fallbackHandle() {
    static char tag;
    return &tag;
  }

  NotificationThread& notificationThread() {
    std::call_once(threadOnce_, [this] { thread_ = std::make_unique<NotificationThread>(); });
    return *thread_;
  }

  std::mutex mu_;  // guards icons_ and indicators_
  std::map<WindowHandle, std::string> icons_;
  std::map<WindowHandle, AppIndicator*> indicators_;
  LibnotifySession session_;  // used on the notification thread only
  std::once_flag threadOnce_;
  // Declared last so that it stops (and stops using session_) first.
  std::unique_ptr<NotificationThread> thread_;
};

}  // namespace

std::shared_ptr<Backend> MakePlatformBackend() { return std::make_shared<LinuxBackend>(); }

}  // namespace winnotify
