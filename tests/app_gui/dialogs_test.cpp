// The framework's file dialogs as the page calls them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "gui_harness.h"
#include "plain_app.h"
#include "shell/desktop.h"
#include "shell/shell_state.h"

namespace quorvane {
namespace {

using gui_test::force_quit;
using gui_test::kConditionTimeout;
using gui_test::pump_until;
using gui_test::run_js;
using nlohmann::json;

// Drives the native GTK file dialogs through calls made by the page. A test starts a call, finds
// the dialog among GTK's toplevel windows, answers it with gtk_dialog_response and compares the
// outcome the page received. That outcome travels through one page global, window.__dialog, which
// start_call clears and settled polls, so a call must settle before the next one starts.
GtkDialog* open_file_dialog() {
  GtkDialog* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) {
      found = GTK_DIALOG(widget);
    }
  }
  // Frees the list cells alone; the widgets still belong to GTK.
  g_list_free(tops);
  return found;
}

// With no dialog or no choice yet it gives an empty string, so a caller can poll it until the name
// appears.
std::string chosen_file(GtkDialog* dialog) {
  if (dialog == nullptr) return {};
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

// Starts a call from the page and leaves its settled outcome in window.__dialog.
void start_call(WebKitWebView* view, const std::string& cmd, const json& args) {
  // The script returns true without awaiting invoke, because the promise stays pending until the
  // test answers the dialog. `cmd` is pasted between single quotes and so must not contain one.
  auto st = run_js(view,
                   "window.__dialog = undefined;"
                   "window.__QUORVANE__.invoke('" +
                       cmd + "', " + args.dump() +
                       ")"
                       "  .then((v) => { window.__dialog = {ok: true, value: v}; },"
                       "        (e) => { window.__dialog = {ok: false, error: e}; });"
                       "return true;");
  ASSERT_TRUE(st) << st.error();
}

// Null stands for "still pending", so a time-out hands back null and the caller's comparison
// fails.
json settled(WebKitWebView* view) {
  json out;
  pump_until(
      [&] {
        auto r = run_js(view, "return window.__dialog ?? null");
        if (r && !r->is_null()) out = *r;
        return !out.is_null();
      },
      kConditionTimeout);
  return out;
}

TEST(FileDialogs, SaveAnswersTheChosenPathAndCancelAnswersNull) {
  QV_REQUIRE_DISPLAY();
  test::TempDir dir("qv-dialog");
  auto app = gui_test::plain_app("dialogs");
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&](app::DesktopApp& a) {
        WebKitWebView* view = a.get_window("main")->web_view();
        ASSERT_TRUE(gui_test::wait_for_page(view));

        const auto target = dir.file("activity-export.json");
        start_call(view, "dialog_save",
                   {{"title", "Export"},
                    {"defaultPath", target.string()},
                    {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}});
        ASSERT_TRUE(pump_until([] { return open_file_dialog() != nullptr; }, kConditionTimeout));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(open_file_dialog())), "Export");
        // Answer only once the dialog has taken the suggested folder and name.
        ASSERT_TRUE(pump_until([&] { return chosen_file(open_file_dialog()) == target; },
                               kConditionTimeout))
            << chosen_file(open_file_dialog());
        gtk_dialog_response(open_file_dialog(), GTK_RESPONSE_ACCEPT);
        EXPECT_EQ(settled(view), json({{"ok", true}, {"value", target.string()}}));

        start_call(view, "dialog_open", {{"directory", true}});
        ASSERT_TRUE(pump_until([] { return open_file_dialog() != nullptr; }, kConditionTimeout));
        gtk_dialog_response(open_file_dialog(), GTK_RESPONSE_CANCEL);
        // Cancelling is a successful call whose value is null, not a rejection.
        EXPECT_EQ(settled(view), json({{"ok", true}, {"value", nullptr}}));

        // A string where a boolean is due is rejected, so there is no dialog to answer.
        start_call(view, "dialog_open", {{"directory", "yes"}});
        EXPECT_EQ(settled(view)["error"],
                  "invalid args `directory` for command `dialog_open`: invalid type: string "
                  "\"yes\", expected a boolean");
        // An ASSERT that fails earlier leaves just this lambda; run_scenario then calls force_quit
        // itself.
        force_quit(a);
      },
      force_quit);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvane
