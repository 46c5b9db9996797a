/*
 * Runs the program's life cycle on the GTK main loop. Start-up takes a hold on the application and
 * builds the main window, the first local command line runs set-up and shows the windows, and
 * later starts arrive as remote command lines. Closing the last window or calling exit raises a
 * request that the run hook may refuse, while termination signals and a failed set-up go directly
 * to finish. Flags for started, ready and exiting guard these steps, and callbacks queued for
 * later hold weak pointers so that they cannot outlive the object.
 */
#include "app/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "app/appearance.h"
#include "app/automation.h"
#include "app/dispatcher.h"
#include "app/main_thread.h"
#include "app/opener.h"
#include "app/scheme.h"
#include "app/tray.h"
#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::desktop";
constexpr int kSetupFailedExitCode = 1;
constexpr int kUsageExitCode = 2;

std::vector<std::string> strings_of(gchar** argv) {
  std::vector<std::string> out;
  for (gchar** p = argv; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace

struct DesktopApp::Callbacks {
  static void startup(GApplication*, gpointer data) { static_cast<DesktopApp*>(data)->startup(); }

  static int command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args = strings_of(argv);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    return static_cast<DesktopApp*>(data)->command_line(
        g_application_command_line_get_is_remote(cmdline) != FALSE, std::move(args),
        cwd != nullptr ? cwd : "");
  }

  static gboolean terminate(gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    QV_INFO(kTarget, "Termination signal received; exiting");
    self->finish(0);
    // The source stays installed because its id is kept for the destructor to remove. A repeated
    // signal is harmless, as finish returns at once when already exiting.
    return G_SOURCE_CONTINUE;
  }
};

std::shared_ptr<DesktopApp> DesktopApp::create(AppConfig config,
                                               std::shared_ptr<Dispatcher> dispatcher,
                                               std::string application_id) {
  // Shared ownership is required: startup calls weak_from_this, which yields an empty pointer for
  // an object no shared_ptr owns.
  return std::shared_ptr<DesktopApp>(
      new DesktopApp(std::move(config), std::move(dispatcher), std::move(application_id)));
}

// The initialisers of id_ and core_ read config_, which works because config_ is declared before
// them. The identifier is used only when id is empty.
DesktopApp::DesktopApp(AppConfig config, std::shared_ptr<Dispatcher> dispatcher, std::string id)
    : config_(std::move(config)),
      id_(id.empty() ? config_.identifier : std::move(id)),
      dispatcher_(std::move(dispatcher)),
      core_(std::make_shared<AppCore>(
          PackageInfo{config_.product_name, config_.version, config_.identifier})),
      url_opener_([](const std::string& url) { return Opener().open_url(url); }) {}

DesktopApp::~DesktopApp() {
  // The core can outlive this object through handle(), so its sink is detached before the windows
  // go.
  core_->events().set_page_sink(nullptr);
  for (unsigned& source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  windows_.clear();
  tray_.reset();
  appearance_.reset();
  if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
}

int DesktopApp::run(const std::vector<std::string>& args) {
  const std::string env_name(kAutomationEnv);
  // The automation switch and arguments are checked before the application object exists, so a
  // refused start never contacts a running instance.
  automation_ = automation_switch(g_getenv(env_name.c_str()));
  if (auto st = check_automation_args(args, automation_); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return kUsageExitCode;
  }
  // With this flag, a second start's arguments are forwarded to the first instance's command-line
  // signal.
  gtk_app_ = gtk_application_new(id_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(Callbacks::startup), this);
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(Callbacks::command_line), this);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT
  // The pointers borrow from args, which must live until the loop ends. The closing null is not
  // part of the count passed below.
  argv.push_back(nullptr);
  const int status =
      g_application_run(G_APPLICATION(gtk_app_), static_cast<int>(args.size()), argv.data());
  // The running instance ends with the code of its exit; a second start with
  // the answer of the instance it handed over to.
  return started_ ? exit_code_ : status;
}

void DesktopApp::startup() {
  started_ = true;
  // The program lives in the tray between windows: only an allowed exit
  // releases this.
  g_application_hold(G_APPLICATION(gtk_app_));
  signal_sources_[0] = g_unix_signal_add(SIGTERM, Callbacks::terminate, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, Callbacks::terminate, this);

  // The sink posts to the main thread because page delivery touches the windows. A weak pointer
  // avoids a cycle, since this object owns the core that stores the sink.
  std::weak_ptr<DesktopApp> weak = weak_from_this();
  core_->events().set_page_sink([weak](const std::string& event, const std::string& payload) {
    post_to_main([weak, event, payload] {
      if (auto self = weak.lock()) self->deliver_to_page(event, payload);
    });
  });

  WebKitWebContext* context = app_web_context();
  if (automation_) {
    std::weak_ptr<DesktopApp> weak_app = weak_from_this();
    // The window is looked up on each call, so after the main window closes the result is null
    // instead of a stale pointer.
    allow_automation(context, config_.product_name, config_.version, [weak_app] {
      auto self = weak_app.lock();
      Window* main = self ? self->get_window(self->config_.main_window.label) : nullptr;
      return main != nullptr ? main->web_view() : nullptr;
    });
  }
  appearance_ = std::make_unique<AppearanceWatcher>();
  auto built = build_window(config_.main_window);
  if (!built) QV_ERROR(kTarget, "Failed to create the main window: {}", built.error());
}

int DesktopApp::command_line(bool remote, std::vector<std::string> argv, std::string cwd) {
  // A remote line comes from a second process, which receives this 0 as its own status.
  if (remote) {
    if (second_instance_) second_instance_(*this, argv, cwd);
    return 0;
  }
  if (ready_) return 0;
  ready_ = true;
  if (setup_) {
    if (auto st = setup_(*this); !st) {
      std::fprintf(stderr, "error while running the set-up: %s\n", st.error().c_str());
      QV_ERROR(kTarget, "error while running the set-up: {}", st.error());
      // run() returns exit_code_ once startup has happened, so the failure code has to be recorded
      // through finish as well as returned.
      finish(kSetupFailedExitCode);
      return kSetupFailedExitCode;
    }
  }
  for (auto& window : windows_) window->initial_show();
  return 0;
}

Window* DesktopApp::get_window(std::string_view label) {
  for (auto& window : windows_) {
    // A window whose widget is gone counts as absent, which frees its label for build_window.
    if (window->label() == label && window->widget() != nullptr) return window.get();
  }
  return nullptr;
}

Result<Window*> DesktopApp::build_window(const WindowConfig& config) {
  if (!started_ || exiting_) return err("the application is not running");
  if (get_window(config.label) != nullptr) {
    return err("a window labelled " + config.label + " already exists");
  }
  std::unique_ptr<Window> window(new Window(*this, config));
  window->build();
  Window* raw = window.get();
  windows_.push_back(std::move(window));
  // Windows built before the loop is ready are shown when set-up is done.
  if (ready_) raw->initial_show();
  // The pointer is borrowed: windows_ keeps ownership, and it dangles once the window has been
  // destroyed and its queued deletion has run.
  return raw;
}

void DesktopApp::window_event(Window& window, WindowEvent event) {
  if (window_event_) window_event_(window, event);
}

void DesktopApp::window_destroyed(Window& window) {
  window_event(window, WindowEvent::Destroyed);
  // Called from the widget's own destroy signal: delete the object later.
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() != &window) continue;
    // Ownership moves into a shared_ptr so that the lambda can be copied. The empty callback
    // exists only to keep the window alive until the signal handler has returned; dropping the
    // last copy deletes it.
    std::shared_ptr<Window> doomed(it->release());
    windows_.erase(it);
    post_to_main([doomed] {});
    break;
  }
  if (exiting_ || !windows_.empty()) return;
  std::weak_ptr<DesktopApp> weak = weak_from_this();
  // The check is repeated later on the loop, so a window opened in the meantime, for example by
  // the Destroyed hook, keeps the program running. The empty code tells the run hook that no
  // explicit exit was asked for.
  post_to_main([weak] {
    auto self = weak.lock();
    if (self && !self->exiting_ && self->windows_.empty()) self->request_exit(std::nullopt);
  });
}

