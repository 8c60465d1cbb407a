// The close notice (see close_notice.h). The notification goes out over the session bus to
// org.freedesktop.Notifications without waiting; its answer decides whether the window is needed.
#include "app/startup/close_notice.h"

#include <gtk/gtk.h>

#include "app/config/app_dirs.h"
#include "base/atomic_file.h"
#include "base/log.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTarget = log::kAppTarget;
constexpr int kQuitResponse = 1;

void mark_given() {
  auto dir = app_data_dir();
  if (!dir) return;
  if (Status s = write_file_atomically(close_notice_marker(*dir), "", 0600); !s)
    log::warn(kTarget, "Could not note that the close notice was given: {}", s.message());
}

struct WindowArgs {
  CloseNotice text;
  std::function<void()> quit;
};

void show_notice_window(const CloseNotice& text, std::function<void()> quit) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_NONE, "%s", text.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.body.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Pravik");
  gtk_dialog_add_button(GTK_DIALOG(d), "_Quit Pravik", kQuitResponse);
  gtk_dialog_add_button(GTK_DIALOG(d), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  auto* held = new std::function<void()>(std::move(quit));
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* q = static_cast<std::function<void()>*>(data);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (response == kQuitResponse && *q) (*q)();
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  log::info(kTarget, "Told the user in a window that Pravik keeps running with its window closed");
  mark_given();
}

void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
  auto* args = static_cast<WindowArgs*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply) {
    g_variant_unref(reply);
    log::info(kTarget, "Told the user in a notification that Pravik keeps running with its window closed");
    mark_given();
  } else {
    log::info(kTarget, "No notification service took the close notice ({}); it shows in a window instead",
              error ? error->message : "no answer");
    show_notice_window(args->text, args->quit);
  }
  if (error) g_error_free(error);
  delete args;
}

}  // namespace

CloseNotice close_notice_text(bool tray_shown) {
  if (tray_shown)
    return {"Pravik is still running",
            "Its shortcuts keep working while the window is closed. Open Pravik again or quit it from its "
            "icon in the tray."};
  return {"Pravik is still running",
          "Its shortcuts keep working while the window is closed. Start Pravik again to bring this window "
          "back."};
}

std::filesystem::path close_notice_marker(const std::filesystem::path& data_dir) {
  return data_dir / "close-notice-given";
}

bool close_notice_given(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(close_notice_marker(data_dir), ec);
}

void tell_window_keeps_running(bool tray_shown, std::function<void()> quit) {
  auto dir = app_data_dir();
  if (dir && close_notice_given(*dir)) return;
  const CloseNotice text = close_notice_text(tray_shown);
  // Without a tray icon the notice window is the one place that can quit the program.
  GDBusConnection* bus = tray_shown ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  if (!bus) return show_notice_window(text, std::move(quit));
  const gchar* no_actions[] = {nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.pravik.desktop"));
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susss^asa{sv}i)", "Pravik", 0u, "", text.title.c_str(),
                                       text.body.c_str(), no_actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, on_notified,
                         new WindowArgs{text, std::move(quit)});
  g_object_unref(bus);
}

}  // namespace pravik::startup
