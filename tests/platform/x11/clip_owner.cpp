// Another application on the test display: owns the clipboard with three targets (text, HTML and a
// binary one of its own) until it is ended, and says "ready" once it does.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {
const char* const kTargets[] = {"UTF8_STRING", "text/html", "application/x-pravik-test"};
const std::string kData[] = {"user text", "<b>user</b>", std::string("\x00\x01\xfe\xff", 4)};
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkTargetEntry entries[3];
  for (guint i = 0; i < 3; ++i) entries[i] = {const_cast<gchar*>(kTargets[i]), 0, i};
  gtk_clipboard_set_with_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries, 3,
      [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer) {
        gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                               reinterpret_cast<const guchar*>(kData[info].data()), gint(kData[info].size()));
      },
      nullptr, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
