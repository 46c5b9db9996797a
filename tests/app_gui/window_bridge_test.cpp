// The real window under a display: the embedded page, the command bridge
// through WebKit, events, the content security policy and the navigation
// policy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/dispatcher.h"
#include "gui_harness.h"
#include "plain_app.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "shell/desktop.h"
#include "shell/shell_state.h"

namespace quorvane {
namespace {

using gui_test::force_quit;
using gui_test::kConditionTimeout;
using gui_test::pump_until;
using gui_test::run_js;
using nlohmann::json;

// Commands only these tests register.
void register_test_commands(app::Dispatcher& d) {
  // app::text("value") names the argument and demands a string: "hi" comes back as "hi", while the
  // number 5 is rejected before the lambda runs.
  d.add_direct(
      "gui_echo", [](std::string value) { return value; }, app::text("value"));
  // The error's text reaches the page as the rejection value itself, a string and not an Error
  // object.
  d.add_direct("gui_fail", []() -> Status { return err("nope: a plain text"); });
  // A coroutine handler: the parameter is taken by value, so it lives in the coroutine frame, and
  // the added "!" turns "later" into "later!".
  d.add_spawned(
      "gui_spawned",
      [](std::string value) -> runtime::Task<Result<std::string>> { co_return value + "!"; },
      app::text("value"));
}

// `extra` is captured by value because the registrar can run after this function has returned; an
// empty one is skipped.
std::shared_ptr<app::DesktopApp> make_app(const std::string& test_name,
                                          shell::CommandRegistrar extra = {}) {
  return gui_test::plain_app(test_name, [extra](app::Dispatcher& d) {
    register_test_commands(d);
    if (extra) extra(d);
  });
}

// invoke() from the page, settled into {ok, value | error, type}.
json page_invoke(WebKitWebView* view, const std::string& cmd, const json& args) {
  // The dictionary's keys become variables of the script, so neither the command nor the JSON text
  // is spliced into source and no quoting is needed. The finished variant is floating, and
  // WebKit's call takes it over.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "cmd", g_variant_new_string(cmd.c_str()));
  g_variant_builder_add(&b, "{sv}", "args", g_variant_new_string(args.dump().c_str()));
  auto r = run_js(view,
                  "try {"
                  "  const value = await window.__QUORVANE__.invoke(cmd, JSON.parse(args));"
                  "  return {ok: true, value};"
                  "} catch (e) {"
                  "  return {ok: false, error: e, type: typeof e};"
                  "}",
                  g_variant_builder_end(&b));
  // A script that itself failed gives an object with the key "script", which equals none of the
  // expected answers and shows its error in the test output.
  return r ? *r : json{{"script", r.error()}};
}

TEST(DesktopWindow, PageBridgeEventsAndContentPolicy) {
  QV_REQUIRE_DISPLAY();
  auto app = make_app("bridge");
  const test::TempDir scratch("qv-gui-bridge");
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&scratch](app::DesktopApp& a) {
        app::Window* window = a.get_window("main");
        ASSERT_NE(window, nullptr);
        WebKitWebView* view = window->web_view();
        ASSERT_TRUE(gui_test::wait_for_page(view)) << "page did not load";
        EXPECT_STREQ(webkit_web_view_get_uri(view), "quorvane://localhost/index.html");
        EXPECT_EQ(*run_js(view, "return document.title"), "Quorvane");
        EXPECT_EQ(*run_js(view, "return Object.keys(window.__QUORVANE__)"),
                  json({"invoke", "listen"}));

        // Calls: answers and plain-text rejections.
        EXPECT_EQ(page_invoke(view, "gui_echo", {{"value", "hi"}}),
                  json({{"ok", true}, {"value", "hi"}}));
        EXPECT_EQ(page_invoke(view, "gui_spawned", {{"value", "later"}}),
                  json({{"ok", true}, {"value", "later!"}}));
        EXPECT_EQ(page_invoke(view, "gui_fail", json::object()),
                  json({{"ok", false}, {"error", "nope: a plain text"}, {"type", "string"}}));
        // Command names are case-sensitive: gui_echo is registered, gui_Echo is not.
        EXPECT_EQ(
            page_invoke(view, "gui_Echo", {{"value", "hi"}}),
            json({{"ok", false}, {"error", "Command gui_Echo not found"}, {"type", "string"}}));
        EXPECT_EQ(page_invoke(view, "gui_echo", {{"value", 5}}),
                  json({{"ok", false},
                        {"error",
                         "invalid args `value` for command `gui_echo`: invalid type: integer `5`, "
                         "expected a string"},
                        {"type", "string"}}));

        // Events: the payload arrives as data, whatever characters it holds.
        ASSERT_TRUE(run_js(view,
                           "window.__got = [];"
                           "window.__stop = window.__QUORVANE__.listen('test:ping',"
                           "  (p) => window.__got.push(p));"
                           "return true;"));
        // If the payload were pasted into script source, its closing tag, quotes or template
        // expression could run and set __pwned. The other members check that non-ASCII text and a
        // number survive the trip.
        const json payload = {{"text", "</script><script>window.__pwned = 1</script>"},
                              {"quote", "\"'`${window.__pwned = 2}`"},
                              {"uni", "\u00fcn\u00ef \u2713"},
                              {"n", 42}};
        ASSERT_TRUE(a.handle()->emit("test:ping", payload));
        ASSERT_TRUE(a.handle()->emit("test:other", json{{"x", 1}}));
        ASSERT_TRUE(pump_until(
            [&] {
              auto got = run_js(view, "return window.__got.length");
              return got && *got == 1;
            },
            kConditionTimeout));
        EXPECT_EQ(*run_js(view, "return window.__got[0]"), payload);
        EXPECT_EQ(*run_js(view, "return window.__pwned === undefined"), true);

        // The content security policy: no inline script, inline styles allowed.
        auto csp = run_js(view,
                          "const violations = [];"
                          "document.addEventListener('securitypolicyviolation',"
                          "  (e) => violations.push(e.effectiveDirective));"
                          "const s = document.createElement('script');"
                          "s.textContent = 'window.__inlineRan = true;';"
                          "document.head.appendChild(s);"
                          "const d = document.createElement('div');"
                          "d.setAttribute('style', 'color: rgb(1, 2, 3)');"
                          "document.body.appendChild(d);"
                          "for (let i = 0; i < 100 && violations.length === 0; i++)"
                          "  await new Promise((r) => setTimeout(r, 10));"
                          "return {ran: window.__inlineRan === true, violations,"
                          "        color: getComputedStyle(d).color};");
        ASSERT_TRUE(csp) << csp.error();
        EXPECT_EQ((*csp)["ran"], false);
        // The violation event names the directive that blocked the script element; the loop in the
        // page waits up to 100 times 10 ms, about a second, for it.
        EXPECT_EQ((*csp)["violations"], json({"script-src-elem"}));
        // The computed colour shows that the style attribute was applied, not just tolerated.
        EXPECT_EQ((*csp)["color"], "rgb(1, 2, 3)");

        // What the scheme sends: the policy and the type in the headers, the
        // entry page for unknown paths.
        auto headers = run_js(view,
                              "const r = await fetch('/index.html');"
                              "const f = await fetch('/settings/deep?x=1');"
                              "const body = await f.text();"
                              "return {csp: r.headers.get('content-security-policy'),"
                              "        type: r.headers.get('content-type'),"
                              "        fallback: body.includes('<div id=\"app\">')};");
        ASSERT_TRUE(headers) << headers.error();
        EXPECT_EQ((*headers)["csp"], std::string(app::kContentSecurityPolicy));
        EXPECT_EQ((*headers)["type"], "text/html");
        // No asset has the path /settings/deep, so the body must be the entry page, known by its
        // app element.
        EXPECT_EQ((*headers)["fallback"], true);

        auto shot = gui_test::artifact_dir(scratch) / "main-window.png";
        auto st = gui_test::snapshot_png(view, shot);
        EXPECT_TRUE(st) << st.error();
        std::printf("window snapshot: %s\n", shot.c_str());

        force_quit(a);
      },
      force_quit);
  EXPECT_EQ(rc, 0);
}