void DesktopApp::exit(int code) { request_exit(code); }

void DesktopApp::request_exit(std::optional<int> code) {
  if (exiting_ || !started_) return;
  ExitRequest request{code};
  // The request lives on this stack frame, so the hook must decide before it returns and must not
  // keep the pointer.
  RunEvent event{RunEventKind::ExitRequested, &request, 0};
  if (run_event_) run_event_(*this, event);
  if (request.prevented) return;
  finish(code.value_or(0));
}

void DesktopApp::finish(int code) {
  if (exiting_) return;
  // Set before any hook or teardown runs: an exit call from the Exit hook is then ignored, and
  // windows destroyed below do not raise a new exit request.
  exiting_ = true;
  exit_code_ = code;
  RunEvent event{RunEventKind::Exit, nullptr, code};
  if (run_event_) run_event_(*this, event);
  core_->events().set_page_sink(nullptr);
  // Destroying a widget can re-enter window_destroyed, which erases from windows_. Moving the list
  // out keeps this loop's iterators valid and leaves these objects to be deleted by
  // closing.clear().
  auto closing = std::move(windows_);
  windows_.clear();
  for (auto& window : closing) {
    if (window->widget() != nullptr) gtk_widget_destroy(window->widget());
  }
  closing.clear();
  tray_.reset();
  appearance_.reset();
  // Balances the hold taken in startup; quit then ends the loop even if other holds remain.
  g_application_release(G_APPLICATION(gtk_app_));
  g_application_quit(G_APPLICATION(gtk_app_));
}

void DesktopApp::set_tray(std::unique_ptr<TrayIcon> tray) { tray_ = std::move(tray); }

void DesktopApp::deliver_to_page(const std::string& event, const std::string& payload) {
  // Events are not addressed to one window: every open window receives each of them.
  for (auto& window : windows_) window->deliver_event(event, payload);
}

}  // namespace quorvane::app
