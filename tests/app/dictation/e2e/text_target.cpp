// A GTK program of its own that stands for the user's application in the end-to-end tests: one
// text field whose text is written to a file at every change, and a second file that says the
// window has the keyboard ("in" or "out"; every change is also added as a line to FOCUS_FILE.log).
// Usage: text_target TEXT_FILE FOCUS_FILE
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_text_file, g_focus_file;

void write_file(const std::string& path, const char* text) {
  const std::string part = path + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(part.c_str(), path.c_str());
  }
}

void on_changed(GtkEditable* e, gpointer) {
  write_file(g_text_file, gtk_entry_get_text(GTK_ENTRY(e)));
}

gboolean on_focus(GtkWidget*, GdkEvent* e, gpointer) {
  const char* state = e->type == GDK_FOCUS_CHANGE && e->focus_change.in ? "in" : "out";
  write_file(g_focus_file, state);
  if (FILE* f = std::fopen((g_focus_file + ".log").c_str(), "a")) {
    std::fprintf(f, "%s\n", state);
    std::fclose(f);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TEXT_FILE FOCUS_FILE\n", argv[0]);
    return 2;
  }
  g_text_file = argv[1];
  g_focus_file = argv[2];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Notes");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
