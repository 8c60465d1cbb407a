// GtkClipboard reads and writes on the main thread.
#include "shell/services/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include "shell/core/main_thread.h"
#include "shell/core/shell.h"

namespace pravik::shell::clipboard {

Status write_text(const std::string& text) {
  if (!Shell::current()) return make_error("The clipboard needs a display");
  auto r = run_on_main<bool>([text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), gint(text.size()));
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return true;
  });
  if (!r) return make_error("The clipboard did not answer in time");
  return {};
}

Result<std::string> read_text() {
  if (!Shell::current()) return make_error("The clipboard needs a display");
  auto r = run_on_main<std::string>([] {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = t ? t : "";
    g_free(t);
    return out;
  });
  if (!r) return make_error("The clipboard did not answer in time");
  return *r;
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("clipboard",
               [](ServiceCall call) { call.reply(unsupported(call, "pages have no clipboard commands")); });
}

}  // namespace pravik::shell::clipboard
