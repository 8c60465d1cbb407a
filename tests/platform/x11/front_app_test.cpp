// The front application under a window manager (openbox on Xvfb): the active window's owner, and
// the owner of the window that really has the keyboard, which can differ from it for a moment.
#include <gtest/gtest.h>
// After the test framework: the X headers define None as a macro.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/front_app/front_app.h"

namespace pravik::platform::front_app {
namespace {

bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(10000);
  }
  return false;
}

TEST(X11FrontApp, TheKeyboardsOwnerIsReadFromTheFocusWindowOrItsAncestors) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto front = open_x11();
  ASSERT_NE(front, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  const int32_t me = int32_t(::getpid());
  ASSERT_TRUE(pump_until([&] { return front->active_pid() == me && front->focused_pid() == me; }))
      << "the window never became active with the keyboard";

  Display* d = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window));
  const Window top = GDK_WINDOW_XID(gtk_widget_get_window(window));
  // On a child window without a process of its own, the owner is found above it.
  const Window child = XCreateSimpleWindow(d, top, 0, 0, 20, 20, 0, 0, 0);
  XMapWindow(d, child);
  XSync(d, False);
  XSetInputFocus(d, child, RevertToParent, CurrentTime);
  XSync(d, False);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  ASSERT_EQ(focus, child) << "the keyboard did not move to the child window";
  EXPECT_EQ(front->focused_pid(), me);

  XDestroyWindow(d, child);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace pravik::platform::front_app
