// The main window in the real program under a window manager: moved and resized by the user, it
// comes back at that place and size when the program is started again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/config/assets.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};

Place place_of(pravik::shell::Shell* shell) {
  return pravik::shell::run_on_main<Place>([shell] {
           Place p;
           GtkWindow* w = GTK_WINDOW(shell->native_window("main"));
           gtk_window_get_position(w, &p.x, &p.y);
           gtk_window_get_size(w, &p.width, &p.height);
           return p;
         })
      .value_or(Place{});
}

}  // namespace

TEST(MainWindowPlace, TheWindowComesBackWhereAndAsLargeAsItWasLeft) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("main-window-place");
  ::unsetenv("WAYLAND_DISPLAY");
  const fs::path data = pravik::testing::private_home(home);
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);
  // First run: the user moves the window and makes it smaller, then quits.
  int first = pravik::testing::run_main_window("home", [](pravik::shell::Shell* shell) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    (void)pravik::shell::run_on_main<bool>([shell] {
      GtkWindow* w = GTK_WINDOW(shell->native_window("main"));
      gtk_window_resize(w, 1040, 720);
      gtk_window_move(w, 90, 60);
      return true;
    });
    for (int i = 0; i < 50; ++i) {
      const Place p = place_of(shell);
      if (p.width == 1040 && p.height == 720) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the place is kept half a second later
    return 42;
  });
  ASSERT_EQ(first, 42);
  ASSERT_TRUE(fs::exists(data / "main-window.json"));
  // Second run: the same place and size.
  int second = pravik::testing::run_main_window("home", [dir](pravik::shell::Shell* shell) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const Place p = place_of(shell);
    pravik::testing::snapshot(shell, dir / "main-window-restored.png");
    std::fprintf(stderr, "restored at %d,%d, %d by %d\n", p.x, p.y, p.width, p.height);
    if (p.width != 1040 || p.height != 720) return 50;
    if (std::abs(p.x - 90) > 2 || std::abs(p.y - 60) > 2) return 51;
    return 42;
  });
  EXPECT_EQ(second, 42);
}
