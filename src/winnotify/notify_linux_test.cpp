// The Linux backend against a bus of the test's own: a stand-in
// notification service that keeps what it is sent, no service at all, and no
// bus. Each case runs in a fresh child process, because GLib keeps the first
// session bus a process connects to.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/private_bus.h"
#include "winnotify/notifier.h"

namespace winnotify {
namespace {

// org.freedesktop.Notifications as far as libnotify uses it.
class FakeNotificationService {
 public:
  // One Notify call as it arrived. The strings are copies, because the pointers onCall gets point
  // into the message's parameters and are good only while those live.
  struct Received {
    std::string app, icon, summary, body;
  };

  // Returns once run() has tried to register the object and claim the name, whether or not that
  // worked, or after 5 s. A case therefore checks ready() before it sends anything.
  FakeNotificationService(const std::string& address, bool bodyMarkup) : bodyMarkup_(bodyMarkup) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return ready_; });
  }

  ~FakeNotificationService() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
      g_main_context_wakeup(context_);
    }
    // run() closes the connection and releases its loop and context before it ends, and it uses
    // members of this object, so they must stay until the join is done.
    thread_.join();
  }

  // True once the bus has answered the RequestName call. It stays false when there was no
  // connection or the call failed.
  bool ready() {
    std::lock_guard lock(mu_);
    return owned_;
  }

  // Hands out a copy made under the lock, so the caller can read it while the service thread goes
  // on adding.
  std::vector<Received> notifications() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // GDBus checks incoming arguments and outgoing replies against these signatures, so they must
  // agree with the format strings in onCall: Notify takes susssasa{sv}i and answers u.
  static constexpr const char* kXML =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  // Runs on the service thread, from the loop in run(). Each branch answers exactly once, since
  // returning a value uses up the invocation; a call left unanswered would keep its sender waiting
  // until a timeout.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<FakeNotificationService*>(self);
    std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      // The one difference between the two kinds of service: a backend may send markup in the body
      // only to a service that lists this capability.
      if (s->bodyMarkup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter *actions, *hints;
      gint32 timeout;
      // "&s" borrows the strings from params, so they are not freed here. The two arrays come back
      // as newly allocated iterators, which are.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        // Stored before the reply goes out, so a sender that waits for the reply will find its
        // notification in notifications().
        std::lock_guard lock(s->mu_);
        s->received_.push_back({app, icon, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tavik", "1", "1.2"));
    } else {
      // CloseNotification lands here; null stands for a reply without values, which suits a method
      // with no out arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run(const std::string& address) {
    context_ = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // is the thread's default at registration. Without this they would go to the global default
    // context, which this thread does not run.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A connection of its own, not GLib's shared session bus, so the service and the backend talk
    // over the bus although they live in one process. The message bus flag makes GDBus say Hello,
    // which a bus demands before any other call.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Without a connection the function still sets ready_ and runs the loop, so the constructor is
    // not kept waiting and the destructor has a loop to quit.
    if (conn != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
      static const GDBusInterfaceVTable vtable = {&onCall, nullptr, nullptr, {}};
      // Registered before the name is requested, so whoever finds the name on the bus also finds
      // the object behind it.
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      {
        std::lock_guard lock(mu_);
        owned_ = reply != nullptr;
      }
      if (reply != nullptr) g_variant_unref(reply);
      // The registration holds its own reference to the interface description.
      g_dbus_node_info_unref(info);
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // Calls that came in since the registration wait in context_ and are handled from here on,
    // until the destructor quits the loop.
    g_main_loop_run(loop_);
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Set before the thread starts and not changed after, so onCall reads it without the lock.
  bool bodyMarkup_;
  // Started in the constructor's body, not in the initializer list, so the members declared below
  // it exist before run() touches them.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;  // guards ready_, owned_ and received_
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<Received> received_;
};

class LinuxBackendTest : public ::testing::Test {
 protected:
  // In this style the child runs the test program anew instead of going on from a fork, so it
  // inherits no GLib state or threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In the child process: returns the exit code, so that the caller's scope
// (and the private bus daemon in it) ends before the child does.
#define TAVIK_CHECK_OR_RETURN(cond, code)                     \
  do {                                                        \
    if (!(cond)) {                                            \
      std::fprintf(stderr, "check failed: %s\n", #cond);      \
      return code;                                            \
    }                                                         \
  } while (false)

// Sends one notification through the real backend and compares what the service got. Each check
// has its own exit code, 10 to 17, so the child's status tells which one failed.
int deliverEscapedOnlyWhereMarkupIsDrawn(bool bodyMarkup) {
  auto bus = support::PrivateBus::Start();
  TAVIK_CHECK_OR_RETURN(bus.has_value(), 10);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  {
    FakeNotificationService service((*bus)->Address(), bodyMarkup);
    TAVIK_CHECK_OR_RETURN(service.ready(), 11);
    Notifier notifier(MakePlatformBackend());
    // The body is 23 characters plus 300 x's, 323 in all, so it must be cut.
    auto st = notifier.Show("Norvane ACARS <Ops>", "Gate B12 & <b>bold</b> " + std::string(300, 'x'));
    if (!st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    TAVIK_CHECK_OR_RETURN(st.has_value(), 12);
    auto got = service.notifications();
    TAVIK_CHECK_OR_RETURN(got.size() == 1, 13);
    TAVIK_CHECK_OR_RETURN(got[0].app == "TAVIKTracker", 14);
    // The product name in the title is replaced by the one in the app field. The angle brackets
    // stay as they are in both modes, because only the body can hold markup.
    TAVIK_CHECK_OR_RETURN(got[0].summary == "TAVIKTracker <Ops>", 15);
    // The text is cut to its field first, then escaped.
    const std::string cut = "Gate B12 & <b>bold</b> " + std::string(255 - 23, 'x');
    // The cut leaves 23 + 232 = 255 characters. Escaping the ampersand adds 4 and the four
    // brackets 3 each, so 271 arrive. Escaping first and cutting after would lose 16 of the x's.
    const std::string want =
        bodyMarkup ? "Gate B12 &amp; &lt;b&gt;bold&lt;/b&gt; " + std::string(255 - 23, 'x') : cut;
    if (got[0].body != want) std::fprintf(stderr, "body: %s\n", got[0].body.c_str());
    TAVIK_CHECK_OR_RETURN(got[0].body == want, 16);
    // No icon file beside the test program: the standard icon.
    TAVIK_CHECK_OR_RETURN(got[0].icon == "application-x-executable", 17);
  }
  return 0;
}

// The bus works, but nobody owns the notification name. The second round shows that a failed Show
// leaves the notifier able to report the same failure again.
int noServiceFailsCleanly() {
  auto bus = support::PrivateBus::Start();
  TAVIK_CHECK_OR_RETURN(bus.has_value(), 10);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  Notifier notifier(MakePlatformBackend());
  for (int i = 0; i < 2; ++i) {
    auto st = notifier.Show("title", "text");
    TAVIK_CHECK_OR_RETURN(!st.has_value(), 11);
    TAVIK_CHECK_OR_RETURN(st.error().Text().starts_with("notify_notification_show failed: "), 12);
  }
  return 0;
}

// Here the connection to the bus itself fails, yet the error must start with the same words as
// when only the service is absent.
int noBusAndNoDisplayFailCleanly() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-bus", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Notifier notifier(MakePlatformBackend());
  auto st = notifier.Show("title", "text");
  TAVIK_CHECK_OR_RETURN(!st.has_value(), 11);
  TAVIK_CHECK_OR_RETURN(st.error().Text().starts_with("notify_notification_show failed: "), 12);
  // The tray icon needs a display: without one Attach fails, and the icon it
  // took over from the fallback carrier is gone.
  static char window;
  auto attached = notifier.Attach(&window, "application-x-executable");
  TAVIK_CHECK_OR_RETURN(!attached.has_value(), 13);
  TAVIK_CHECK_OR_RETURN(attached.error().Text() == "app_indicator_new failed: no display for the tray icon", 14);
  TAVIK_CHECK_OR_RETURN(notifier.CarrierForTesting() == nullptr, 15);
  return 0;
}

// _exit: the child ends without the at-exit work of the test program.
TEST_F(LinuxBackendTest, NotificationReachesTheServiceEscapedWhereMarkupIsDrawn) {
  // The function has returned before _exit is called, so its service and bus are already gone. The
  // empty pattern accepts whatever the child wrote to stderr; only the exit code decides.
  EXPECT_EXIT(::_exit(deliverEscapedOnlyWhereMarkupIsDrawn(true)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(::_exit(deliverEscapedOnlyWhereMarkupIsDrawn(false)), ::testing::ExitedWithCode(0), "");
}

TEST_F(LinuxBackendTest, NoNotificationServiceFailsCleanly) {
  EXPECT_EXIT(::_exit(noServiceFailsCleanly()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LinuxBackendTest, NoBusAndNoDisplayFailCleanly) {
  EXPECT_EXIT(::_exit(noBusAndNoDisplayFailCleanly()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace winnotify
