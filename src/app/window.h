#pragma once
// One application window holding one web view that shows the embedded page.
// Main thread only. Built through DesktopApp::build_window.

#include <memory>
#include <string>
#include <string_view>

#include "app/config.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvane::app {

class DesktopApp;

enum class WindowEvent {
  Resized,         // size or minimized state changed
  CloseRequested,  // the user asked to close; the window is destroyed next
  Destroyed,
  Focused,
};

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  [[nodiscard]] const std::string& label() const { return config_.label; }
  [[nodiscard]] bool is_minimized() const;
  [[nodiscard]] bool is_visible() const;
  void show();
  void hide();
  void focus();
  void minimize();
  // As the user's close button: close request, then destruction.
  void close();

  // Calls the page's event entry point with the name and payload as data.
  void deliver_event(const std::string& event, const std::string& payload_json);

  [[nodiscard]] GtkWidget* widget() const { return window_; }
  [[nodiscard]] WebKitWebView* web_view() const { return view_; }

 private:
  friend class DesktopApp;
  Window(DesktopApp& app, WindowConfig config);
  void build();
  void initial_show();
  void destroyed();

  DesktopApp& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool hide_requested_ = false;
  bool shown_once_ = false;
  bool minimized_ = false;
  int last_width_ = 0;
  int last_height_ = 0;
  struct Signals;
};

// True for URLs of the page's own origin (scheme, host and no port or user).
[[nodiscard]] bool is_app_url(std::string_view url);

}  // namespace quorvane::app
