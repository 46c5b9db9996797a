#include "shell/startup_failure.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::shell {

void show_startup_failure_window(std::string_view title, std::string_view text) {
  const std::string title_text(title);
  const std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title_text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void end_startup(const ShowStartupFailure& show, std::string_view text, int code) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  if (show) show(kStartupFailureTitle, text);
  std::fflush(nullptr);
  // Other threads already run (the runtime, the logger); ending here keeps
  // their objects from being torn down under them.
  std::_Exit(code);
}

}  // namespace quorvane::shell
