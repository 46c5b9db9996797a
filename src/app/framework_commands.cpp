/*
 * Registers the dialog and opener commands on the dispatcher. A dialog command shows a native GTK
 * chooser and returns at once; its reply travels in a heap-allocated call record to the response
 * handler, which answers the page and frees everything. The opener commands are direct and answer
 * with what the opener returns.
 */
#include "app/framework_commands.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "app/dispatcher.h"
#include "app/opener.h"
#include "app/save_grants.h"

namespace quorvane::app {
namespace {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Found by nlohmann::json through argument-dependent lookup when a filter list is converted. Both
// keys are required: at() throws when one is missing.
void from_json(const nlohmann::json& j, FileFilter& f) {
  j.at("name").get_to(f.name);
  j.at("extensions").get_to(f.extensions);
}

// State that must outlive show_dialog, which returns before the user has chosen. It belongs to the
// response handler once the signal is connected.
struct DialogCall {
  GtkFileChooserNative* dialog = nullptr;
  Reply reply;
  bool multiple = false;
  bool save = false;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  // Takes ownership back from the signal data, so this handler must run only once per dialog.
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Stays null when the user cancels or no usable path comes back.
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* it = files; it != nullptr; it = it->next) {
      // File names may be in another encoding, while JSON text must be UTF-8; a name that cannot
      // be converted is left out.
      gchar* utf8 = g_filename_to_utf8(static_cast<char*>(it->data), -1, nullptr, nullptr, nullptr);
      if (utf8 != nullptr) paths.push_back(utf8);
      g_free(utf8);
    }
    g_slist_free_full(files, g_free);
    // The answer's shape follows the request, not the number picked: one file /a/x gives ["/a/x"]
    // with multiple set and "/a/x" without.
    if (call->multiple) {
      result = std::move(paths);
    } else if (!paths.empty()) {
      result = paths[0];
      // Only a path the user picked here may be written for the page.
      if (call->save) save_grants().grant(paths[0].get<std::string>());
    }
  }
  call->reply.resolve(result);
  gtk_native_dialog_destroy(native);
  // Drops the reference that show_dialog got on creation; destroying the dialog alone does not
  // release it.
  g_object_unref(native);
}

// Null when the application or its main window is gone; the dialog then opens without a parent.
GtkWindow* parent_window(const std::weak_ptr<DesktopApp>& weak) {
  auto app = weak.lock();
  if (!app) return nullptr;
  Window* main = app->get_window(kMainWindowLabel);
  return main != nullptr ? GTK_WINDOW(main->widget()) : nullptr;
}

void show_dialog(const std::weak_ptr<DesktopApp>& app, Reply reply, GtkFileChooserAction action,
                 const std::optional<std::string>& title,
                 const std::optional<std::string>& default_path, bool multiple,
                 const std::vector<FileFilter>& filters) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent_window(app), action,
                                  save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (default_path && !default_path->empty()) {
    std::filesystem::path p(*default_path);
    std::error_code ec;
    // An existing folder becomes the starting folder in either mode. Otherwise, a save to
    // /home/u/report.csv starts in /home/u with report.csv as the suggested name, and a bare
    // report.csv sets only the name.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Extensions come without the dot: csv becomes the pattern *.csv.
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // A raw pointer because GTK carries it as untyped signal data; on_response wraps it in a
  // unique_ptr again.
  auto* call = new DialogCall{dialog, std::move(reply), multiple, save};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// The dialog commands capture the application weakly, so registering them does not keep it alive.
// Extractors must stand in the same order as the body's parameters, since values are passed by
// position.
void register_framework_commands(Dispatcher& dispatcher, std::weak_ptr<DesktopApp> app) {
  dispatcher.add_deferred(
      "dialog_open",
      [app](Reply reply, std::optional<bool> directory, std::optional<bool> multiple,
            std::optional<std::string> title, std::optional<std::string> default_path) {
        show_dialog(app, std::move(reply),
                    directory.value_or(false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN,
                    title, default_path, multiple.value_or(false), {});
      },
      opt_bool("directory"), opt_bool("multiple"), opt_text("title"), opt_text("defaultPath"));
  dispatcher.add_deferred(
      "dialog_save",
      [app](Reply reply, std::optional<std::string> title, std::optional<std::string> default_path,
            std::optional<std::vector<FileFilter>> filters) {
        show_dialog(app, std::move(reply), GTK_FILE_CHOOSER_ACTION_SAVE, title, default_path, false,
                    filters.value_or(std::vector<FileFilter>{}));
      },
      opt_text("title"), opt_text("defaultPath"), opt_record<std::vector<FileFilter>>("filters"));
  dispatcher.add_direct(
      "opener_open_url", [](std::string url) { return Opener().open_url(url); }, text("url"));
  dispatcher.add_direct(
      "opener_open_path", [](std::string path) { return Opener().open_path(path); }, text("path"));
  dispatcher.add_direct(
      "opener_reveal", [](std::string path) { return Opener().reveal(path); }, text("path"));
  dispatcher.add_direct(
      "opener_open_local", [](std::string path) { return Opener().open_local(path); },
      text("path"));
}

}  // namespace quorvane::app