TEST(DesktopWindow, OnlyTheAppOriginLoadsAndWebLinksGoToTheDesktop) {
  QV_REQUIRE_DISPLAY();
  auto app = make_app("navigation");
  std::vector<std::string> opened;
  // Records the address in place of opening a browser; installed before the run, so the first
  // navigation already meets it.
  app->set_url_opener([&](const std::string& url) {
    opened.push_back(url);
    return ok();
  });
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&](app::DesktopApp& a) {
        WebKitWebView* view = a.get_window("main")->web_view();
        ASSERT_TRUE(gui_test::wait_for_page(view));
        // Noted before the navigations, so the later comparison shows that a refused one leaves
        // the page's address alone.
        const std::string home = webkit_web_view_get_uri(view);

        ASSERT_TRUE(run_js(view, "location.href = 'https://example.com/docs?q=1'; return true;"));
        // Assigning location.href returns before the navigation is decided, so the test waits for
        // the opener's call.
        ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, kConditionTimeout));
        EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/docs?q=1"});

        // Four targets to refuse: a local file, the app's scheme with another host, a blank page
        // and a data page. None may reach the opener, so `opened` still has one entry at the end.
        for (const char* target : {"file:///etc/passwd", "quorvane://elsewhere/index.html",
                                   "about:blank", "data:text/html,<p>x</p>"}) {
          ASSERT_TRUE(run_js(view, std::string("location.href = '") + target + "'; return true;"));
        }
        // Even the app's own address may not open in a new window; null is what window.open
        // returns when refused, and a failed script counts as false.
        auto popup = run_js(view, "return window.open('quorvane://localhost/index.html') === null");
        EXPECT_EQ(popup.value_or(json(false)), true);
        // A round trip proves the page is still ours and alive after the refusals.
        EXPECT_EQ(page_invoke(view, "gui_echo", {{"value", "still here"}})["value"], "still here");
        EXPECT_EQ(webkit_web_view_get_uri(view), home);
        EXPECT_EQ(opened.size(), 1u);
        force_quit(a);
      },
      force_quit);
  EXPECT_EQ(rc, 0);
}

