#pragma once
// Helpers for tests that run the real window under a display (Xvfb inside
// scripts/with-desktop-env.sh): driving the GLib main loop by hand, running
// scripts in the page, reading the captured log. Header-only: only
// *_test.cpp files are built.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "app/desktop_app.h"
#include "base/result.h"
#include "support/child_processes.h"
#include "support/deadlines.h"
#include "support/temp_dir.h"
#include "telemetry/testing.h"

namespace quorvane::gui_test {

using Clock = std::chrono::steady_clock;

// Bounds of hangs only (support/deadlines.h): each wait ends with its condition.
inline constexpr std::chrono::seconds kPageLoadTimeout = test::kStartDeadline;
inline constexpr std::chrono::seconds kScriptTimeout = test::kEffectDeadline;
inline constexpr std::chrono::seconds kConditionTimeout = test::kEffectDeadline;
inline constexpr std::chrono::seconds kChildTimeout = test::kStartDeadline;
// A whole scenario: a page load and a few conditions.
inline constexpr std::chrono::minutes kScenarioTimeout{8};
inline constexpr std::chrono::milliseconds kPumpSlice{20};
// The kernel's short name of WebKit's page process (15 characters).
inline constexpr const char* kWebProcessName = "WebKitWebProces";

inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

#define QV_REQUIRE_DISPLAY()                                                    \
  do {                                                                          \
    if (!::quorvane::gui_test::have_display())                                  \
      GTEST_SKIP() << "needs a display: run under scripts/with-desktop-env.sh"; \
  } while (0)

// Turns the default main context until pred() holds; false on time-out.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    // A wake-up source so an idle context does not block the iteration.
    GSource* wake = g_timeout_source_new(static_cast<guint>(kPumpSlice.count()));
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

// Runs the body of an async JavaScript function in the page and returns its
// value as JSON (undefined as null); a thrown value or a failure is an error.
inline Result<nlohmann::json> run_js(WebKitWebView* view, const std::string& body,
                                     GVariant* arguments = nullptr) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  };
  auto* outcome = new Outcome();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          out->error = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            out->json = "null";
          } else {
            gchar* text = jsc_value_to_json(value, 0);
            out->json = text != nullptr ? text : "null";
            g_free(text);
          }
          g_object_unref(value);
        }
        out->done = true;
      },
      outcome);
  std::unique_ptr<Outcome> owned(outcome);
  if (!pump_until([&] { return outcome->done; }, kScriptTimeout)) {
    owned.release();  // the callback may still come; leak rather than corrupt
    return err("script timed out");
  }
  if (!outcome->error.empty()) return err(outcome->error);
  return nlohmann::json::parse(outcome->json, nullptr, false);
}

// Waits until the page is loaded and the front end has mounted.
inline bool wait_for_page(WebKitWebView* view) {
  const auto deadline = Clock::now() + kPageLoadTimeout;
  while (Clock::now() < deadline) {
    if (!pump_until([&] { return !webkit_web_view_is_loading(view); }, kPageLoadTimeout)) {
      return false;
    }
    auto mounted = run_js(view,
                          "const app = document.getElementById('app');"
                          "return !!(window.__QUORVANE__ && app && app.childElementCount > 0);");
    if (mounted && *mounted == true) return true;
    pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  return false;
}

// The log written through telemetry::testing into a file of the test's own.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") : dir_("qv-gui-log") {
    path_ = dir_.file("log.txt");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    telemetry::testing::reinit(dir_.path(), filter, fd_);
  }
  ~LogCapture() {
    telemetry::testing::reset();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  [[nodiscard]] bool contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  test::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A single-instance name of the test's own, so tests never meet each other.
inline std::string unique_app_id(std::string_view test) {
  static std::atomic<int> counter{0};
  return "com.quorvane.test." + std::string(test) + std::to_string(::getpid()) + "n" +
         std::to_string(counter.fetch_add(1));
}

// Where pictures of the window go: $QUORVANE_TEST_ARTIFACTS when CI keeps
// them, else the test's own folder (never the working folder).
inline std::filesystem::path artifact_dir(const test::TempDir& scratch) {
  const char* env = std::getenv("QUORVANE_TEST_ARTIFACTS");
  std::filesystem::path dir = env != nullptr && *env != '\0' ? env : scratch.file("test-artifacts");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Writes a PNG of what the web view shows.
inline Status snapshot_png(WebKitWebView* view, const std::filesystem::path& file) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } outcome;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (out->surface == nullptr) {
          out->error = error != nullptr ? error->message : "no snapshot";
          if (error != nullptr) g_error_free(error);
        }
        out->done = true;
      },
      &outcome);
  if (!pump_until([&] { return outcome.done; }, kScriptTimeout)) return err("snapshot timed out");
  if (outcome.surface == nullptr) return err(outcome.error);
  const auto st = cairo_surface_write_to_png(outcome.surface, file.c_str());
  cairo_surface_destroy(outcome.surface);
  if (st != CAIRO_STATUS_SUCCESS) return err("cannot write " + file.string());
  return ok();
}

// Runs `scenario` on the main thread once set-up is done, then makes sure the
// application ends. Returns run()'s exit code.
inline int run_scenario(const std::shared_ptr<app::DesktopApp>& app,
                        const std::vector<std::string>& args,
                        std::function<void(app::DesktopApp&)> scenario,
                        std::function<void(app::DesktopApp&)> force_exit) {
  struct State {
    std::shared_ptr<app::DesktopApp> app;
    std::function<void(app::DesktopApp&)> scenario;
    std::function<void(app::DesktopApp&)> force_exit;
  };
  auto* state = new State{app, std::move(scenario), std::move(force_exit)};
  // The scenario starts from the loop, after set-up and the first show.
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<State> s(static_cast<State*>(data));
        s->scenario(*s->app);
        if (!s->app->is_exiting()) s->force_exit(*s->app);
        return G_SOURCE_REMOVE;
      },
      state);
  const guint guard = g_timeout_add_seconds(
      static_cast<guint>(
          std::chrono::duration_cast<std::chrono::seconds>(kScenarioTimeout).count()),
      [](gpointer) -> gboolean {
        ADD_FAILURE() << "scenario did not finish in time";
        std::abort();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const int rc = app->run(args);
  g_source_remove(guard);
  // WebKit ends a closed page's web process in the background: wait for it,
  // or it lives on into the next test, or past the end of the test binary.
  EXPECT_TRUE(
      pump_until([] { return test::running_children(kWebProcessName).empty(); }, kChildTimeout))
      << "web processes still running after the application ended: "
      << test::describe(test::running_children(kWebProcessName));
  return rc;
}

}  // namespace quorvane::gui_test
