/*
 * Draws every icon in memory with cairo, as a coloured disc carrying the same white mark, so the
 * icons differ only in the badge colour. write_tray_icons() hands each new surface to write_png(),
 * which saves and frees it, and stops at the first failure; files written before that stay in the
 * folder. window_icon() turns the syncing badge into a pixbuf instead and frees the surface
 * itself.
 */
#include "app/tray_icons.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>
#include <string>

namespace quorvane::app {
namespace {

struct Rgb {
  double r, g, b;
};

// A round badge with two arcs chasing each other: the sync symbol.
cairo_surface_t* draw_icon(Rgb badge, Rgb mark) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  const double c = kIconSize / 2.0;
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  // SOURCE replaces the pixels, alpha included, so the corners outside the disc are transparent.
  // OVER then blends the smoothed edges of the shapes onto what is already there.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_arc(cr, c, c, c - 1, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, badge.r, badge.g, badge.b);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, mark.r, mark.g, mark.b);
  cairo_set_line_width(cr, 3);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  const double r = c - 8;
  for (int half = 0; half < 2; ++half) {
    // The halves run from 0.3 to about 2.54 and from about 3.44 to 5.68 radians, which leaves a
    // gap of 0.9 between them for each arrow head.
    const double start = half * M_PI + 0.3;
    const double end = start + M_PI - 0.9;
    cairo_new_sub_path(cr);
    cairo_arc(cr, c, c, r, start, end);
    cairo_stroke(cr);
    // arrow head at the end of the arc
    const double x = c + r * std::cos(end);
    const double y = c + r * std::sin(end);
    // (tx, ty) is the unit tangent in the drawing direction: the tip lies 4 pixels ahead of the
    // arc's end, the base corners 3 pixels inside and outside it.
    const double tx = -std::sin(end);
    const double ty = std::cos(end);
    cairo_move_to(cr, x + 4 * tx, y + 4 * ty);
    cairo_line_to(cr, x - 3 * std::cos(end) + 0 * tx, y - 3 * std::sin(end));
    cairo_line_to(cr, x + 3 * std::cos(end), y + 3 * std::sin(end));
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  return surface;
}

constexpr Rgb kIdleBadge{0.45, 0.48, 0.53};
constexpr Rgb kSyncBadge{0.15, 0.39, 0.92};
// The page's warning and error colours.
constexpr Rgb kAttentionBadge{0.85, 0.47, 0.02};
constexpr Rgb kErrorBadge{0.86, 0.15, 0.15};
constexpr Rgb kMark{1, 1, 1};

// Takes over the surface and destroys it on success and on failure.
Status write_png(cairo_surface_t* surface, const std::filesystem::path& file, const char* failure) {
  const cairo_status_t st = cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return err(failure);
  return ok();
}

}  // namespace

GdkPixbuf* window_icon() {
  cairo_surface_t* surface = draw_icon(kSyncBadge, kMark);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconSize, kIconSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

Status write_tray_icons(const std::filesystem::path& dir) {
  if (auto st = write_png(draw_icon(kIdleBadge, kMark), dir / (std::string(kIdleIconName) + ".png"),
                          "Failed to load tray-idle.png");
      !st) {
    return st;
  }
  if (auto st =
          write_png(draw_icon(kSyncBadge, kMark), dir / (std::string(kSyncingIconName) + ".png"),
                    "Failed to load 32x32.png");
      !st) {
    return st;
  }
  if (auto st = write_png(draw_icon(kAttentionBadge, kMark),
                          dir / (std::string(kAttentionIconName) + ".png"),
                          "Failed to write the tray's attention icon");
      !st) {
    return st;
  }
  return write_png(draw_icon(kErrorBadge, kMark), dir / (std::string(kErrorIconName) + ".png"),
                   "Failed to write the tray's error icon");
}

}  // namespace quorvane::app
