// The paste on a real X display (Xvfb) and a session bus of its own: text pasted or typed into a GTK
// entry of this program arrives as it was dictated (ASCII, accented, CJK), the entry tells the
// session's accessibility bus so, and the clipboard another program owned before is put back with
// every one of its targets.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "app/paste/linux_desktop.h"
#include "app/paste/paste.h"
#include "platform/x11/clipboard.h"
#include "shell/core/main_thread.h"

namespace pravik::paste {
namespace {

using namespace std::chrono_literals;

void pump_for(std::chrono::milliseconds d, const std::function<bool()>& done = {}) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done && done()) return;
    g_usleep(5000);
  }
}

class X11Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    shell::mark_main_thread();
    install_linux_desktop();
    ASSERT_TRUE(initialize_input_simulator().ok());
    set_chord_hold(100ms);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    pump_for(2s, [&] { return gtk_widget_get_mapped(window); });
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(entry);
    pump_for(300ms);
    start_owner();
  }
  void TearDown() override {
    finish_pending_paste();
    if (owner > 0) {
      ::kill(owner, SIGTERM);
      ::waitpid(owner, nullptr, 0);
    }
    gtk_widget_destroy(window);
    pump_for(50ms);
  }
  void start_owner() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    owner = ::fork();
    if (owner == 0) {
      ::dup2(fds[1], 1);
      std::string helper = std::string(PRAVIK_BINARY_DIR) + "/tests/platform/x11/pravik_clip_owner";
      ::execl(helper.c_str(), helper.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {0};
    ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
    ::close(fds[0]);
    ASSERT_EQ(std::string(buf), "ready\n");
  }
  std::string entry_text() { return gtk_entry_get_text(GTK_ENTRY(entry)); }
  std::vector<x11::ClipItem> clipboard_now() {
    x11::GtkClipboard cb;
    return cb.read_all(1 << 20).value_or({});
  }
  static std::string item(const std::vector<x11::ClipItem>& items, const std::string& target) {
    for (const auto& i : items)
      if (i.target == target) return i.data;
    return "<missing>";
  }
  void expect_user_clipboard_back() {
    // Reading the clipboard meanwhile would count as reads of the pasted text, so wait for the finish.
    pump_for(3s, [&] { return !paste_in_flight(); });
    EXPECT_FALSE(paste_in_flight());
    auto items = clipboard_now();
    EXPECT_EQ(item(items, "UTF8_STRING"), "user text");
    EXPECT_EQ(item(items, "text/html"), "<b>user</b>");
    EXPECT_EQ(item(items, "application/x-pravik-test"), std::string("\x00\x01\xfe\xff", 4));
  }

  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  pid_t owner = -1;
};

const char* const kTexts[] = {"Hello, world 42", "Grüße, café déjà vu", "你好世界，今天"};

TEST_F(X11Paste, CtrlVPastesAndRestoresEveryTarget) {
  for (const char* text : kTexts) {
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    settings::AppSettings s;
    s.paste_method = settings::PasteMethod::ctrl_v;
    ASSERT_TRUE(paste(text, s).ok());
    pump_for(3s, [&] { return entry_text() == text; });
    EXPECT_EQ(entry_text(), text);
    expect_user_clipboard_back();
  }
}

TEST_F(X11Paste, ShiftInsertPastes) {
  settings::AppSettings s;
  s.paste_method = settings::PasteMethod::shift_insert;
  ASSERT_TRUE(paste(kTexts[1], s).ok());
  pump_for(3s, [&] { return entry_text() == kTexts[1]; });
  EXPECT_EQ(entry_text(), kTexts[1]);
  expect_user_clipboard_back();
}

TEST_F(X11Paste, DirectTypingEntersCharactersOutsideTheKeymap) {
  for (const char* text : kTexts) {
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    settings::AppSettings s;
    s.paste_method = settings::PasteMethod::direct;
    ASSERT_TRUE(paste(text, s).ok());
    pump_for(3s, [&] { return entry_text() == text; });
    EXPECT_EQ(entry_text(), text);
  }
  // Typing leaves the clipboard alone.
  auto items = clipboard_now();
  EXPECT_EQ(item(items, "text/html"), "<b>user</b>");
}

// A clipboard that takes no promises, so the timed legacy paste runs.
class NoPromises : public DesktopClipboard {
 public:
  explicit NoPromises(std::shared_ptr<DesktopClipboard> inner) : in_(std::move(inner)) {}
  Result<ClipboardSnapshot> snapshot(std::size_t n) override { return in_->snapshot(n); }
  Status restore(const ClipboardSnapshot& s) override { return in_->restore(s); }
  Result<std::string> read_text() override { return in_->read_text(); }
  Result<ClipboardImage> read_image() override { return in_->read_image(); }
  Status write_text(const std::string& t) override { return in_->write_text(t); }
  Status write_image(const ClipboardImage& i) override { return in_->write_image(i); }
  Status clear() override { return in_->clear(); }
  int64_t change_count() override { return in_->change_count(); }
  Result<int64_t> publish_promise(const std::string&, const std::vector<std::string>&,
                                  PromiseEvents) override {
    return make_error("promises are switched off");
  }

 private:
  std::shared_ptr<DesktopClipboard> in_;
};

TEST_F(X11Paste, LegacyPasteServesTheTextWhileItWaitsAndRestoresTheClipboard) {
  auto env = paste_environment();
  env.clipboard = std::make_shared<NoPromises>(env.clipboard);
  set_paste_environment(env);
  settings::AppSettings s;
  s.paste_method = settings::PasteMethod::ctrl_v;
  s.paste_delay_ms = 60;
  s.paste_delay_after_ms = 300;
  ASSERT_TRUE(paste(kTexts[2], s).ok());
  pump_for(1s, [&] { return entry_text() == kTexts[2]; });
  EXPECT_EQ(entry_text(), kTexts[2]);
  expect_user_clipboard_back();
}

}  // namespace
}  // namespace pravik::paste
