/*
 * Reads the desktop's light or dark setting over D-Bus and hands it to a callback on the main
 * thread. The watcher's thread subscribes to changes, asks for the current value, then polls its
 * connection until told to stop or disconnected. Replies and signals both go through scheme_in,
 * which strips the variant wrapping before color_scheme_from_portal maps the number. The thread
 * and the main loop share the stop flag and the callback, which is held weakly by posted calls.
 */
#include "app/appearance.h"

#include <dbus/dbus.h>
#include <gtk/gtk.h>

#include "app/main_thread.h"
#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::appearance";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kMatchRule =
    "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
    "arg0='org.freedesktop.appearance',arg1='color-scheme'";

// Unwraps variants (Read nests one more than ReadOne) down to the uint32.
std::optional<ColorScheme> scheme_in(DBusMessageIter* iter) {
  // Four rounds allow for up to three variants around the number. A reply of
  // variant(variant(uint32 1)) takes two rounds to unwrap and gives Dark in the third; other types
  // or deeper nesting give nothing.
  for (int depth = 0; depth < 4; ++depth) {
    const int type = dbus_message_iter_get_arg_type(iter);
    if (type == DBUS_TYPE_UINT32) {
      dbus_uint32_t value = 0;
      dbus_message_iter_get_basic(iter, &value);
      return color_scheme_from_portal(value);
    }
    if (type != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(iter, &inner);
    *iter = inner;
  }
  return std::nullopt;
}

// Blocks the calling thread for up to kPortalCallTimeout, so it belongs on the watcher's thread.
// No answer, an error reply and an unusable value all come back as nothing, which lets the caller
// try another method name.
std::optional<ColorScheme> read_setting(DBusConnection* conn, const char* method) {
  DBusMessage* call =
      dbus_message_new_method_call(kPortalName, kPortalPath, kSettingsInterface, method);
  if (call == nullptr) return std::nullopt;
  // libdbus takes the address of a char pointer for each string argument, hence these local
  // copies.
  const char* ns = kNamespace;
  const char* key = kKey;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      conn, call, static_cast<int>(kPortalCallTimeout.count()), &error);
  dbus_message_unref(call);
  if (reply == nullptr) {
    QV_DEBUG(kTarget, "No desktop appearance setting via {}: {}", method,
             error.message != nullptr ? error.message : "no answer");
    dbus_error_free(&error);
    return std::nullopt;
  }
  DBusMessageIter iter;
  std::optional<ColorScheme> scheme;
  if (dbus_message_iter_init(reply, &iter)) scheme = scheme_in(&iter);
  // The iterator points into the reply, so the value has to be extracted before this release.
  dbus_message_unref(reply);
  return scheme;
}

// Expects the arguments namespace, key, value in that order. Each type is checked before its value
// is read, because dbus_message_iter_get_basic writes whatever type it finds into the pointer
// given.
std::optional<ColorScheme> scheme_of_signal(DBusMessage* message) {
  if (!dbus_message_is_signal(message, kSettingsInterface, "SettingChanged")) return std::nullopt;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) return std::nullopt;
  const char* ns = nullptr;
  const char* key = nullptr;
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) return std::nullopt;
  dbus_message_iter_get_basic(&iter, &ns);
  if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  dbus_message_iter_get_basic(&iter, &key);
  // The match rule does not keep everything else off the connection: the bus also sends messages
  // addressed to it directly, so the setting is checked again here.
  if (std::string_view(ns) != kNamespace || std::string_view(key) != kKey) return std::nullopt;
  if (!dbus_message_iter_next(&iter)) return std::nullopt;
  return scheme_in(&iter);
}

}  // namespace

std::optional<ColorScheme> color_scheme_from_portal(std::uint32_t value) {
  switch (value) {
    case 0:
      return ColorScheme::NoPreference;
    case 1:
      return ColorScheme::Dark;
    case 2:
      return ColorScheme::Light;
    default:
      return std::nullopt;
  }
}

void apply_color_scheme(ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  // GTK's property has only two states, so Light and NoPreference both clear it.
  g_object_set(settings, "gtk-application-prefer-dark-theme",
               scheme == ColorScheme::Dark ? TRUE : FALSE, nullptr);
  QV_DEBUG(kTarget, "Desktop appearance: {}",
           scheme == ColorScheme::Dark    ? "dark"
           : scheme == ColorScheme::Light ? "light"
                                          : "default");
}

AppearanceWatcher::AppearanceWatcher(std::function<void(ColorScheme)> on_change)
    : on_change_(std::make_shared<std::function<void(ColorScheme)>>(std::move(on_change))) {
  // Started in the body, once the callback and stop flag that watch() uses are initialised.
  thread_ = std::thread([this] { watch(); });
}

AppearanceWatcher::~AppearanceWatcher() {
  // The flag must be set before joining, or the loop would not end. The join can wait for one poll
  // interval, or longer while the initial portal calls are still pending.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void AppearanceWatcher::watch() {
  DBusError error;
  dbus_error_init(&error);
  // A private connection can be closed by this thread without disturbing other libdbus users in
  // the process.
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (conn == nullptr) {
    QV_DEBUG(kTarget, "No session bus for the desktop appearance: {}",
             error.message != nullptr ? error.message : "unknown error");
    dbus_error_free(&error);
    return;
  }
  // Bus connections end the process on disconnect by default; losing the session bus should only
  // end this loop.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  // Posted calls may run after the watcher is gone. They then find the weak pointer expired and do
  // nothing, while a successful lock keeps the function alive during the call.
  std::weak_ptr<std::function<void(ColorScheme)>> weak = on_change_;
  auto deliver = [weak](ColorScheme scheme) {
    post_to_main([weak, scheme] {
      if (auto fn = weak.lock(); fn && *fn) (*fn)(scheme);
    });
  };

  // Subscribing before the first read leaves no gap: a change made during the read waits in the
  // queue and is delivered after the initial value. If subscribing fails, the initial value is
  // still read.
  dbus_bus_add_match(conn, kMatchRule, &error);
  if (dbus_error_is_set(&error)) {
    QV_DEBUG(kTarget, "Cannot follow appearance changes: {}", error.message);
    dbus_error_free(&error);
  }
  auto initial = read_setting(conn, "ReadOne");
  if (!initial) initial = read_setting(conn, "Read");
  if (initial) deliver(*initial);

  while (!stop_.load()) {
    // Waits at most one poll interval, which bounds how late a stop is noticed, and returns false
    // once disconnected. It only moves bytes, so the queue has to be drained below.
    if (!dbus_connection_read_write(conn, static_cast<int>(kPortalPollInterval.count()))) break;
    while (DBusMessage* message = dbus_connection_pop_message(conn)) {
      if (auto scheme = scheme_of_signal(message)) deliver(*scheme);
      dbus_message_unref(message);
    }
  }
  // A private connection must be closed explicitly before its last reference is dropped.
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
}

}  // namespace quorvane::app
