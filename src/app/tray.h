#pragma once
// The tray icon with its pop-up menu, through the desktop's status-notifier
// indicator library, loaded at run time. Main thread only, except
// AutostartMenuItem.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct _GtkWidget GtkWidget;

namespace quorvane::app {

struct TrayMenuItem {
  std::string id;
  std::string text;
  // A line to read, not to click (greyed out).
  bool enabled = true;
};

enum class TrayImage { Idle, Syncing, Attention, Error };

using TrayMenuHandler = std::function<void(const std::string& item_id)>;

class TrayIcon {
 public:
  // Builds the icon "id" showing the idle image, with the menu items in this
  // order; a click on an item calls `handler` with its id. The images are
  // written into a new private (0700) folder that goes away with the icon.
  [[nodiscard]] static Result<std::unique_ptr<TrayIcon>> create(std::string id,
                                                                std::vector<TrayMenuItem> items,
                                                                TrayMenuHandler handler);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon();

  [[nodiscard]] const std::string& id() const { return id_; }
  Status set_syncing_image(bool syncing);
  [[nodiscard]] bool shows_syncing_image() const { return image_ == TrayImage::Syncing; }
  Status set_image(TrayImage image);
  [[nodiscard]] TrayImage image() const { return image_; }
  // What the desktop shows on hovering the icon (where it shows anything) and
  // reads out for the icon.
  Status set_tooltip(const std::string& text);
  [[nodiscard]] const std::string& tooltip() const { return tooltip_; }

  Status set_item_text(std::string_view item_id, const std::string& text);
  [[nodiscard]] Result<std::string> item_text(std::string_view item_id) const;
  // As a click on the item.
  void activate(std::string_view item_id);

  [[nodiscard]] const std::filesystem::path& icon_dir() const { return icon_dir_; }

 private:
  TrayIcon() = default;
  GtkWidget* item_widget(std::string_view item_id) const;

  std::string id_;
  void* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items_;
  TrayMenuHandler handler_;
  std::filesystem::path icon_dir_;
  TrayImage image_ = TrayImage::Idle;
  std::string tooltip_;
};

// The tray's launch-at-login item as shared state: its text can be set from
// any thread (off the main thread the change is posted there).
class AutostartMenuItem {
 public:
  using Setter = std::function<Status(const std::string& text)>;  // main thread
  explicit AutostartMenuItem(Setter setter) : setter_(std::move(setter)) {}
  Status set_text(std::string text);

 private:
  Setter setter_;
};

// A new folder only the user can enter, under $XDG_RUNTIME_DIR or the
// temporary folder.
[[nodiscard]] Result<std::filesystem::path> make_private_dir(std::string_view prefix);

}  // namespace quorvane::app
