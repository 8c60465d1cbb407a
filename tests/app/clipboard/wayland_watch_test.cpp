// The clipboard history on a Wayland session (a headless sway): a copy by another program is filed
// although no window of ours has the focus, and the history's own pastes are not.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "app/clipboard/linux_desktop.h"
#include "app/clipboard/service.h"
#include "app/paste/linux_desktop.h"
#include "platform/wayland/desktop.h"
#include "shell/core/main_thread.h"
#include "support/temp_dir.h"

namespace pravik::clipboard {
namespace {

using namespace std::chrono_literals;

std::size_t filed(ClipboardService& service) {
  auto all = service.store().list_clips("", std::nullopt, std::nullopt);
  return all ? all->size() : 0;
}

void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
}

TEST(ClipboardWayland, AnotherProgramsCopyIsFiledWithoutTheFocus) {
  shell::mark_main_thread();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no Wayland display";
  ASSERT_NE(paste::wayland_clipboard(), nullptr) << "the compositor offers no data-control";
  testing::TempDir data("clip-wayland");
  auto service = std::make_shared<ClipboardService>(data.path(), linux_clipboard_desktop(data.path()));
  ASSERT_TRUE(service->store().prepare());
  start_clipboard_watcher(service);

  auto other = wayland::Desktop::connect();
  ASSERT_TRUE(other.ok()) << other.message();
  ASSERT_TRUE((*other)->write_text("Copied in another program").ok());
  pump_until([&] { return filed(*service) == 1; });
  auto clips = service->store().list_clips("", std::nullopt, std::nullopt);
  ASSERT_TRUE(clips && clips->size() == 1u);
  EXPECT_EQ(clips->front().text, "Copied in another program");
  EXPECT_EQ(clips->front().kind, ClipKind::text);

  // The paste's own clipboard writes go through the same connection and are never filed.
  ASSERT_TRUE(paste::wayland_clipboard()->write_text("written by the paste").ok());
  pump_until([] { return false; }, 800ms);
  EXPECT_EQ(filed(*service), 1u);

  ASSERT_TRUE((*other)->write_text("A second copy").ok());
  pump_until([&] { return filed(*service) == 2; });
  EXPECT_EQ(filed(*service), 2u);
  // The filing worker sweeps the store after the row appears, opening it again; its job holds the
  // service until it is done, and the scratch folder must outlive that.
  pump_until([&] { return service.use_count() <= 2; });
}

}  // namespace
}  // namespace pravik::clipboard
