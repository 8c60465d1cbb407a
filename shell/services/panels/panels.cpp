// Panel windows: their options and the GTK hints that keep them from taking the focus. On a Wayland
// compositor with the layer-shell protocol a panel is an overlay-layer surface with no keyboard
// interactivity: the compositor never gives it the keyboard, and it is placed through its margins.
// The toolkit's window keeps its surface and draws into it; the layer role is given here, on the
// toolkit's connection, each time the window maps.
#include "shell/services/panels/panels.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names its status type Status, as a macro; the project's own Status is meant below.
#undef Status
#endif

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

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

namespace {

// The compositor's layer shell, bound on the toolkit's own connection with an event queue of its
// own, so that its events are handled here and never inside the toolkit's dispatch.
struct LayerShell {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  zwlr_layer_shell_v1* shell = nullptr;
  uint32_t version = 0;
};

LayerShell* layer_shell() {
  static LayerShell* bound = []() -> LayerShell* {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_WAYLAND_DISPLAY(d)) return nullptr;
    auto* ls = new LayerShell;
    ls->display = gdk_wayland_display_get_wl_display(d);
    ls->queue = wl_display_create_queue(ls->display);
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(ls->display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), ls->queue);
    wl_registry* registry = wl_display_get_registry(wrapped);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t id, const char* iface, uint32_t version) {
          auto* self = static_cast<LayerShell*>(data);
          if (std::string_view(iface) == zwlr_layer_shell_v1_interface.name && !self->shell) {
            self->version = std::min(version, 4u);
            self->shell = static_cast<zwlr_layer_shell_v1*>(
                wl_registry_bind(r, id, &zwlr_layer_shell_v1_interface, self->version));
          }
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, ls);
    wl_display_roundtrip_queue(ls->display, ls->queue);
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapped);
    if (!ls->shell) {
      wl_event_queue_destroy(ls->queue);
      delete ls;
      return nullptr;
    }
    return ls;
  }();
  return bound;
}

// A panel on the overlay layer: where it stands and, while it is shown, its layer surface.
struct LayerPanel {
  zwlr_layer_surface_v1* surface = nullptr;
  uint32_t keyboard = ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
  int x = 0, y = 0;
  bool configured = false;
};

LayerPanel* layer_panel(GtkWidget* w) {
  return w ? static_cast<LayerPanel*>(g_object_get_data(G_OBJECT(w), "pravik-layer")) : nullptr;
}

// The surface's place on the output that holds (x, y): margins from that output's top-left
// corner, whatever bars reserve.
void place(LayerPanel& p, GdkMonitor* m) {
  GdkRectangle g{};
  if (m) gdk_monitor_get_geometry(m, &g);
  zwlr_layer_surface_v1_set_margin(p.surface, p.y - g.y, 0, 0, p.x - g.x);
}

