// The page's window commands. A window the window manager does not manage (a panel) cannot be
// moved by the manager, so its drag is followed here: the window moves with the pointer every 8 ms
// until the left button is up. A layer-shell panel knows the pointer only relative to itself.
#include "shell/services/window/window.h"

#include <gtk/gtk.h>

#include "shell/core/shell.h"
#include "shell/services/panels/panels.h"

namespace pravik::shell::window {
namespace {

struct Drag {
  std::string label;
  int pointer_x = 0, pointer_y = 0;  // where the drag began (on a layer panel: inside the window)
  int window_x = 0, window_y = 0;
  bool relative = false;
  int seen_x = 0, seen_y = 0;  // the last pointer place inside a layer panel acted on
};

bool pointer_in(GdkWindow* gw, int& x, int& y, GdkModifierType& mask) {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer || !gw) return false;
  gdk_window_get_device_position(gw, pointer, &x, &y, &mask);
  return true;
}

// The pointer's place inside the panel changes only with its next motion after a move: a place
// already acted on is not acted on again.
gboolean follow_relative(Drag* drag, GtkWidget* w) {
  int x = 0, y = 0;
  GdkModifierType mask{};
  if (!pointer_in(gtk_widget_get_window(w), x, y, mask)) return G_SOURCE_REMOVE;
  if (x != drag->seen_x || y != drag->seen_y) {
    drag->seen_x = x;
    drag->seen_y = y;
    drag->window_x += x - drag->pointer_x;
    drag->window_y += y - drag->pointer_y;
    panels::move_window(w, drag->window_x, drag->window_y);
  }
  return (mask & GDK_BUTTON1_MASK) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool pointer_state(int& x, int& y, GdkModifierType& mask) {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
  if (!pointer || !root) return false;
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  return true;
}

gboolean follow(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  Shell* s = Shell::current();
  GtkWidget* w = s ? s->native_window(drag->label) : nullptr;
  int x = 0, y = 0;
  GdkModifierType mask{};
  if (w && drag->relative) {
    if (follow_relative(drag, w) == G_SOURCE_CONTINUE) return G_SOURCE_CONTINUE;
    delete drag;
    return G_SOURCE_REMOVE;
  }
  if (!w || !pointer_state(x, y, mask)) {
    delete drag;
    return G_SOURCE_REMOVE;
  }
  gtk_window_move(GTK_WINDOW(w), drag->window_x + x - drag->pointer_x, drag->window_y + y - drag->pointer_y);
  if (!(mask & GDK_BUTTON1_MASK)) {
    delete drag;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

Status start_dragging(Shell& shell, const std::string& label) {
  GtkWidget* w = shell.native_window(label);
  GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
  if (!gw) return make_error("There is no window labelled '" + label + "'");
  int x = 0, y = 0;
  GdkModifierType mask{};
  if (!pointer_state(x, y, mask)) return make_error("The pointer cannot be read");
  if (!panels::is_unmanaged(shell, label)) {
    gtk_window_begin_move_drag(GTK_WINDOW(w), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  auto* drag = new Drag{label, x, y, 0, 0};
  panels::window_position(w, drag->window_x, drag->window_y);
  if (panels::layer_shell_in_use()) {
    drag->relative = true;
    if (!pointer_in(gw, drag->pointer_x, drag->pointer_y, mask)) {
      delete drag;
      return make_error("The pointer cannot be read");
    }
    drag->seen_x = drag->pointer_x;
    drag->seen_y = drag->pointer_y;
  }
  g_timeout_add(8, follow, drag);
  return {};
}

}  // namespace

Status own_window_only(const Json& args, std::string_view caller) {
  if (!args.is_object() || !args.contains("label") || args["label"].is_null()) return {};
  if (!args["label"].is_string() || args["label"].get<std::string>() != caller)
    return make_error("A page may only move or change its own window");
  return {};
}

void register_service(ServiceRegistry& services, const ServiceEnv& env) {
  services.add("window", [env](ServiceCall call) {
    Shell* shell = env.shell ? env.shell() : nullptr;
    if (!shell) return call.reply(unsupported(call, "there is no display"));
    if (Status ok = own_window_only(call.args, call.view.window_label); !ok)
      return call.reply(Outcome::failure(ok.message()));
    const std::string& label = call.view.window_label;
    Status done;
    if (call.command == "start_dragging") {
      done = start_dragging(*shell, label);
    } else if (call.command == "set_ignore_cursor_events") {
      if (!call.args.contains("value") || !call.args["value"].is_boolean())
        return call.reply(Outcome::failure("set_ignore_cursor_events needs a boolean value"));
      done = panels::set_click_through(*shell, label, call.args["value"].get<bool>());
    } else {
      return call.reply(unsupported(call, "unknown command"));
    }
    call.reply(done ? Outcome::success(nullptr) : Outcome::failure(done.message()));
  });
}

}  // namespace pravik::shell::window
