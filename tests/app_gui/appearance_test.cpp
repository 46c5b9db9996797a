// The page follows the desktop's light or dark setting, read from the desktop
// portal on the session bus (a stand-in portal here, on the private bus).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gui_harness.h"
#include "plain_app.h"
#include "shell/desktop.h"
#include "shell/shell_state.h"

namespace quorvane {
namespace {

using gui_test::force_quit;
using gui_test::kConditionTimeout;
using gui_test::pump_until;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// GDBus reads the method and signal signatures from this text, so they must agree with the
// variants built in FakePortal.
constexpr const char* kSettingsXml = R"XML(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)XML";

// Serves org.freedesktop.appearance color-scheme like the desktop portal.
class FakePortal {
 public:
  // Registers the object before asking for the name, so a client that sees the name appear also
  // finds the object. The name is granted later, through the main loop, so callers go through
  // wait_owned() before relying on it.
  explicit FakePortal(guint32 scheme) : scheme_(scheme) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(kSettingsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          // The handlers are lambdas without captures, as C function pointers require, so the
          // object comes in through the user data.
          auto* self = static_cast<FakePortal*>(data);
          const gchar* ns = nullptr;
          const gchar* key = nullptr;
          // The & in the format borrows the strings from params: they are not freed here and last
          // only as long as params does.
          g_variant_get(params, "(&s&s)", &ns, &key);
          if (g_strcmp0(method, "ReadOne") == 0 &&
              g_strcmp0(ns, "org.freedesktop.appearance") == 0 &&
              g_strcmp0(key, "color-scheme") == 0) {
            ++self->reads_;
            // The reply is a tuple holding one variant, which in turn holds the number, as the XML
            // declares for ReadOne. This call uses up the invocation, so the return below keeps it
            // from being answered twice.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(v)", g_variant_new_uint32(self->scheme_)));
            return;
          }
          // Any other setting gets an error reply, so the caller is not left waiting for its
          // timeout.
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
        },
        nullptr,
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, kPortalPath, info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, kPortalName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<FakePortal*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  // The name goes first, so clients see the portal leave before its object does. The connection is
  // released last because the earlier calls need it, and unregistering keeps GDBus from calling
  // into a destroyed object.
  ~FakePortal() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  // Turns the main loop while waiting; a plain blocking wait would keep the callback that sets
  // owned_ from running.
  bool wait_owned() {
    return pump_until([&] { return owned_; }, kConditionTimeout);
  }
  // Stores the value before sending the signal, so a client that answers the signal with a new
  // read gets the new scheme. The null destination sends it to all subscribers.
  void change(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, kPortalPath, "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }
  [[nodiscard]] int reads() const { return reads_; }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  guint32 scheme_;
  // Counts only the color-scheme reads that were answered with a value.
  int reads_ = 0;
};

// Polls because a change has to travel over the bus and then into the page. A script that gives no
// result counts as not yet, so only a matching answer ends the wait early.
bool page_prefers_dark(WebKitWebView* view, bool expected) {
  return pump_until(
      [&] {
        auto dark =
            gui_test::run_js(view, "return matchMedia('(prefers-color-scheme: dark)').matches");
        return dark && *dark == expected;
      },
      kConditionTimeout);
}

TEST(DesktopAppearance, PageFollowsTheDesktopColorScheme) {
  QV_REQUIRE_DISPLAY();
  // The portal is up and owns its name before the app is created, so the first read at start-up
  // already finds dark.
  FakePortal portal(/*dark*/ 1);
  ASSERT_TRUE(portal.wait_owned());
  auto app = gui_test::plain_app("appearance");
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&](app::DesktopApp& a) {
        WebKitWebView* view = a.get_window("main")->web_view();
        ASSERT_TRUE(gui_test::wait_for_page(view));
        EXPECT_TRUE(page_prefers_dark(view, true)) << "the start-up value was not applied";
        // Shows that the dark value was asked of the portal and did not come from a dark default
        // theme. More than one read is allowed.
        EXPECT_GE(portal.reads(), 1);
        portal.change(/*light*/ 2);
        EXPECT_TRUE(page_prefers_dark(view, false)) << "a change to light was not followed";
        // Returning to dark shows that the page keeps following after the first signal.
        portal.change(/*dark*/ 1);
        EXPECT_TRUE(page_prefers_dark(view, true)) << "a change to dark was not followed";
        force_quit(a);
      },
      force_quit);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvane
