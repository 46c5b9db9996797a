/*
 * Drives a tray icon through an AppIndicator library opened at run time, so where it is absent
 * create returns an error instead of the program failing to load. create writes the images to a
 * private folder, then builds the GTK menu and the indicator that shows both. A click travels from
 * GTK's "activate" signal through an ItemClick to TrayIcon::activate and on to the handler. The
 * library takes image and description in one call, so the setters keep both and resend the
 * unchanged one. The destructor also cleans up after a create that stopped halfway.
 */
#include "app/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cerrno>

#include "app/tray_icons.h"
#include "base/process.h"
#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::tray";
// AppIndicator's enums, as the library defines them.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The indicator library's functions used here, resolved once.
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* desc) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  std::string error;
};

// The search runs once and its outcome, a failure included, lasts for the whole process. The
// setters use the result without looking at error, because indicator_ is non-null only after
// create has seen every symbol resolve. The library is never closed, since these pointers must
// stay valid.
const IndicatorApi& indicator_api() {
  static const IndicatorApi api = [] {
    IndicatorApi a;
    void* lib = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib != nullptr) break;
    }
    if (lib == nullptr) {
      const char* why = dlerror();
      a.error = std::string("tray library not available: ") + (why != nullptr ? why : "");
      return a;
    }
    // Only the first missing name is kept: if set_menu and set_title both fail, error names
    // app_indicator_set_menu. The cast takes its target from the field, so the signatures declared
    // in IndicatorApi must match the library's.
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));  // NOLINT
      if (fn == nullptr && a.error.empty()) a.error = std::string("tray library lacks ") + name;
    };
    sym(a.create, "app_indicator_new");
    sym(a.set_status, "app_indicator_set_status");
    sym(a.set_menu, "app_indicator_set_menu");
    sym(a.set_icon_full, "app_indicator_set_icon_full");
    sym(a.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    sym(a.set_title, "app_indicator_set_title");
    return a;
  }();
  return api;
}

const char* icon_name(TrayImage image) {
  switch (image) {
    case TrayImage::Syncing:
      return kSyncingIconName;
    case TrayImage::Attention:
      return kAttentionIconName;
    case TrayImage::Error:
      return kErrorIconName;
    case TrayImage::Idle:
      break;
  }
  return kIdleIconName;
}

// Context of one menu item's signal, deleted by GTK together with the connection. It does not own
// tray, so the connection must be cut before the TrayIcon goes.
struct ItemClick {
  TrayIcon* tray;
  std::string id;
};

// Where no status-notifier host runs, the indicator library falls back to a
// GtkStatusIcon and, on every icon change, looks for the icon folder in the
// default icon theme's search path. That loop only stops inside the list when
// it finds the folder; otherwise it reads on past the list's end (harmless or
// a crash depending on what the allocator left there). Listing the folder
// first keeps the scan in bounds. The entry stays after the icon goes: a
// missing folder in the search path is skipped.
void list_in_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

Result<std::filesystem::path> make_private_dir(std::string_view prefix) {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path base = runtime != nullptr ? runtime : g_get_tmp_dir();
  std::error_code ec;
  // The runtime folder can be named without existing; the temporary folder then takes its place.
  if (!std::filesystem::is_directory(base, ec)) base = g_get_tmp_dir();
  // mkdtemp replaces the six X's in place, so it needs a writable string, and templ holds the real
  // folder name afterwards.
  std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) return err(process::os_error_text(errno));
  return std::filesystem::path(templ);  // mkdtemp creates it 0700
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::string id, std::vector<TrayMenuItem> items,
                                                   TrayMenuHandler handler) {
  const IndicatorApi& api = indicator_api();
  if (!api.error.empty()) return err(api.error);

  // Owned from here on, so an early return below runs the destructor on whatever has been built so
  // far.
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->id_ = std::move(id);
  tray->handler_ = std::move(handler);

  auto dir = make_private_dir("quorvane-tray");
  if (!dir) return err("Failed to create the tray icon folder: " + dir.error());
  // Stored before the images are written, so that a failed write still gets its folder removed.
  tray->icon_dir_ = *dir;
  if (auto st = write_tray_icons(tray->icon_dir_); !st) return err(st.error());

  tray->menu_ = gtk_menu_new();
  // A new widget starts with a floating reference; sinking it gives this object a reference of its
  // own, which the destructor releases.
  g_object_ref_sink(tray->menu_);
  for (auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    // The raw pointer stays valid when the unique_ptr is returned, because moving it does not move
    // the TrayIcon.
    auto* click = new ItemClick{tray.get(), item.id};
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* c = static_cast<ItemClick*>(data);
          c->tray->activate(c->id);
        }),
        click, [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
        G_CONNECT_DEFAULT);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    tray->items_.emplace_back(item.id, widget);
  }
  gtk_widget_show_all(tray->menu_);

  list_in_icon_search_path(tray->icon_dir_);
  const std::string indicator_id = "quorvane-" + tray->id_;
  tray->indicator_ = api.create(indicator_id.c_str(), kIdleIconName, kCategoryApplicationStatus);
  if (tray->indicator_ == nullptr) return err("Failed to create the tray icon");
  api.set_icon_theme_path(tray->indicator_, tray->icon_dir_.c_str());
  tray->tooltip_ = "Quorvane";
  api.set_icon_full(tray->indicator_, kIdleIconName, tray->tooltip_.c_str());
  api.set_title(tray->indicator_, tray->tooltip_.c_str());
  api.set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // A new indicator is passive and stays hidden, so activating it last shows the icon with its
  // image, title and menu already in place.
  api.set_status(tray->indicator_, kStatusActive);
  return tray;
}

TrayIcon::~TrayIcon() {
  // Menu items refer back to this object: take the menu down first.
  for (auto& [id, widget] : items_)
    g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_ID,
                                         g_signal_lookup("activate", GTK_TYPE_MENU_ITEM), 0,
                                         nullptr, nullptr, nullptr);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    // Destroying takes the menu and its items apart; the unref then gives up the reference sunk in
    // create.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_dir_.empty()) {
    // With an error code remove_all reports a failed deletion there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

// False selects Idle whatever was shown before, so it also replaces an Attention or Error image.
Status TrayIcon::set_syncing_image(bool syncing) {
  return set_image(syncing ? TrayImage::Syncing : TrayImage::Idle);
}

Status TrayIcon::set_image(TrayImage image) {
  if (indicator_ == nullptr) return err("no tray icon");
  indicator_api().set_icon_full(indicator_, icon_name(image), tooltip_.c_str());
  image_ = image;
  return ok();
}

Status TrayIcon::set_tooltip(const std::string& text) {
  if (indicator_ == nullptr) return err("no tray icon");
  tooltip_ = text;
  indicator_api().set_title(indicator_, tooltip_.c_str());
  indicator_api().set_icon_full(indicator_, icon_name(image_), tooltip_.c_str());
  return ok();
}

// The first item with the id wins if two share it. The widget belongs to the menu, so callers must
// not release it.
GtkWidget* TrayIcon::item_widget(std::string_view item_id) const {
  for (const auto& [id, widget] : items_) {
    if (id == item_id) return widget;
  }
  return nullptr;
}

Status TrayIcon::set_item_text(std::string_view item_id, const std::string& text) {
  GtkWidget* widget = item_widget(item_id);
  if (widget == nullptr) return err("no tray menu item " + std::string(item_id));
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
  return ok();
}

Result<std::string> TrayIcon::item_text(std::string_view item_id) const {
  GtkWidget* widget = item_widget(item_id);
  if (widget == nullptr) return err("no tray menu item " + std::string(item_id));
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
  return std::string(label != nullptr ? label : "");
}

// The id is not checked against items_, so an unknown one reaches the handler too. The test
// matters because calling an empty std::function throws.
void TrayIcon::activate(std::string_view item_id) {
  QV_DEBUG(kTarget, "Tray menu item {} chosen", item_id);
  if (handler_) handler_(std::string(item_id));
}

}  // namespace quorvane::app
