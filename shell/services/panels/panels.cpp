// Panel windows: their options and the GTK hints that keep them from taking the focus.
#include "shell/services/panels/panels.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names its status type Status, as a macro; the project's own Status is meant below.
#undef Status
#endif

namespace pravik::shell::panels {

WindowOptions panel_options(std::string label, std::string page, int width, int height) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.width = width;
  o.height = height;
  o.panel = true;
  o.decorated = false;
  o.resizable = false;
  o.transparent = true;
  o.always_on_top = true;
  return o;
}

Status make_panel(Shell& shell, const std::string& label) {
  GtkWidget* w = shell.native_window(label);
  if (!w) return make_error("There is no window labelled '" + label + "'");
  if (auto made = make_panel_window(w); !made)
    return make_error("The window '" + label + "' has no native surface");
  return {};
}

Status make_panel_window(GtkWidget* w) {
  GtkWindow* win = GTK_WINDOW(w);
  // The visual must be chosen before the window is realized.
  if (GdkScreen* screen = gtk_widget_get_screen(w)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
  }
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_stick(win);
  gtk_widget_realize(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return make_error("The window has no native surface");
#ifdef GDK_WINDOWING_X11
  // The window manager neither frames, focuses nor moves an override-redirect window, on any
  // workspace; the hints above still serve on Wayland, where this does not apply.
  if (GDK_IS_X11_WINDOW(gw)) {
    gdk_window_set_override_redirect(gw, TRUE);
    g_object_set_data(G_OBJECT(w), "pravik-unmanaged", GINT_TO_POINTER(1));
  }
#endif
  gtk_widget_hide(w);
  return {};
}

Status set_click_through(Shell& shell, const std::string& label, bool through) {
  GtkWidget* w = shell.native_window(label);
  GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
  if (!gw) return make_error("There is no window labelled '" + label + "'");
  if (through) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
  return {};
}

bool is_unmanaged(Shell& shell, const std::string& label) {
  GtkWidget* w = shell.native_window(label);
  return w && g_object_get_data(G_OBJECT(w), "pravik-unmanaged") != nullptr;
}

bool has_focus(Shell& shell, const std::string& label) {
  GtkWidget* w = shell.native_window(label);
  return w && (gtk_window_is_active(GTK_WINDOW(w)) || gtk_window_has_toplevel_focus(GTK_WINDOW(w)));
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("panels",
               [](ServiceCall call) { call.reply(unsupported(call, "pages have no panel commands")); });
}

}  // namespace pravik::shell::panels