// A spawned command may finish after its window is gone; its answer must not
// touch the dead page, and the program carries on.
TEST(DesktopWindow, AReplyOutlivesItsWindow) {
  QV_REQUIRE_DISPLAY();
  // The channel holds the command back: it waits in recv until the test sends. The value sent is
  // not used.
  auto [gate_tx, gate_rx] = runtime::make_channel<int>(runtime::kUnbounded);
  auto gate = std::make_shared<runtime::Receiver<int>>(gate_rx);
  // Atomics, because the command may run on another thread than the one polling.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto app = make_app("late-reply", [=](app::Dispatcher& d) {
    // The captures live in the lambda object, not in the coroutine frame, so that object must
    // outlive a suspended call.
    d.add_spawned("gui_slow", [=]() -> runtime::Task<Result<std::string>> {
      started->store(true);
      co_await gate->recv();
      finished->store(true);
      co_return std::string("too late");
    });
  });
  const int rc = gui_test::run_scenario(
      app, {"quorvane"},
      [&](app::DesktopApp& a) {
        auto services = std::make_shared<shell::ShellServices>();
        a.handle()->manage(services);  // minimizeToTray absent: closing keeps the program
        WebKitWebView* view = a.get_window("main")->web_view();
        ASSERT_TRUE(gui_test::wait_for_page(view));
        // The promise is not returned, or run_js would wait for a command that the gate still
        // holds.
        ASSERT_TRUE(run_js(view, "window.__QUORVANE__.invoke('gui_slow', {}); return true;"));
        // Without this wait the window could close before the command has begun, and no reply
        // would be pending.
        ASSERT_TRUE(pump_until([&] { return started->load(); }, kConditionTimeout));

        a.get_window("main")->close();
        ASSERT_TRUE(pump_until([&] { return a.get_window("main") == nullptr; }, kConditionTimeout));
        // Sent after the window is gone, so the answer has no page left to go to; `view` must not
        // be used any more.
        ASSERT_EQ(gate_tx.try_send(1), runtime::TrySend::kSent);
        // `finished` is set just before co_return, so at this point the answer may still be on its
        // way.
        ASSERT_TRUE(pump_until([&] { return finished->load(); }, kConditionTimeout));
        // Let the answer's trip to the main thread happen.
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(a.is_exiting());
        force_quit(a);
      },
      force_quit);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvane
