// The shell's behaviour around the window under a display: closing to the
// tray, the tray's items, minimizing, quitting and a second start.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "app/tray.h"
#include "app/tray_state.h"
#include "base/process.h"
#include "gui_harness.h"
#include "plain_app.h"
#include "shell/desktop.h"
#include "shell/shell_state.h"
#include "shell/tray_menu.h"

namespace quorvane {
namespace {

using gui_test::force_quit;
using gui_test::kConditionTimeout;
using gui_test::pump_until;
using nlohmann::json;

// Takes the real window through minimizing, closing, the tray's items, quitting and a second
// start. make_app fills the shell's services with lambdas that read and write a shared Recorded,
// and the tests compare it, the captured log and the window's state with what the steps should
// cause. The scenarios run from the main loop and pump that loop while they wait. For the second
// start, this same binary is spawned with a filter that runs the SecondStart test, and the
// parent's loop must keep turning to receive the hand-over.
constexpr std::string_view kTrimLine =
    "Trimmed Linux working set via mimalloc mi_collect + malloc_trim";

// What the handlers did to the store and the worker.
struct Recorded {
  // Absent means the preference is on: a minimized window hides. The text "yes" makes it stay.
  std::optional<std::string> minimize_to_tray;  // the stored text, absent when empty
  std::vector<std::pair<std::string, std::string>> writes;
  int rclone_stops = 0;
};

// `rec` is shared with the lambdas, so a test can set the preference before the run and read the
// counts after it.
std::shared_ptr<app::DesktopApp> make_app(const std::string& name,
                                          const std::shared_ptr<Recorded>& rec, bool with_tray) {
  shell::DesktopParts parts;
  parts.application_id = gui_test::unique_app_id(name);
  parts.setup = [rec, with_tray](app::DesktopApp& app, bool) -> Status {
    auto handle = app.handle();
    handle->manage(std::make_shared<shell::QuitFlag>());
    auto services = std::make_shared<shell::ShellServices>();
    services->read_setting = [rec](std::string_view key) -> Result<std::optional<std::string>> {
      if (key == "minimizeToTray") return rec->minimize_to_tray;
      return std::optional<std::string>{};
    };
    services->write_setting = [rec](std::string_view key, std::string_view value) -> Status {
      rec->writes.emplace_back(key, value);
      return ok();
    };
    services->stop_rclone = [rec] {
      ++rec->rclone_stops;
      return shell::RcloneStopOutcome{shell::RcloneStop::Stopped, {}};
    };
    handle->manage(services);
    if (with_tray) return shell::build_tray(app);
    return ok();
  };
  return shell::build_desktop_app({"quorvane"}, std::move(parts));
}

// What a window manager reports when the user minimizes the window.
void report_minimized(app::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own;
  // without it the widget's window would lose a reference.
  event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window.widget())));
  // The mask says which state bits changed and the next field their new values: both set means the
  // window has just become minimized.
  event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
  event->window_state.new_window_state = GDK_WINDOW_STATE_ICONIFIED;
  // Delivered before the call returns, so callers can check visibility at once.
  gtk_widget_event(window.widget(), event);
  gdk_event_free(event);
}

