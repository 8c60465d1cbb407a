// How long a paste takes from the text handed to paste() until it has arrived in a text window:
// a GTK entry of this program, on the X display or Wayland compositor of the session (run it under
// xvfb-run, or tests/platform/wayland/with_sway.sh). For 50 and 500 characters, per paste method
// that the entry understands. Prints the median of a few rounds; asserts nothing.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/paste/linux_desktop.h"
#include "app/paste/paste.h"
#include "shell/core/main_thread.h"

using namespace pravik;
using Clock = std::chrono::steady_clock;

namespace {

void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end && !done()) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(500);
  }
}

std::string sample(std::size_t chars) {
  const std::u32string base = U"Dictated text, with café and 你好 in it. ";
  std::u32string out;
  while (out.size() < chars) out += base[out.size() % base.size()];
  std::string utf8;
  for (char32_t c : out) {
    if (c < 0x80) {
      utf8 += char(c);
    } else if (c < 0x800) {
      utf8 += char(0xC0 | (c >> 6));
      utf8 += char(0x80 | (c & 0x3F));
    } else {
      utf8 += char(0xE0 | (c >> 12));
      utf8 += char(0x80 | ((c >> 6) & 0x3F));
      utf8 += char(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "paste_bench: no display (run it under xvfb-run or a Wayland compositor)\n");
    return 1;
  }
  shell::mark_main_thread();
  if (Status st = paste::initialize_input_simulator(); !st.ok()) {
    std::fprintf(stderr, "paste_bench: %s\n", st.message().c_str());
    return 1;
  }
  paste::install_linux_desktop();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }, std::chrono::seconds(3));
  gtk_widget_grab_focus(entry);

  const std::pair<settings::PasteMethod, const char*> methods[] = {
      {settings::PasteMethod::ctrl_v, "ctrl_v"},
      {settings::PasteMethod::shift_insert, "shift_insert"},
      {settings::PasteMethod::direct, "direct"},
  };
  std::printf("%-14s %6s %12s %10s\n", "method", "chars", "median ms", "arrived");
  for (std::size_t chars : {50u, 500u}) {
    std::string text = sample(chars);
    for (const auto& [method, name] : methods) {
      std::vector<double> ms;
      int arrived = 0;
      for (int round = 0; round < 5; ++round) {
        paste::finish_pending_paste();
        gtk_entry_set_text(GTK_ENTRY(entry), "");
        settings::AppSettings s;
        s.paste_method = method;
        auto start = Clock::now();
        if (!paste::paste(text, s).ok()) continue;
        pump_until([&] { return text == gtk_entry_get_text(GTK_ENTRY(entry)); }, std::chrono::seconds(5));
        auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (text == gtk_entry_get_text(GTK_ENTRY(entry))) {
          ++arrived;
          ms.push_back(took);
        }
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%-14s %6zu %12.1f %7d/5\n", name, chars, ms.empty() ? -1.0 : ms[ms.size() / 2], arrived);
    }
  }
  paste::finish_pending_paste();
  return 0;
}
