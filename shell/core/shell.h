// The desktop shell on GTK 3 and WebKitGTK: windows by label, each with one web view that loads its
// page through the "pravik" scheme from the page source it is given, the page bridge (script messages
// in, scripts out), the window and run callbacks, and the main loop. Only one Shell exists per
// process and it lives on the main thread; a headless run never creates one, so it never opens a
// display.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/core/bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _cairo_surface cairo_surface_t;  // NOLINT(readability-identifier-naming): cairo's own name
typedef struct _GInputStream GInputStream;
struct _XDisplay;  // Xlib's Display

namespace pravik::shell {

inline constexpr const char* kPageScheme = "pravik";
inline constexpr const char* kPageOrigin = "pravik://localhost";

// Where the web views keep their storage (local storage, databases) and their cache. Unset: the web
// engine's own per-user folders for this program.
struct WebDataFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> cache;
};

// One file of the page scheme, as the page source answers a request path.
struct PageFile {
  std::vector<unsigned char> bytes;
  std::string mime;
  std::string content_security_policy;  // set for pages
  // Served from this file instead of `bytes`, in pieces and with Range requests answered: for files
  // too large to hold in memory (recordings). The source has checked that it may be served; the
  // shell opens it without waiting (a FIFO or a device is refused) and reads it off the main thread.
  std::optional<std::filesystem::path> file;
  std::uint64_t max_bytes = UINT64_MAX;  // a larger `file` is refused
};
using PageSource = std::function<Result<PageFile>(std::string_view request_path)>;

// What the application hands the shell at start-up.
struct ShellConfig {
  PageSource pages;                   // answers every request of the page scheme
  ServiceAccessCheck service_access;  // which window may call which service command
  // The icon of every window: 32 x 32 RGBA, rows top to bottom; none leaves the toolkit's default.
  const std::array<std::uint8_t, 32 * 32 * 4>* window_icon = nullptr;
  // How long a window whose page kept stopping shows why before its page is loaded once more.
  std::chrono::milliseconds page_retry_wait = std::chrono::seconds(60);
};

struct WindowOptions {
  std::string label;
  std::string page = "/index.html";  // asset-table key of the page
  std::string title = "Pravik";
  int width = 960;
  int height = 680;
  bool visible = false;
  bool resizable = true;
  bool decorated = true;
  bool panel = false;  // a floating panel that never takes the focus from other applications
  bool always_on_top = false;
  bool transparent = false;
};

// The look a window is given: the desktop's colour scheme, or light or dark whatever the desktop says.
enum class ThemeChoice { system, light, dark };
// Whether `choice` draws dark. `system` follows the desktop's colour scheme as the settings portal
// gives it (1 prefers dark, 2 prefers light, anything else no preference) and, without a preference,
// what the toolkit's own settings said when the shell started.
bool theme_is_dark(ThemeChoice choice, std::optional<std::uint32_t> desktop_scheme, bool toolkit_default);

// Whether this process's windows are X11 windows of Xwayland beside a Wayland compositor: chosen
// as the shell starts where the compositor has no layer-shell protocol (GNOME's). The X server then
// knows only the windows of its own clients, never which Wayland window is in front.
bool windows_on_xwayland();
// The X display of this process's windows where that X server knows the whole desktop (which
// window is in front, where the pointer is): on X11, and not through Xwayland. Null elsewhere.
_XDisplay* whole_desktop_xdisplay();

enum class WindowEventKind { close_requested, focused, unfocused, theme_changed };
struct WindowEvent {
  WindowEventKind kind;
  bool dark = false;  // theme_changed
};
enum class RunEventKind { ready, reopen, exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  bool has_visible_windows = false;  // reopen
  int exit_code = 0;                 // exit
};

class Shell {
 public:
  // Call-back for a window event; for close_requested, return true to cancel the close.
  using WindowEventFn = std::function<bool(const std::string& label, const WindowEvent& event)>;
  using RunEventFn = std::function<void(const RunEvent& event)>;

  // Opens the display (fails with a sentence when there is none) and sets up the page scheme.
  static Result<std::shared_ptr<Shell>> create(ShellConfig config, std::shared_ptr<const CallHandler> calls,
                                               std::shared_ptr<ServiceRegistry> services,
                                               const WebDataFolders& web_data = {});
  ~Shell();

  std::shared_ptr<Bridge> bridge() const { return bridge_; }

  // A page whose engine process stops by itself is loaded again, up to this many times in a row
  // with less than the window between one stop and the next; after that the window says so and
  // loads it again once the config's page_retry_wait has passed.
  static constexpr int kPageRestarts = 3;
  static constexpr std::int64_t kPageRestartWindowUs = 60'000'000;

  void set_window_event_callback(WindowEventFn fn) { window_events_ = std::move(fn); }
  void set_run_event_callback(RunEventFn fn) { run_events_ = std::move(fn); }

  // Window operations; call on the main thread (post_to_main from elsewhere).
  Status create_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  Status show(const std::string& label);
  Status hide(const std::string& label);
  Status focus(const std::string& label);
  Status unminimize(const std::string& label);
  Status close(const std::string& label);  // destroys the window, without asking
  Result<bool> is_visible(const std::string& label) const;
  Result<bool> is_dark(const std::string& label) const;
  // Gives the window its theme; its page's colour scheme follows.
  Status set_theme(const std::string& label, ThemeChoice choice);
  GtkWidget* native_window(const std::string& label) const;
  WebKitWebView* web_view(const std::string& label) const;

  // Runs a script in a window's page and hands its result (as JSON text) to `done`, on the main
  // thread. Meant for tests and diagnostics.
  void evaluate(const std::string& label, const std::string& script,
                std::function<void(Result<std::string>)> done);
  // Draws the visible part of a window's page; `done` receives nothing when it could not be drawn.
  void snapshot(const std::string& label, std::function<void(cairo_surface_t*)> done);

  // Runs the main loop until quit(); returns the exit code.
  int run();
  void quit(int exit_code = 0);

  // The shell of this process, if one exists.
  static Shell* current();

 private:
  struct Window;
  Shell(ShellConfig config, std::shared_ptr<const CallHandler> calls,
        std::shared_ptr<ServiceRegistry> services);
  Window* find(const std::string& label) const;
  Window* find_view(std::uint64_t id) const;
  void send_script(std::uint64_t view_id, std::string script);
  void register_scheme();

  ShellConfig config_;
  WebKitWebContext* web_context_ = nullptr;  // the web views' context; owned when not the default one
  bool own_web_context_ = false;
  std::shared_ptr<Bridge> bridge_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  WindowEventFn window_events_;
  RunEventFn run_events_;
  std::uint64_t next_view_id_ = 1;
  int exit_code_ = 0;
  bool quitting_ = false;
  bool toolkit_prefers_dark_ = false;  // the toolkit's setting before this program changed it

  friend struct ShellCallbacks;
};

// A piece of an open file that an answer streams; it owns the descriptor.
struct FilePiece {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FilePiece() = default;
  FilePiece(const FilePiece&) = delete;
  FilePiece& operator=(const FilePiece&) = delete;
  ~FilePiece();
};

// For the scheme handler and tests: how the shell answers one page request. `range` is the
// request's Range header, empty when it has none.
struct SchemeAnswer {
  int status = 200;  // 200, 206 (a part of a file), 416 (a range past its end), 404 (an error)
  std::string mime;
  std::vector<unsigned char> body;
  std::shared_ptr<FilePiece> file;                           // the body instead, when the source named a file
  std::vector<std::pair<std::string, std::string>> headers;  // Accept-Ranges, Content-Range
  std::string content_security_policy;
  std::string error;
};
SchemeAnswer answer_page_request(const PageSource& pages, std::string_view path, std::string_view range = {});

// A stream of the piece's bytes, read from the file as the reader asks (never all at once); the
// caller owns the reference.
GInputStream* file_piece_stream(std::shared_ptr<FilePiece> piece);

}  // namespace pravik::shell