void on_layer_map(GtkWidget* w, gpointer) {
  LayerShell* ls = layer_shell();
  LayerPanel* p = layer_panel(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  wl_surface* surface = gw ? gdk_wayland_window_get_wl_surface(gw) : nullptr;
  if (!ls || !p || !surface || p->surface) return;
  GdkMonitor* m = gdk_display_get_monitor_at_point(gtk_widget_get_display(w), p->x, p->y);
  wl_output* output = m ? gdk_wayland_monitor_get_wl_output(m) : nullptr;
  p->surface = zwlr_layer_shell_v1_get_layer_surface(ls->shell, surface, output,
                                                     ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "pravik");
  static const zwlr_layer_surface_v1_listener listener = {
      [](void* data, zwlr_layer_surface_v1* s, uint32_t serial, uint32_t, uint32_t) {
        zwlr_layer_surface_v1_ack_configure(s, serial);
        static_cast<LayerPanel*>(data)->configured = true;
      },
      [](void* data, zwlr_layer_surface_v1*) {
        // The compositor took the surface away (its output went): the window shows again on the
        // next map.
        static_cast<LayerPanel*>(data)->configured = false;
      }};
  zwlr_layer_surface_v1_add_listener(p->surface, &listener, p);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  zwlr_layer_surface_v1_set_size(p->surface, uint32_t(std::max(width, 1)), uint32_t(std::max(height, 1)));
  zwlr_layer_surface_v1_set_anchor(p->surface,
                                   ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
  zwlr_layer_surface_v1_set_exclusive_zone(p->surface, -1);
  uint32_t keyboard = p->keyboard;
  if (keyboard == ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND && ls->version < 4)
    keyboard = ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
  zwlr_layer_surface_v1_set_keyboard_interactivity(p->surface, keyboard);
  place(*p, m);
  // The first commit carries no buffer; the toolkit draws once the compositor has configured it.
  p->configured = false;
  wl_surface_commit(surface);
  for (int i = 0; i < 20 && !p->configured; ++i)
    if (wl_display_roundtrip_queue(ls->display, ls->queue) < 0) break;
  gtk_widget_queue_draw(w);
}

// The size it asks for follows the window's, applied with the toolkit's next commit.
void on_layer_size(GtkWidget* w, GdkRectangle* a, gpointer) {
  if (LayerPanel* p = layer_panel(w); p && p->surface && a->width > 0 && a->height > 0)
    zwlr_layer_surface_v1_set_size(p->surface, uint32_t(a->width), uint32_t(a->height));
}

void on_layer_unmap(GtkWidget* w, gpointer) {
  if (LayerPanel* p = layer_panel(w); p && p->surface) {
    zwlr_layer_surface_v1_destroy(p->surface);
    p->surface = nullptr;
    p->configured = false;
  }
}

// Gives the window the overlay layer: from its next map on it is a layer surface. Call while the
// window is realized but not shown.
void make_layer_surface(GtkWidget* w, uint32_t keyboard) {
  if (layer_panel(w)) return;
  gtk_widget_realize(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw || !GDK_IS_WAYLAND_WINDOW(gw)) return;
  gdk_wayland_window_set_use_custom_surface(gw);
  auto* p = new LayerPanel;
  p->keyboard = keyboard;
  g_object_set_data_full(G_OBJECT(w), "pravik-layer", p,
                         [](gpointer data) { delete static_cast<LayerPanel*>(data); });
  g_signal_connect_after(w, "map", G_CALLBACK(on_layer_map), nullptr);
  g_signal_connect(w, "unmap", G_CALLBACK(on_layer_unmap), nullptr);
  g_signal_connect(w, "size-allocate", G_CALLBACK(on_layer_size), nullptr);
  g_object_set_data(G_OBJECT(w), "pravik-unmanaged", GINT_TO_POINTER(1));
}

}  // namespace

bool layer_shell_in_use() {
  // PRAVIK_LAYER_SHELL=0 makes panels plain toplevels, as on a compositor without the protocol.
  if (const char* off = std::getenv("PRAVIK_LAYER_SHELL"); off && std::string_view(off) == "0") return false;
  return layer_shell() != nullptr;
}

void make_keyboard_on_click_surface(GtkWidget* w) {
  if (w && layer_shell_in_use() && !gtk_widget_get_mapped(w))
    make_layer_surface(w, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND);
}

void move_window(GtkWidget* w, int x, int y) {
  if (!w) return;
  if (LayerPanel* p = layer_panel(w)) {
    p->x = x;
    p->y = y;
    if (p->surface) {
      place(*p, gdk_display_get_monitor_at_point(gtk_widget_get_display(w), x, y));
      // The margins apply at the surface's next commit, which the toolkit makes when it draws.
      gtk_widget_queue_draw(w);
      if (LayerShell* ls = layer_shell()) wl_display_dispatch_queue_pending(ls->display, ls->queue);
    }
    return;
  }
  gtk_window_move(GTK_WINDOW(w), x, y);
}

void window_position(GtkWidget* w, int& x, int& y) {
  x = y = 0;
  if (!w) return;
  if (LayerPanel* p = layer_panel(w)) {
    x = p->x;
    y = p->y;
    return;
  }
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
}

Status make_panel_window(GtkWidget* w) {
  GtkWindow* win = GTK_WINDOW(w);
  g_object_set_data(G_OBJECT(w), "pravik-panel", GINT_TO_POINTER(1));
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
  if (layer_shell_in_use()) make_layer_surface(w, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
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

namespace {

// The panels that hold the keyboard focus (a panel just hidden holds it until the compositor
// moves it).
std::vector<GtkWidget*> focused_panels() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    GtkWidget* w = GTK_WIDGET(i->data);
    GtkWindow* win = GTK_WINDOW(w);
    if (g_object_get_data(G_OBJECT(w), "pravik-panel") &&
        (gtk_window_is_active(win) || gtk_window_has_toplevel_focus(win)))
      out.push_back(w);
  }
  g_list_free(all);
  return out;
}

}  // namespace

bool any_panel_has_focus() {
  return !focused_panels().empty();
}

bool hide_focused_panels() {
  auto focused = focused_panels();
  for (GtkWidget* w : focused) gtk_widget_hide(w);
  // A round trip: once it is back, the compositor has unmapped the panels and moved the keyboard,
  // so keys sent afterwards by any other route (the desktop portal) reach the window it went to.
  if (!focused.empty()) gdk_display_sync(gdk_display_get_default());
  return !focused.empty();
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("panels",
               [](ServiceCall call) { call.reply(unsupported(call, "pages have no panel commands")); });
}

}  // namespace pravik::shell::panels
