// A small GTK program with one text field, for the paste panel's display test: it writes what the
// field holds to the file named by its argument after every change, and quits on SIGTERM.
#include <gtk/gtk.h>

#include <fstream>
#include <string>

namespace {

std::string g_out;

void on_changed(GtkEditable* e, gpointer) {
  gchar* t = gtk_editable_get_chars(e, 0, -1);
  std::ofstream(g_out, std::ios::trunc) << (t ? t : "");
  g_free(t);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  g_out = argv[1];
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(w), 420, 80);
  gtk_window_move(GTK_WINDOW(w), 40, 40);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(w), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
  std::ofstream(g_out + ".ready") << "1";
  gtk_main();
  return 0;
}
