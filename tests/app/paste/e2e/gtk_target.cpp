// A GTK text field of the paste suite, as its own process: writes the field's text to the file
// argv[1] whenever it changes (through a temporary file, so a reader never sees half of it). The
// window's title is argv[2].
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_out;

void changed(GtkEditable* editable, gpointer) {
  const std::string tmp = g_out + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
    std::fputs(text, f);
    std::fclose(f);
    std::rename(tmp.c_str(), g_out.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE TITLE\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
