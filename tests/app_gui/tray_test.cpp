// The tray icon where no status-notifier host runs (the private session bus
// of scripts/with-desktop-env.sh has none), so the indicator library shows it
// through its GtkStatusIcon fallback.

#include "app/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "gui_harness.h"

namespace quorvane::app {
namespace {

// The library switches to its fallback on a short timer of its own once it
// finds no host; this is ample for that timer to fire.
constexpr std::chrono::milliseconds kFallbackSettle{1500};

void pump_for(std::chrono::milliseconds span) {
  (void)gui_test::pump_until([] { return false; }, span);
}

long times_in_icon_search_path(const std::filesystem::path& dir) {
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  const long n = std::count_if(paths, paths + count,
                               [&](const gchar* p) { return g_strcmp0(p, dir.c_str()) == 0; });
  g_strfreev(paths);
  return n;
}

// The fallback scans the theme's search path for the icon folder on each
// image change and, when the folder is not there, reads past the end of the
// list (a crash under AddressSanitizer, depending on the heap's layout). So
// the folder must be listed before the library first looks, which is as soon
// as the main loop turns after the icon is made.
TEST(TrayFallback, TheIconFolderIsInTheThemeSearchPathBeforeTheFallbackLooks) {
  QV_REQUIRE_DISPLAY();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const char* id : {"fallback", "fallback-2"}) {
    SCOPED_TRACE(id);
    auto tray = TrayIcon::create(id, {{"open", "Open"}, {"quit", "Quit"}}, nullptr);
    if (!tray) GTEST_SKIP() << tray.error();
    EXPECT_EQ(times_in_icon_search_path((*tray)->icon_dir()), 1);

    pump_for(kFallbackSettle);
    for (bool syncing : {true, false, true}) {
      ASSERT_TRUE((*tray)->set_syncing_image(syncing));
      pump_for(gui_test::kPumpSlice * 5);
      EXPECT_EQ((*tray)->shows_syncing_image(), syncing);
    }
    for (TrayImage image : {TrayImage::Attention, TrayImage::Error, TrayImage::Idle}) {
      ASSERT_TRUE((*tray)->set_image(image));
      ASSERT_TRUE((*tray)->set_tooltip("Quorvane \u2014 2 errors"));
      pump_for(gui_test::kPumpSlice * 5);
      EXPECT_EQ((*tray)->image(), image);
    }
    EXPECT_EQ(times_in_icon_search_path((*tray)->icon_dir()), 1);
  }
}

}  // namespace
}  // namespace quorvane::app
