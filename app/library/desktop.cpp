// The library's desktop steps on GTK and D-Bus (see desktop.h): reveal through the file manager's
// FileManager1 interface, else its folder through xdg-open; the XDG folders; the save dialog on
// the main thread; and the page scheme added to the web engine's allowed media protocols, so that
// the library's pages can play recordings.
#include "app/library/desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <string>

#include "base/log.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/opener/opener.h"

namespace pravik::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::library">;

std::optional<fs::path> special_dir(GUserDirectory which, const char* fallback) {
  if (const char* d = g_get_user_special_dir(which); d && *d) return fs::path(d);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / fallback;
}

struct Ask {
  std::promise<std::optional<fs::path>> answer;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* ask = static_cast<Ask*>(data);
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  ask->answer.set_value(chosen);
  delete ask;
  g_object_unref(dialog);
}

}  // namespace

void allow_media_from_page_scheme() {
  const char* now = g_getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS");
  std::string list = now ? now : "";
  std::string padded = "," + list + ",";
  if (padded.find(std::string(",") + shell::kPageScheme + ",") != std::string::npos) return;
  if (!list.empty()) list += ",";
  list += shell::kPageScheme;
  g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", list.c_str(), TRUE);
}

Status reveal_in_file_manager(const fs::path& file) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      g_free(uri);
      if (reply) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  }
  // No file manager answers on the bus: open the folder that holds the file instead.
  log::info(kTarget, "No file manager showed {} ({}); opening its folder.", file.string(),
            err ? err->message : "no session bus");
  if (err) g_error_free(err);
  return shell::opener::reveal(file);
}

Status open_in_default_app(const fs::path& file) {
  return shell::opener::open_path(file);
}

std::optional<fs::path> xdg_videos_folder() {
  return special_dir(G_USER_DIRECTORY_VIDEOS, "Videos");
}

std::optional<fs::path> xdg_desktop_folder() {
  return special_dir(G_USER_DIRECTORY_DESKTOP, "Desktop");
}

Result<std::optional<fs::path>> ask_save_path(const SaveDialog& d) {
  auto* ask = new Ask;
  auto future = ask->answer.get_future();
  bool posted = shell::post_to_main([ask, d] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + d.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    std::error_code ec;
    if (d.start_folder && fs::is_directory(*d.start_folder, ec))
      gtk_file_chooser_set_current_folder(chooser, d.start_folder->c_str());
    gtk_file_chooser_set_current_name(chooser, d.proposed_name.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), ask);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) {
    delete ask;
    return make_error("channel closed");
  }
  return future.get();
}

}  // namespace pravik::library
