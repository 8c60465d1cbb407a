// The floating panels under a headless Wayland compositor (sway): with the layer-shell protocol a
// panel shows where it is put, over the user's window, and the keyboard stays with that window,
// typed keys included; without it (PRAVIK_LAYER_SHELL=0, as on a desktop without the protocol) a panel that
// took the keyboard is hidden before a paste and the keyboard goes back to the user's window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/wayland/desktop.h"
#include "shell/services/panels/panels.h"

namespace pravik::shell::panels {
namespace {

using namespace std::chrono_literals;

void pump_for(std::chrono::milliseconds d, const std::function<bool()>& done = {}) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done && done()) return;
    g_usleep(5000);
  }
}

bool focused(GtkWidget* w) {
  return gtk_window_has_toplevel_focus(GTK_WINDOW(w)) || gtk_window_is_active(GTK_WINDOW(w));
}

// The colour of one pixel of the compositor's output, through grim (screencopy).
std::string pixel_at(int x, int y) {
  const std::string cmd =
      "grim -g '" + std::to_string(x) + "," + std::to_string(y) + " 1x1' -t ppm - 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  if (out.size() < 3) return "";
  char rgb[8];
  std::snprintf(rgb, sizeof rgb, "%02x%02x%02x", (unsigned char)out[out.size() - 3],
                (unsigned char)out[out.size() - 2], (unsigned char)out[out.size() - 1]);
  return rgb;
}

class WaylandPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = wayland::Desktop::connect();  // a keyboard on the seat before the windows map
    ASSERT_TRUE(d.ok()) << d.message();
    keys = *d;
    ASSERT_TRUE(keys->has_keyboard());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no Wayland display";
    user = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(user), entry);
    gtk_widget_show_all(user);
    pump_for(30s, [&] { return focused(user); });
    ASSERT_TRUE(focused(user)) << "the user's window did not get the keyboard";
    gtk_widget_grab_focus(entry);
  }
  // A panel that paints itself red, so that the compositor's output shows where it is.
  void make_red_panel(bool keyboard_on_click = false) {
    panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(panel), 120, 60);
    g_signal_connect(panel, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 1, 0, 0);
                       cairo_paint(cr);
                       return TRUE;
                     }),
                     nullptr);
    if (keyboard_on_click)
      make_keyboard_on_click_surface(panel);
    else
      ASSERT_TRUE(make_panel_window(panel).ok());
  }
  void TearDown() override {
    unsetenv("PRAVIK_LAYER_SHELL");
    if (panel) gtk_widget_destroy(panel);
    if (user) gtk_widget_destroy(user);
    pump_for(50ms);
  }

  std::shared_ptr<wayland::Desktop> keys;
  GtkWidget* user = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* panel = nullptr;
};

TEST_F(WaylandPanels, APanelShowsWhereItIsPutAndTheKeyboardStaysWithTheUsersWindow) {
  ASSERT_TRUE(layer_shell_in_use()) << "sway offers layer-shell";
  make_red_panel();
  move_window(panel, 300, 500);
  gtk_widget_show(panel);
  pump_for(10s, [&] { return pixel_at(360, 530) == "ff0000"; });
  EXPECT_EQ(pixel_at(360, 530), "ff0000") << "the panel is not drawn where it was put";
  EXPECT_NE(pixel_at(290, 530), "ff0000") << "the panel is drawn left of where it was put";
  int x = 0, y = 0;
  window_position(panel, x, y);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 500);

  // Shown and moved again, the panel never has the keyboard: keys typed now reach the user's window.
  move_window(panel, 20, 30);
  pump_for(10s, [&] { return pixel_at(70, 50) == "ff0000"; });
  EXPECT_EQ(pixel_at(70, 50), "ff0000");
  EXPECT_TRUE(focused(user));
  EXPECT_FALSE(focused(panel));
  EXPECT_FALSE(any_panel_has_focus());
  EXPECT_EQ(keys->focused_app_id(), std::string(g_get_prgname()));
  // The pill changes its size with its state: the surface follows.
  gtk_widget_set_size_request(panel, 240, 100);
  gtk_window_resize(GTK_WINDOW(panel), 240, 100);
  pump_for(10s, [&] { return pixel_at(250, 120) == "ff0000"; });
  EXPECT_EQ(pixel_at(250, 120), "ff0000") << "the panel did not grow";
  ASSERT_TRUE(keys->type_text("still here").ok());
  pump_for(10s, [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "still here"; });
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "still here");
}

// The paste panel's kind: on the overlay layer too, where the user can type into it (sway gives it
// the keyboard as it shows), and the keyboard is back with the user's window once it hides, which
// is when the paste's keys are sent.
TEST_F(WaylandPanels, AKeyboardPanelGivesTheKeyboardBackWhenItHides) {
  make_red_panel(true);
  move_window(panel, 600, 100);
  gtk_widget_show(panel);
  pump_for(10s, [&] { return pixel_at(650, 120) == "ff0000"; });
  EXPECT_EQ(pixel_at(650, 120), "ff0000");
  gtk_widget_hide(panel);
  pump_for(10s, [&] { return focused(user) && pixel_at(650, 120) != "ff0000"; });
  EXPECT_NE(pixel_at(650, 120), "ff0000");
  EXPECT_TRUE(focused(user));
  ASSERT_TRUE(keys->type_text("back").ok());
  pump_for(10s, [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "back"; });
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "back");
  // Shown again, it is a layer surface again, where it was.
  gtk_widget_show(panel);
  pump_for(10s, [&] { return pixel_at(650, 120) == "ff0000"; });
  EXPECT_EQ(pixel_at(650, 120), "ff0000");
}

// As on a compositor without layer-shell: the panel is a toplevel, which sway gives the keyboard.
TEST_F(WaylandPanels, WithoutLayerShellAPanelThatTookTheKeyboardIsHiddenAndTheKeyboardGoesBack) {
  setenv("PRAVIK_LAYER_SHELL", "0", 1);
  ASSERT_FALSE(layer_shell_in_use());
  make_red_panel();
  unsetenv("PRAVIK_LAYER_SHELL");
  gtk_widget_show(panel);
  pump_for(10s, [&] { return focused(panel); });
  ASSERT_TRUE(any_panel_has_focus());
  EXPECT_TRUE(hide_focused_panels());
  EXPECT_FALSE(gtk_widget_get_visible(panel));
  pump_for(10s, [&] { return focused(user); });
  EXPECT_TRUE(focused(user));
  EXPECT_FALSE(any_panel_has_focus());
  EXPECT_FALSE(hide_focused_panels());
}

}  // namespace
}  // namespace pravik::shell::panels
