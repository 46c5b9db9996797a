#pragma once
// The desktop application: a GtkApplication with one instance per user
// session, its web-view windows, the command bridge into the dispatcher, the
// page side of the event bus, and the run and exit events.
//
//   auto app = DesktopApp::create(generate_context(), dispatcher);
//   app->on_setup(...); app->on_window_event(...); app->on_run_event(...);
//   app->on_second_instance(...);
//   return app->run(args);
//
// run() either becomes the running instance and returns when the loop ends,
// or hands its arguments and working folder to the instance already running
// and returns 0. Everything else here is for the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/config.h"
#include "app/window.h"
#include "base/result.h"

typedef struct _GtkApplication GtkApplication;

namespace quorvane::app {

class AppearanceWatcher;
class Dispatcher;
class TrayIcon;

// An exit the handler may refuse. `code` is set for an explicit exit call and
// empty when the last window closed.
struct ExitRequest {
  std::optional<int> code;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

enum class RunEventKind { ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  ExitRequest* request = nullptr;  // ExitRequested only
  int exit_code = 0;               // Exit only
};

class DesktopApp : public std::enable_shared_from_this<DesktopApp> {
 public:
  using SetupHook = std::function<Status(DesktopApp& app)>;
  using WindowEventHook = std::function<void(Window& window, WindowEvent event)>;
  using RunEventHook = std::function<void(DesktopApp& app, RunEvent& event)>;
  using SecondInstanceHook = std::function<void(
      DesktopApp& app, const std::vector<std::string>& argv, const std::string& cwd)>;

  // application_id: the single-instance name on the session bus; empty means
  // the configuration's identifier (tests pass their own).
  [[nodiscard]] static std::shared_ptr<DesktopApp> create(AppConfig config,
                                                          std::shared_ptr<Dispatcher> dispatcher,
                                                          std::string application_id = {});
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  ~DesktopApp();

  // Runs once, when the loop is ready and the main window exists (not yet
  // shown). An error ends the start with exit status 1.
  void on_setup(SetupHook hook) { setup_ = std::move(hook); }
  void on_window_event(WindowEventHook hook) { window_event_ = std::move(hook); }
  void on_run_event(RunEventHook hook) { run_event_ = std::move(hook); }
  void on_second_instance(SecondInstanceHook hook) { second_instance_ = std::move(hook); }

  int run(const std::vector<std::string>& args);

  // --- main thread -----------------------------------------------------------
  [[nodiscard]] Window* get_window(std::string_view label);
  // Builds and shows a new window; fails when the label is taken or the
  // application is not running.
  Result<Window*> build_window(const WindowConfig& config);
  // Asks to end the program (an exit request the handler may refuse).
  void exit(int code);

  // Where web links the window refuses to load go (the desktop opener unless replaced).
  using UrlOpener = std::function<Status(const std::string& url)>;
  void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }
  [[nodiscard]] const UrlOpener& url_opener() const { return url_opener_; }

  void set_tray(std::unique_ptr<TrayIcon> tray);
  [[nodiscard]] TrayIcon* tray() const { return tray_.get(); }

  [[nodiscard]] const AppConfig& config() const { return config_; }
  [[nodiscard]] std::shared_ptr<AppCore> handle() const { return core_; }
  [[nodiscard]] const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  [[nodiscard]] GtkApplication* gtk_app() const { return gtk_app_; }
  // True once this process is the running instance.
  [[nodiscard]] bool is_primary() const { return started_; }
  // True from the moment an exit was let through.
  [[nodiscard]] bool is_exiting() const { return exiting_; }
  // True when this start allows a WebDriver to control the window.
  [[nodiscard]] bool automation() const { return automation_; }

 private:
  DesktopApp(AppConfig config, std::shared_ptr<Dispatcher> dispatcher, std::string id);
  friend class Window;
  struct Callbacks;

  void startup();
  int command_line(bool remote, std::vector<std::string> argv, std::string cwd);
  void window_event(Window& window, WindowEvent event);
  void window_destroyed(Window& window);
  void request_exit(std::optional<int> code);
  void finish(int code);
  void deliver_to_page(const std::string& event, const std::string& payload);

  AppConfig config_;
  std::string id_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<AppCore> core_;
  GtkApplication* gtk_app_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<AppearanceWatcher> appearance_;
  SetupHook setup_;
  WindowEventHook window_event_;
  RunEventHook run_event_;
  SecondInstanceHook second_instance_;
  UrlOpener url_opener_;
  bool automation_ = false;
  bool started_ = false;
  bool ready_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  unsigned signal_sources_[2] = {0, 0};
};

}  // namespace quorvane::app