TEST(ShellLifecycle, ClosingKeepsTheProgramInTheTrayAndQuitEndsIt) {
  QV_REQUIRE_DISPLAY();
  gui_test::LogCapture log;
  auto rec = std::make_shared<Recorded>();
  auto app = make_app("tray", rec, /*with_tray=*/true);
  // Declared outside the scenario because the listener holds a reference to it, and the loop runs
  // on after the scenario returns.
  std::vector<json> settings_events;
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&](app::DesktopApp& a) {
        auto handle = a.handle();
        handle->listen("settings:changed", [&](const json& p) { settings_events.push_back(p); });
        app::TrayIcon* tray = a.tray();
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->id(), "main");
        ASSERT_TRUE(gui_test::wait_for_page(a.get_window("main")->web_view()));

        // Minimized with the preference on (absent): hidden, and the tray's
        // open item brings it back without building a new window.
        app::Window* first = a.get_window("main");
        report_minimized(*first);
        EXPECT_FALSE(first->is_visible());
        tray->activate("open");
        // The same pointer shows that the window was hidden, not destroyed and rebuilt.
        EXPECT_EQ(a.get_window("main"), first);
        EXPECT_TRUE(first->is_visible());

        // Closed: the window goes, the program stays and trims its memory.
        first->close();
        // The window goes away as the loop turns, so the test waits; `first` must not be used
        // after this.
        ASSERT_TRUE(pump_until([&] { return a.get_window("main") == nullptr; }, kConditionTimeout));
        ASSERT_TRUE(pump_until([&] { return log.contains(kTrimLine); }, kConditionTimeout))
            << log.text();
        EXPECT_FALSE(a.is_exiting());

        // Open builds it again, as configured.
        tray->activate("open");
        app::Window* rebuilt = a.get_window("main");
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(rebuilt->widget())), "Quorvane");
        int width = 0, height = 0;
        // The default size is what the program asked for; the current size could depend on the
        // window manager.
        gtk_window_get_default_size(GTK_WINDOW(rebuilt->widget()), &width, &height);
        EXPECT_EQ(width, 1050);
        EXPECT_EQ(height, 800);
        EXPECT_TRUE(rebuilt->is_visible());
        ASSERT_TRUE(gui_test::wait_for_page(rebuilt->web_view()));

        // The launch-at-login item flips the entry, the preference, its own
        // text and tells the page.
        auto launcher = handle->managed<app::Autostart>();
        // Puts the entry and the item's text into a known off state, so the two activations go
        // from off to on to off.
        ASSERT_TRUE(launcher->disable());
        ASSERT_TRUE(tray->set_item_text("autostart", "Run at Startup: Off"));
        tray->activate("autostart");
        // The fallback is the opposite of what is expected, so a failed query fails the check; the
        // later check uses true for the same reason.
        EXPECT_TRUE(launcher->is_enabled().value_or(false));
        EXPECT_EQ(tray->item_text("autostart").value_or(""), "Run at Startup: On");
        tray->activate("autostart");
        EXPECT_FALSE(launcher->is_enabled().value_or(true));
        EXPECT_EQ(tray->item_text("autostart").value_or(""), "Run at Startup: Off");
        EXPECT_EQ(rec->writes, (std::vector<std::pair<std::string, std::string>>{
                                   {"launchAtStartup", "true"}, {"launchAtStartup", "false"}}));
        EXPECT_EQ(settings_events,
                  (std::vector<json>{{{"key", "launchAtStartup"}, {"value", "true"}},
                                     {{"key", "launchAtStartup"}, {"value", "false"}}}));

        // Two pairs syncing: the icon turns idle only after the second ends.
        auto tray_state = handle->managed<app::TrayState>();
        tray_state->set_syncing(true);
        tray_state->set_syncing(true);
        ASSERT_TRUE(pump_until([&] { return tray->shows_syncing_image(); }, kConditionTimeout));
        // Two starts less one end leaves one pair syncing, so the icon must not change yet.
        tray_state->set_syncing(false);
        // The condition is never met, so this pumps for 100 ms and gives a wrong change time to
        // show.
        pump_until([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(tray->shows_syncing_image());
        tray_state->set_syncing(false);
        ASSERT_TRUE(pump_until([&] { return !tray->shows_syncing_image(); }, kConditionTimeout));

        tray->activate("quit");
        EXPECT_TRUE(a.is_exiting());
      },
      force_quit);
  EXPECT_EQ(rc, 0);
  // Closing to the tray must not stop rclone: one stop for the whole run, at exit.
  EXPECT_EQ(rec->rclone_stops, 1);
  EXPECT_TRUE(log.contains("rclone stopped cleanly on app exit")) << log.text();
}

TEST(ShellLifecycle, WithThePreferenceOffMinimizeKeepsTheWindowAndCloseEndsTheProgram) {
  QV_REQUIRE_DISPLAY();
  gui_test::LogCapture log;
  auto rec = std::make_shared<Recorded>();
  rec->minimize_to_tray = "yes";
  auto app = make_app("pref-off", rec, /*with_tray=*/false);
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&](app::DesktopApp& a) {
        app::Window* window = a.get_window("main");
        ASSERT_TRUE(gui_test::wait_for_page(window->web_view()));
        report_minimized(*window);
        EXPECT_TRUE(window->is_visible());
        window->close();
        // The scenario ends here without force_quit, since the close itself must end the program.
        ASSERT_TRUE(pump_until([&] { return a.is_exiting(); }, kConditionTimeout));
      },
      force_quit);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rec->rclone_stops, 1);
  EXPECT_FALSE(log.contains(kTrimLine));
}

