// The Speech models view in the real application on a virtual display. The model download host is
// a server of the test on 127.0.0.1 that serves the shipped demo model as "Whisper Small" and holds
// the second half back until the page has shown the progress; the model must then arrive byte for
// byte (same SHA-256), become the model in use and load, and be deleted once the desktop's question is
// answered. A download the host refuses must show a readable notice. Screenshots go to the build folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/config/assets.h"
#include "app/models/digest.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "test_server.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string row(const std::string& id) {
  return "document.querySelector('[data-model=\"" + id + "\"]')";
}
std::string click_in_row(const std::string& id, const std::string& label) {
  return "[...(" + row(id) + "?.querySelectorAll('button') ?? [])].find(b => b.innerText.trim() === '" +
         label + "' || b.getAttribute('aria-label') === '" + label + "')?.click() !== undefined";
}

// Waits for the desktop's question dialog titled `title`, draws it into `png` and answers yes.
bool answer_question(const fs::path& png, const std::string& title) {
  for (int i = 0; i < 100; ++i) {
    auto done = pravik::shell::run_on_main<bool>([&] {
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
            title ==
                (gtk_window_get_title(GTK_WINDOW(w->data)) ? gtk_window_get_title(GTK_WINDOW(w->data)) : ""))
          found = GTK_WIDGET(w->data);
      }
      g_list_free(windows);
      if (!found || gtk_widget_get_allocated_width(found) <= 1) return false;
      cairo_surface_t* surface = cairo_image_surface_create(
          CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(found), gtk_widget_get_allocated_height(found));
      cairo_t* cr = cairo_create(surface);
      gtk_widget_draw(found, cr);
      cairo_destroy(cr);
      cairo_surface_write_to_png(surface, png.c_str());
      cairo_surface_destroy(surface);
      gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_YES);
      return true;
    });
    if (done && *done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(ModelsView, DownloadsWithProgressUsesAndDeletesAModel) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("models-view");
  const fs::path data = pravik::testing::private_home(home);
  std::ofstream(data / "settings_store.json") << R"({"settings": {"onboarding_completed": true}})";

  const fs::path source = fs::path(PRAVIK_SOURCE_DIR) / "resources/models/pravik-demo-en.gguf";
  const std::string body = read_all(source);
  ASSERT_GT(body.size(), 1u << 20);
  const fs::path release = fs::path(home.str()) / "release";
  pravik::testing::TestServer server([&](const pravik::testing::Request& req, pravik::testing::Conn& c) {
    if (req.path != "/ggml-small.bin") {
      c.respond(404, "Not Found", {}, "no such model");
      return;
    }
    // Half first, the rest once the page has shown the progress (or after 30 s at most).
    const std::size_t half = body.size() / 2;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n");
    // In chunks, paced, so that the download reports its progress on the way.
    for (std::size_t at = 0; at < half; at += half / 32 + 1) {
      c.send(body.substr(at, std::min(half / 32 + 1, half - at)));
      c.pause(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 300 && !fs::exists(release); ++i) c.pause(std::chrono::milliseconds(100));
    c.send(body.substr(half));
  });
  ::setenv("PRAVIK_MODEL_HOST", server.url().c_str(), 1);

  const fs::path shots = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window("models", [&](pravik::shell::Shell* shell) {
    if (!wait_for(shell, row("pravik-demo-en"))) return pravik::testing::page_failure(shell, 45);
    // The demo model is on the computer from the start, marked as such, and not deletable.
    if (ask_page(shell, "!!" + row("pravik-demo-en") + ".querySelector('.mdl-tag.mdl-demo') && !" +
                            row("pravik-demo-en") + ".querySelector('.mdl-icon-button')") != "true")
      return pravik::testing::page_failure(shell, 46);
    snapshot(shell, shots / "models-view.png");

    // The Whisper family opens to show its downloads.
    (void)ask_page(shell,
                   "document.querySelector('[data-group=\"family:Whisper\"] .mdl-expander').click(); true");
    if (!wait_for(shell, row("small") + " && " + row("medium")))
      return pravik::testing::page_failure(shell, 47);
    (void)ask_page(shell, row("small") + ".scrollIntoView({block: 'center'}); true");
    snapshot(shell, shots / "models-view-family.png");

    // A download the host refuses is said in words.
    (void)ask_page(shell, click_in_row("medium", "Download"));
    if (!wait_for(shell,
                  "document.querySelector('[data-notice=\"download:medium\"]')?.innerText.includes('Whisper "
                  "Medium')"))
      return pravik::testing::page_failure(shell, 48);

    (void)ask_page(shell, click_in_row("small", "Download"));
    if (!wait_for(shell, "Number(" + row("small") +
                             "?.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) >= 40"))
      return pravik::testing::page_failure(shell, 49);
    std::string text = ask_page(shell, row("small") + ".innerText");
    if (text.find('%') == std::string::npos || text.find("Cancel") == std::string::npos)
      return pravik::testing::page_failure(shell, 50);
    (void)ask_page(shell, row("small") + ".scrollIntoView({block: 'center'}); true");
    snapshot(shell, shots / "models-view-download.png");
    std::ofstream(release) << "go";

    if (!wait_for(shell, row("small") + "?.dataset.kind === 'ready'"))
      return pravik::testing::page_failure(shell, 51);
    if (ask_page(shell, row("small") + ".closest('[data-group]').dataset.group") != "\"local\"")
      return pravik::testing::page_failure(shell, 56);
    // What arrived is what was served, byte for byte.
    auto want = pravik::models::sha256_file(source);
    auto got = pravik::models::sha256_file(data / "models" / "ggml-small.bin");
    if (!want.ok() || !got.ok() || *want != *got) return pravik::testing::page_failure(shell, 55);
    (void)ask_page(shell, click_in_row("small", "Use"));
    if (!wait_for(
            shell,
            row("small") +
                "?.dataset.kind === 'active' && "
                "document.querySelector('[data-testid=active-model]').innerText.includes('Loaded and ready') "
                "&& "
                "document.querySelector('[data-testid=active-model]').innerText.includes('Whisper Small')"))
      return pravik::testing::page_failure(shell, 52);
    (void)ask_page(shell,
                   "window.scrollTo(0, 0); document.querySelector('.content')?.scrollTo?.(0, 0); true");
    snapshot(shell, shots / "models-view-active.png");

    // Deleting asks through the desktop's own question; it is drawn to a file and answered.
    (void)ask_page(shell, click_in_row("small", "Delete Whisper Small"));
    if (!answer_question(shots / "models-view-delete.png", "Delete Whisper Small?"))
      return pravik::testing::page_failure(shell, 53);
    if (!wait_for(shell,
                  row("small") + "?.dataset.kind !== 'active' && " +
                      "document.querySelector('[data-testid=active-model]').innerText.includes('None')"))
      return pravik::testing::page_failure(shell, 54);
    return 42;
  });
  server.stop();
  ::unsetenv("PRAVIK_MODEL_HOST");
  EXPECT_EQ(status, 42)
      << "44: the page never came up; 45: the rows never came; 46: the demo model is not marked; "
         "47: the family did not open; 48: no notice for the refused download; 49/50: no progress; "
         "51: the download did not finish; 52: the model did not become active and loaded; "
         "53/54: the delete did not go through; 55: the file differs from the served one; -1: hung";
  EXPECT_FALSE(fs::exists(data / "models" / "ggml-small.bin"));
}
