/*
 * Checks URLs and paths and then hands them to the desktop through replaceable launch and reveal
 * functions. URLs are parsed and launched in their re-serialised form. Paths must first lie within
 * the roots, which are asked for again on each call, and are launched as file URIs or shown in the
 * file manager. Refusals and launch failures come back as error texts.
 */
#include "app/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::opener";
constexpr std::array<std::string_view, 4> kAllowedSchemes = {"http", "https", "mailto", "tel"};
constexpr int kRevealTimeoutMs = 5000;

std::string not_allowed_url(std::string_view url) {
  return fmt::format("Not allowed to open url {}", url);
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

Status launch_with_desktop(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    ErrorPtr error(raw);
    return err(std::string(error ? error->message : "launch failed"));
  }
  return ok();
}

// Empty when GLib cannot build a URI, for example from a relative path.
std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Asks the session's file manager over D-Bus to select the item and blocks until it answers or the
// timeout passes. Without a bus or a successful answer it opens the parent folder instead:
// /a/b.txt opens /a.
Status reveal_with_file_manager(const std::filesystem::path& item) {
  const std::string uri = file_uri(item);
  if (uri.empty()) return err("Path cannot be shown");
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (bus != nullptr) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, &raw);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return ok();
    }
  }
  // Holds the error of whichever step failed, as the call is made only after the bus was obtained
  // with no error set.
  ErrorPtr error(raw);
  QV_DEBUG(kTarget, "No file manager service to reveal an item ({}); opening its folder",
           error ? error->message : "no session bus");
  return launch_with_desktop(file_uri(item.parent_path()));
}

}  // namespace

Result<std::string> checked_url(std::string_view url) {
  for (unsigned char c : url) {
    // Refuses spaces, control characters and DEL before parsing. The unsigned type matters: as
    // signed chars, the bytes of non-ASCII text would be negative and be refused too.
    if (c <= 0x20 || c == 0x7f) return err(not_allowed_url(url));
  }
  const std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return err(not_allowed_url(url));
  std::string scheme = g_uri_get_scheme(parsed);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Points into the parsed URI, so it must be used before the unref below.
  const char* host = g_uri_get_host(parsed);
  const bool web = scheme == "http" || scheme == "https";
  const bool allowed =
      std::find(kAllowedSchemes.begin(), kAllowedSchemes.end(), scheme) != kAllowedSchemes.end() &&
      (!web || (host != nullptr && *host != '\0'));
  gchar* normalised = g_uri_to_string(parsed);
  std::string out = normalised ? normalised : "";
  g_free(normalised);
  g_uri_unref(parsed);
  if (!allowed || out.empty()) return err(not_allowed_url(url));
  return out;
}

Status check_openable_path(const std::filesystem::path& path) {
  const auto refused = [&] {
    return err(fmt::format("Not allowed to open path {}", path.string()));
  };
  if (!path.is_absolute()) return refused();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused();
  // Folders are accepted before the execute test because their execute bits mean search
  // permission: a folder with mode 0755 passes, a regular file with 0755 is refused and one with
  // 0644 goes on.
  if (S_ISDIR(st.st_mode)) return ok();
  if (!S_ISREG(st.st_mode)) return refused();
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return refused();
  if (path.extension() == ".desktop") return refused();
  return ok();
}

Opener::Opener() : Opener(&launch_with_desktop, &reveal_with_file_manager, current_open_roots) {}

Opener::Opener(Launcher launch, Revealer reveal, OpenRootsProvider roots)
    : launch_(std::move(launch)), reveal_(std::move(reveal)), roots_(std::move(roots)) {}

Status Opener::open_url(std::string_view url) const {
  auto checked = checked_url(url);
  if (!checked) return err(std::move(checked).error());
  return launch_(*checked);
}

Status Opener::open_path(const std::filesystem::path& path) const {
  if (!roots_ || !lies_within_roots(path, roots_())) {
    return err(fmt::format("Not allowed to open path {}", path.string()));
  }
  if (auto st = check_openable_path(path); !st) return st;
  return launch_(file_uri(path));
}

// Unlike open_path this sets no limit on the kind of file, as the item is shown and not launched.
Status Opener::reveal(const std::filesystem::path& path) const {
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::exists(path, ec) || !roots_ ||
      !lies_within_roots(path, roots_())) {
    return err(fmt::format("Not allowed to reveal path {}", path.string()));
  }
  return reveal_(path);
}

Result<std::string> Opener::open_local(const std::filesystem::path& path) const {
  const auto refused = [&] {
    return err(fmt::format("Not allowed to open path {}", path.string()));
  };
  if (!path.is_absolute() || !roots_) return refused();
  const auto roots = roots_();
  if (!lies_within_roots(path, roots)) return refused();
  std::error_code ec;
  // Removes "." and ".." by text, so each parent_path below really moves one level up.
  std::filesystem::path at = path.lexically_normal();
  // Up to the nearest part that exists, never above the root it lies in.
  while (!std::filesystem::exists(at, ec)) {
    // With root /s and only /s/a present, /s/a/b/c.txt climbs to /s/a/b and then /s/a, which is
    // opened and returned. If /s itself is missing, the next parent lies outside the roots and the
    // answer is "Not found". The parent == at test ends the climb at the top of the file system.
    const auto parent = at.parent_path();
    if (parent == at || !lies_within_roots(parent, roots)) {
      return err(fmt::format("Not found: {}", path.string()));
    }
    at = parent;
  }
  // Only a folder is launched; anything else found goes to the revealer.
  if (std::filesystem::is_directory(at, ec)) {
    if (auto st = check_openable_path(at); !st) return err(std::move(st).error());
    if (auto launched = launch_(file_uri(at)); !launched) return err(std::move(launched).error());
  } else if (auto shown = reveal_(at); !shown) {
    return err(std::move(shown).error());
  }
  return at.string();
}

}  // namespace quorvane::app
