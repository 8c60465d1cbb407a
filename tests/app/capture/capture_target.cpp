// A small GTK program for the capture display test: a window with a known pattern (coloured
// squares) and one line of large words, placed where the test expects it. It writes "<file>.ready"
// once drawn and quits on SIGTERM.
#include <gtk/gtk.h>

#include <fstream>
#include <string>

#include "support/words_picture.h"

namespace {

std::string g_ready;

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const double colours[4][3] = {{0.9, 0.1, 0.1}, {0.1, 0.7, 0.2}, {0.1, 0.3, 0.9}, {0.9, 0.8, 0.1}};
  for (int i = 0; i < 8; ++i) {
    const auto& c = colours[i % 4];
    cairo_set_source_rgb(cr, c[0], c[1], c[2]);
    cairo_rectangle(cr, 20 + i * 90, 20, 80, 80);
    cairo_fill(cr);
  }
  pravik::testing::draw_words(cr, "QUARTERLY PLAN", 56, 30, 200);
  return TRUE;
}

gboolean mark_ready(gpointer w) {
  // Where the drawing's top-left corner is on the screen, for the test's drags.
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
  std::ofstream(g_ready) << x << " " << y;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  g_ready = std::string(argv[1]) + ".ready";
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Capture target");
  gtk_window_set_default_size(GTK_WINDOW(w), 760, 260);
  gtk_window_move(GTK_WINDOW(w), 100, 100);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(w), area);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
  g_timeout_add(700, mark_ready, area);
  gtk_main();
  return 0;
}