// The second process of the single-instance test (started by the test below
// with QV_SECOND_START set): hands its arguments over and ends.
TEST(SecondStart, HandsOverToTheRunningInstance) {
  const char* role = std::getenv("QV_SECOND_START");
  if (role == nullptr) GTEST_SKIP() << "only as the child of ShellLifecycle.SecondStart*";
  shell::DesktopParts parts;
  // This set-up returns an error: reaching it would mean that this process became the primary one.
  // No application_id is set, so it shares the default name with the test that spawned it.
  parts.setup = [](app::DesktopApp&, bool) -> Status { return err("set-up must not run"); };
  auto app = shell::build_desktop_app({"quorvane", "--minimized", role}, std::move(parts));
  const int rc = app->run({"quorvane", "--minimized", role});
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(app->is_primary());
}

// Starts this test binary again as a second instance and waits for it while
// the main loop keeps serving the hand-over.
Result<process::ExitStatus> start_second_instance(const std::string& role) {
  // /proc/self/exe names the running test binary. The pattern matches from the start of the full
  // test name, so the ShellLifecycle test of the second start is not picked up and the child does
  // not spawn another.
  auto child = process::Child::spawn(
      process::Command(std::vector<std::string>{"/proc/self/exe", "--gtest_filter=SecondStart.*"})
          .env("QV_SECOND_START", role)
          .set_stdout(process::Stdio::inherit())
          .set_stderr(process::Stdio::inherit()));
  if (!child) return err(child.error().message);
  std::optional<process::ExitStatus> status;
  pump_until(
      [&] {
        // try_wait does not block; a blocking wait would stall the loop that must take the
        // hand-over, and the child with it.
        auto s = child->try_wait();
        if (s && *s) status = **s;
        return status.has_value();
      },
      gui_test::kChildTimeout);
  if (!status) return err("the second start did not end");
  return *status;
}

TEST(ShellLifecycle, SecondStartShowsTheRunningWindowAndExitsZero) {
  QV_REQUIRE_DISPLAY();
  gui_test::LogCapture log;
  shell::DesktopParts parts;  // the product's own single-instance name
  parts.setup = [](app::DesktopApp& app, bool hidden) -> Status {
    app.handle()->manage(std::make_shared<shell::QuitFlag>());
    // Services without a stored preference: closing keeps the program running, which the second
    // half relies on.
    app.handle()->manage(std::make_shared<shell::ShellServices>());
    if (hidden) app.get_window("main")->hide();
    return ok();
  };
  auto app = shell::build_desktop_app({"quorvane", "--minimized"}, std::move(parts));
  const int rc = gui_test::run_scenario(
      app, {"quorvane", "--minimized"},
      [&](app::DesktopApp& a) {
        app::Window* window = a.get_window("main");
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(window->is_visible());  // started hidden

        auto first = start_second_instance("--first-handover");
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->success()) << first->to_string();
        // With a window in place, the hand-over shows that one and does not build another.
        EXPECT_EQ(a.get_window("main"), window);
        EXPECT_TRUE(window->is_visible());
        EXPECT_TRUE(log.contains(
            R"(single_instance callback: argv=["quorvane", "--minimized", "--first-handover"])"))
            << log.text();

        // Second case: no window exists when the hand-over arrives, so it must be built.
        window->close();
        ASSERT_TRUE(pump_until([&] { return a.get_window("main") == nullptr; }, kConditionTimeout));
        auto second = start_second_instance("--second-handover");
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->success()) << second->to_string();
        app::Window* rebuilt = a.get_window("main");
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_TRUE(rebuilt->is_visible());
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(rebuilt->widget())), "Quorvane");
        force_quit(a);
      },
      force_quit);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvane
