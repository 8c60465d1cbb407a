// The annotation editor and the large view of a shot in the real application on a virtual display
// with a window manager: marks drawn with the real pointer and keys reach the copied PNG, and a
// story shot opens large and closes. A program of its own, since both are pages.
#include "capture_scene.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::wait_until;
using namespace pravik::testing::capture_scene;

// Runs a script in a window's page and gives its JSON answer, or "" when it failed.
std::string ask_window(pravik::shell::Shell* shell, const std::string& label, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([shell, label, script, answer] {
    shell->evaluate(label, script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return future.get();
}

// Where a window's page begins on the screen.
std::optional<std::pair<int, int>> page_origin(pravik::shell::Shell* shell, const std::string& label) {
  auto at = pravik::shell::run_on_main<std::optional<std::pair<int, int>>>(
      [shell, label]() -> std::optional<std::pair<int, int>> {
        WebKitWebView* v = shell->web_view(label);
        GdkWindow* w = v ? gtk_widget_get_window(GTK_WIDGET(v)) : nullptr;
        if (!w) return std::nullopt;
        int x = 0, y = 0;
        gdk_window_get_origin(w, &x, &y);
        return std::pair{x, y};
      });
  return at ? *at : std::nullopt;
}

bool window_visible(pravik::shell::Shell* shell, const std::string& label) {
  auto v = pravik::shell::run_on_main<bool>([shell, label] {
    auto r = shell->is_visible(label);
    return r && *r;
  });
  return v && *v;
}

void save_screen(const std::string& name) {
  auto screen = pravik::platform::screen::open_x11_screen();
  if (!screen) return;
  if (auto shown = (*screen)->grab(std::nullopt)) {
    pravik::capture::Rgba picture{shown->width, shown->height, std::move(shown->rgba)};
    (void)pravik::capture::write_png_file(fs::path(PRAVIK_BINARY_DIR) / name, picture);
  }
}

// Draws a window's page as the web engine painted it, for a person to look at.
void snapshot_window(pravik::shell::Shell* shell, const std::string& label, const std::string& name) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto drawn = std::make_shared<std::promise<bool>>();
  const fs::path png = fs::path(PRAVIK_BINARY_DIR) / name;
  (void)pravik::shell::run_on_main<bool>([shell, label, png, drawn] {
    shell->snapshot(label, [png, drawn](cairo_surface_t* s) {
      drawn->set_value(s && cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS);
    });
    return true;
  });
  (void)drawn->get_future().wait_for(std::chrono::seconds(10));
}

void type_text(Display* d, const std::string& text) {
  for (char c : text) {
    const std::string name = c == ' ' ? "space" : std::string(1, c);
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = XKeysymToKeycode(d, sym);
    const bool upper = std::isupper(static_cast<unsigned char>(c));
    const KeyCode shift = XKeysymToKeycode(d, 0xffe1);
    if (upper) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (upper) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The whole screen in the annotation editor: an arrow, a box and a word drawn with the real
// pointer and keys, then Copy: the clipboard gets a PNG of the screen's size marked as a
// screenshot, with the marks' red in it, and the window closes.
int editor_steps(pravik::shell::Shell* shell, const fs::path& work) {
  using pravik::capture::CaptureKind;
  CaptureTarget target(work);
  if (!target.started()) return 50;
  if (!target.wait_drawn()) return 51;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 52;
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};

  pravik::capture::start_capture_action(CaptureKind::annotatescreen);
  std::string label;
  if (!wait_until([&] {
        auto labels =
            pravik::shell::run_on_main<std::vector<std::string>>([shell] { return shell->window_labels(); });
        if (!labels) return false;
        for (const auto& l : *labels)
          if (l.rfind("annotation_editor_", 0) == 0) label = l;
        return !label.empty();
      }))
    return 53;
  if (!wait_until([&] { return window_visible(shell, label); })) return 54;
  // The picture is drawn once the canvas has the screen's size.
  if (!wait_until(
          [&] { return ask_window(shell, label, "document.querySelector('canvas')?.width ?? 0") != "0"; }))
    return 55;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto origin = page_origin(shell, label);
  if (!origin) return 56;
  const std::string rect = ask_window(
      shell, label,
      "(() => { const r = document.querySelector('canvas').getBoundingClientRect();"
      " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })()");
  int cl = 0, ct = 0, cw = 0, ch = 0;
  if (std::sscanf(rect.c_str(), "[%d,%d,%d,%d]", &cl, &ct, &cw, &ch) != 4 || cw < 100) return 57;
  const int x0 = origin->first + cl, y0 = origin->second + ct;
  auto at = [&](double fx, double fy) { return std::pair{x0 + int(fx * cw), y0 + int(fy * ch)}; };
  // A busy machine answers scripts late: each press is tried until it lands, and a press whose
  // answer came too late is not made twice (the page remembers what was pressed).
  auto press_tool = [&](const std::string& name) {
    const std::string script = "(() => { window.pressed = window.pressed || {}; if (window.pressed['" + name +
                               "']) return true; const b = [...document.querySelectorAll('button')].find(b "
                               "=> b.textContent.trim() === '" +
                               name + "'); if (!b || b.disabled) return false; window.pressed['" + name +
                               "'] = true; b.click(); return true; })()";
    return wait_until([&] { return ask_window(shell, label, script) == "true"; });
  };
  // An arrow to the squares, a box round the words.
  if (!press_tool("Arrow")) return 58;
  auto [ax, ay] = at(0.55, 0.45);
  auto [bx, by] = at(0.25, 0.12);
  drag(d, ax, ay, bx, by);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!press_tool("Box")) return 59;
  auto [cx, cy] = at(0.03, 0.14);
  auto [ex, ey] = at(0.45, 0.24);
  drag(d, cx, cy, ex, ey);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!press_tool("Text")) return 60;
  auto [tx, ty] = at(0.56, 0.47);
  move_pointer(d, tx, ty);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (!wait_until(
          [&] { return ask_window(shell, label, "document.querySelectorAll('.ed-text').length") == "1"; }))
    return 70;
  type_text(d, "Look here");
  std::string typed;
  if (!wait_until([&] {
        typed = ask_window(shell, label, "document.querySelector('.ed-text')?.value ?? ''");
        return typed == "\"Look here\"";
      })) {
    std::fprintf(stderr, "The text box holds %s\n", typed.c_str());
    return 71;
  }
  snapshot_window(shell, label, "capture-editor-typing.png");
  const KeyCode enter = XKeysymToKeycode(d, 0xff0d);
  XTestFakeKeyEvent(d, enter, True, CurrentTime);
  XTestFakeKeyEvent(d, enter, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  move_pointer(d, 5, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  save_screen("capture-editor-screen.png");
  snapshot_window(shell, label, "capture-editor.png");
  const std::string marks = ask_window(shell, label, "document.querySelectorAll('.ed-text').length");
  if (!pravik::capture::editor_entry(label) || !pravik::capture::editor_entry(label)->unkept) return 61;
  (void)marks;

  // Copy: the window closes and the clipboard holds the marked-up screen.
  if (!press_tool("Copy") && pravik::capture::editor_entry(label)) return 62;
  if (!wait_until([&] { return !pravik::capture::editor_entry(label); })) return 63;
  const std::string png = clipboard_as(work, "image/png");
  auto copied = pravik::capture::decode_png(png);
  if (!copied) return 64;
  auto screen = pravik::platform::screen::open_x11_screen();
  if (!screen) return 65;
  auto bounds = (*screen)->bounds();
  if (!bounds || copied->width != bounds->width || copied->height != bounds->height) return 66;
  if (png.find("Screenshot") == std::string::npos) return 67;
  // The marks' red (#e5322d) is in the picture.
  int red = 0;
  for (std::size_t i = 0; i + 3 < copied->pixels.size(); i += 4)
    if (copied->pixels[i] > 200 && copied->pixels[i + 1] < 80 && copied->pixels[i + 1] > 30 &&
        copied->pixels[i + 2] < 80 && copied->pixels[i + 2] > 25)
      ++red;
  if (red < 200) {
    std::fprintf(stderr, "Only %d red pixels in the copy\n", red);
    return 68;
  }
  if (!wait_until([&] { return !window_visible(shell, label); })) return 69;
  return 42;
}

// A story screenshot shown large while a dictation records (as far as the view is concerned), then
// closed again with a null show.
int large_steps(pravik::shell::Shell* shell, const fs::path& work) {
  auto data = pravik::app_data_dir();
  if (!data) return 80;
  pravik::capture::LargeViewHooks h;
  h.dictation_recording = [] { return true; };
  h.data_dir = [d = *data] { return std::optional<fs::path>(d); };
  h.emit = [](const pravik::commands::PageEvent& e, std::string_view w) {
    (void)pravik::commands::emit_to(w, e);
  };
  pravik::capture::set_large_view_hooks(h);
  const uint64_t session = pravik::capture::next_dictation_session();
  // A picture with the target's pattern: coloured squares on white, 1200 x 700.
  pravik::capture::Rgba img{1200, 700, std::vector<uint8_t>(1200 * 700 * 4, 255)};
  const uint8_t colours[4][3] = {{230, 25, 25}, {25, 180, 50}, {25, 75, 230}, {230, 205, 25}};
  for (int i = 0; i < 8; ++i)
    for (int y = 60; y < 260; ++y)
      for (int x = 40 + i * 140; x < 160 + i * 140 && x < 1200; ++x)
        for (int c = 0; c < 3; ++c) img.pixels[(std::size_t(y) * 1200 + x) * 4 + c] = colours[i % 4][c];
  const fs::path picture = work / "shot.png";
  if (!pravik::capture::write_png_file(picture, img)) return 81;
  if (!pravik::capture::add_story_shot(*data, session, 500, picture)) return 82;
  if (!pravik::capture::story_show_large(1u)) return 83;
  if (!wait_until([&] { return window_visible(shell, pravik::capture::kLargeLabel); })) return 84;
  if (!wait_until([&] {
        return ask_window(shell, pravik::capture::kLargeLabel,
                          "document.querySelector('.lv-picture')?.naturalWidth ?? 0") == "1200";
      }))
    return 85;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  save_screen("capture-large-screen.png");
  snapshot_window(shell, pravik::capture::kLargeLabel, "capture-large.png");
  if (pravik::capture::story_show_large(std::nullopt)) return 86;
  if (!wait_until([&] { return !window_visible(shell, pravik::capture::kLargeLabel); })) return 87;
  (void)pravik::capture::take_story_session();
  return 42;
}

}  // namespace

TEST(CaptureDisplay, TheEditorMarksUpAndCopiesTheScreen) {
  if (!pravik::config::AssetTable::compiled().find(pravik::capture::kEditorPage))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("capture-editor");
  onboarded_home(home);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = run_with_steps(
      "drive the editor",
      [work](pravik::shell::Shell* shell) {
        const int editor = editor_steps(shell, work);
        return editor == 42 ? large_steps(shell, work) : editor;
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42) << "5x-6x: the editor; 8x: the large view; -1: hung";
}

namespace {

// A small area in the editor: its window opens at its narrowest, every button of the tool bar is
// whole inside it (the bar wraps rather than cutting Copy off), and Ctrl+C says Copied before the
// window goes. Drawn to capture-editor-narrow.png and capture-editor-copied.png.
int narrow_steps(pravik::shell::Shell* shell, const fs::path& work) {
  pravik::capture::Rgba small{300, 160, std::vector<uint8_t>(300 * 160 * 4, 255)};
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) small.pixels[i + 1] = 120;
  const fs::path png = work / "area.png";
  if (!pravik::capture::write_png_file(png, small)) return 50;
  auto label = pravik::capture::open_annotation_editor(png, std::nullopt, 1.0);
  if (!label) return 51;
  if (!wait_until([&] { return window_visible(shell, *label); })) return 52;
  if (!wait_until(
          [&] { return ask_window(shell, *label, "document.querySelector('canvas')?.width ?? 0") == "300"; }))
    return 53;
  const std::string width = ask_window(shell, *label, "window.innerWidth");
  if (std::stoi(width.empty() ? "0" : width) > 600) {
    std::fprintf(stderr, "The editor opened %s px wide\n", width.c_str());
    return 54;
  }
  // Each button lies inside the window and shows its whole label.
  const std::string cut =
      ask_window(shell, *label,
                 "JSON.stringify([...document.querySelectorAll('.ed-bar button')].filter(b => { const r = "
                 "b.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth || r.bottom > "
                 "document.querySelector('.ed-stage').getBoundingClientRect().top + 1 || b.scrollWidth > "
                 "b.clientWidth + "
                 "1; }).map(b => b.textContent || b.getAttribute('aria-label')))");
  snapshot_window(shell, *label, "capture-editor-narrow.png");
  if (cut != "\"[]\"") {
    std::fprintf(stderr, "Cut off in a %s px window: %s\n", width.c_str(), cut.c_str());
    return 55;
  }
  if (ask_window(shell, *label,
                 "[...document.querySelectorAll('.ed-bar button')].some(b => b.textContent === 'Copy') && "
                 "[...document.querySelectorAll('.ed-bar button')].some(b => b.textContent === 'Save to "
                 "Pictures')") != "true")
    return 56;

  // Ctrl+C from the keyboard: the page says Copied, then the window closes.
  ask_window(shell, *label,
             "window.said = []; new MutationObserver(() => { const n = document.querySelector('.ed-notice'); "
             "if (n) window.said.push(n.textContent); }).observe(document.body, {subtree: true, childList: "
             "true, characterData: true}); true");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 57;
  const KeyCode ctrl = XKeysymToKeycode(d, 0xffe3), c = XKeysymToKeycode(d, 'c');
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, c, True, CurrentTime);
  XTestFakeKeyEvent(d, c, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
  bool said =
      wait_until([&] { return ask_window(shell, *label, "window.said.includes('Copied')") == "true"; });
  if (said) snapshot_window(shell, *label, "capture-editor-copied.png");
  if (!said && pravik::capture::editor_entry(*label)) return 58;
  if (!said) return 59;
  if (!wait_until([&] { return !pravik::capture::editor_entry(*label); })) return 60;
  if (clipboard_as(work, "image/png").empty()) return 61;
  return 42;
}

}  // namespace

TEST(CaptureDisplay, ASmallAreaShowsTheWholeToolBarAndCopySaysCopied) {
  if (!pravik::config::AssetTable::compiled().find(pravik::capture::kEditorPage))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("capture-editor-narrow");
  onboarded_home(home);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = run_with_steps(
      "drive the editor", [work](pravik::shell::Shell* shell) { return narrow_steps(shell, work); },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42) << "5x-6x: a step of the narrow editor failed (see above); -1: hung";
}
