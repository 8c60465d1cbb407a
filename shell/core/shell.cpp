// The GTK and WebKitGTK side of the shell: windows, web views, the page scheme, script messages in
// and scripts out, window signals and the main loop.
#include "shell/core/shell.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "base/placed_file.h"
#include "platform/wayland/desktop.h"
#include "shell/core/byte_range.h"
#include "shell/core/main_thread.h"

namespace pravik::shell {
namespace {
constexpr std::string_view kTarget = "vakro_app_lib::shell";
Shell* g_current = nullptr;
// Set once before the toolkit opens its display, read from any thread afterwards.
std::atomic<bool> g_on_xwayland{false};

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A compositor without layer-shell (GNOME's) gives every new Wayland toplevel the keyboard, the
// floating panels' too, and lets none of them place itself. The X11 windows of its Xwayland it
// leaves alone where they ask (an override-redirect panel is never focused, and stands where it is
// put), and it passes their clipboard on to Wayland windows. So there, when an X display is at
// hand, the toolkit opens that one: the whole program's, since WebKitGTK draws a page only on the
// display of its process's toolkit, and the panels are pages like the main window. This must be
// settled before the toolkit opens a display. A GDK_BACKEND the user set is left to decide.
void choose_display_backend() {
  if (env_set("GDK_BACKEND") || !env_set("WAYLAND_DISPLAY") || !env_set("DISPLAY")) return;
  if (wayland::compositor_offers("zwlr_layer_shell_v1")) return;
  gdk_set_allowed_backends("x11");
  g_on_xwayland = true;
}

bool open_display() {
  choose_display_backend();
  if (gtk_init_check(nullptr, nullptr)) {
    if (g_on_xwayland)
      log::info(kTarget,
                "The windows run on X11 through Xwayland: this Wayland compositor has no layer-shell, and "
                "would give its own windows the keyboard from the window you work in.");
    return true;
  }
  if (!g_on_xwayland) return false;
  // A DISPLAY left from elsewhere, or an X server that refuses us: the compositor's own windows.
  log::warn(kTarget, "The X display '{}' could not be opened; the windows run on Wayland.",
            std::getenv("DISPLAY"));
  g_on_xwayland = false;
  gdk_set_allowed_backends("wayland");
  return gtk_init_check(nullptr, nullptr);
}

// A GInputStream over a FilePiece: each read takes the next bytes of the piece from the file with
// pread, so a large recording streams through a small buffer. The stream's default asynchronous read
// runs these reads on a worker thread, away from the main loop.
struct PieceStream {
  GInputStream parent;
  std::shared_ptr<FilePiece>* piece;
  std::uint64_t done;
};
struct PieceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) {
  auto* s = reinterpret_cast<PieceStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  const FilePiece& p = **s->piece;
  const std::uint64_t left = p.length - s->done;
  const std::size_t n = std::size_t(std::min<std::uint64_t>(left, std::min<gsize>(count, G_MAXSSIZE)));
  if (n == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(p.fd, buffer, n, off_t(p.offset + s->done));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
    return -1;
  }
  s->done += std::uint64_t(got);  // 0 when the file was cut short meanwhile: the stream ends early
  return got;
}

gboolean piece_stream_close(GInputStream*, GCancellable*, GError**) {
  return TRUE;
}

void piece_stream_finalize(GObject* object) {
  delete reinterpret_cast<PieceStream*>(object)->piece;
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(object);
}

void piece_stream_class_init(PieceStreamClass* c) {
  G_OBJECT_CLASS(c)->finalize = piece_stream_finalize;
  G_INPUT_STREAM_CLASS(c)->read_fn = piece_stream_read;
  G_INPUT_STREAM_CLASS(c)->close_fn = piece_stream_close;
}

void piece_stream_init(PieceStream* s) {
  s->piece = nullptr;
  s->done = 0;
}

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.rfind(std::string(kPageOrigin) + "/", 0) == 0 || u == kPageOrigin;
}
}  // namespace

GInputStream* file_piece_stream(std::shared_ptr<FilePiece> piece) {
  auto* s = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  s->piece = new std::shared_ptr<FilePiece>(std::move(piece));
  return G_INPUT_STREAM(s);
}

FilePiece::~FilePiece() {
  if (fd >= 0) ::close(fd);
}

SchemeAnswer answer_page_request(const PageSource& pages, std::string_view path, std::string_view range) {
  SchemeAnswer a;
  auto served = pages ? pages(path) : Result<PageFile>(make_error("The shell was given no pages"));
  auto fail = [&a](std::string why) {
    a.status = 404;
    a.error = std::move(why);
    return std::move(a);
  };
  if (!served) return fail(served.message());
  a.mime = served->mime;
  a.content_security_policy = served->content_security_policy;
  if (!served->file) {
    a.body = std::move(served->bytes);
    return a;
  }
  auto opened = open_placed_file(*served->file, served->max_bytes);
  if (!opened) return fail("The file cannot be served: " + opened.message());
  auto piece = std::make_shared<FilePiece>();
  const auto size = opened->size();
  piece->fd = opened->release();
  const ByteRange r = byte_range_for(range, size);
  a.headers.emplace_back("Accept-Ranges", "bytes");
  switch (r.kind) {
    case ByteRange::Kind::unsatisfiable:
      a.status = 416;
      a.headers.emplace_back("Content-Range", content_range(r, size));
      return a;
    case ByteRange::Kind::part:
      a.status = 206;
      a.headers.emplace_back("Content-Range", content_range(r, size));
      piece->offset = r.first;
      piece->length = r.length;
      break;
    case ByteRange::Kind::whole:
      piece->length = size;
      break;
  }
  a.file = std::move(piece);
  return a;
}

struct Shell::Window {
  std::string label;
  std::uint64_t view_id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  Shell* shell = nullptr;
  // When the page's engine process last stopped by itself, and how many times in a row it stopped
  // within kPageRestartWindowUs of the time before.
  gint64 page_stopped_us = 0;
  int page_stops = 0;
  guint page_retry = 0;  // the timer that loads a page that kept stopping once more
  std::string page_uri;  // the page that timer loads
};

struct ShellCallbacks {
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only text is taken, and the bridge checks its size and depth before parsing it; any other
    // value is dropped unread, since converting it would walk it as deep as it goes.
    if (!jsc_value_is_string(value)) {
      log::warn(kTarget, "The window '{}' posted something that is not text; it was dropped.", w->label);
      return;
    }
    char* text = jsc_value_to_string(value);
    w->shell->bridge_->on_message(w->view_id, text ? text : "");
    g_free(text);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    if (w->shell->quitting_) return FALSE;
    if (w->shell->window_events_) {
      return w->shell->window_events_(w->label, WindowEvent{WindowEventKind::close_requested}) ? TRUE : FALSE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    Shell* shell = w->shell;
    shell->bridge_->remove_view(w->view_id);
    if (w->page_retry) g_source_remove(w->page_retry);
    w->page_retry = 0;
    w->window = nullptr;
    w->view = nullptr;
    // The entry goes later, outside the signal that still holds the window.
    std::string label = w->label;
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* l = static_cast<std::string*>(p);
          if (Shell* s = Shell::current()) {
            auto it = s->windows_.find(*l);
            if (it != s->windows_.end() && !it->second->window) s->windows_.erase(it);
          }
          delete l;
          return G_SOURCE_REMOVE;
        },
        new std::string(label));
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    if (w->shell->window_events_) w->shell->window_events_(w->label, WindowEvent{WindowEventKind::focused});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    if (w->shell->window_events_) w->shell->window_events_(w->label, WindowEvent{WindowEventKind::unfocused});
    return FALSE;
  }

  static void on_theme(GObject*, GParamSpec*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->window_events_) return;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    for (const auto& [label, w] : shell->windows_) {
      shell->window_events_(label, WindowEvent{WindowEventKind::theme_changed, dark != FALSE});
    }
  }

  static void on_uri(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    ViewInfo v{w->view_id, w->label, is_own_uri(webkit_web_view_get_uri(w->view))};
    w->shell->bridge_->update_view(v);
  }

  // The engine process that draws a window's page crashed or was ended for its memory: the page
  // is loaded again, so the window comes back instead of staying blank and deaf. Its subscriptions
  // went with it; the new page makes its own. A page that keeps stopping is left stopped.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->shell->quitting_) return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory" : "it crashed";
    w->shell->bridge_->forget_subscriptions(w->view_id);
    const gint64 now = g_get_monotonic_time();
    w->page_stops = now - w->page_stopped_us < Shell::kPageRestartWindowUs ? w->page_stops + 1 : 1;
    w->page_stopped_us = now;
    if (w->page_stops > Shell::kPageRestarts) {
      // Not at once, so a page that dies as it loads cannot keep the machine busy; not never, so a
      // passing fault does not leave the window blank for the session. The window says what happened.
      const auto wait = w->shell->config_.page_retry_wait;
      const long long wait_s = (wait.count() + 999) / 1000;
      log::error(kTarget, "The page of the window '{}' stopped again ({}); it is loaded again in {} s.",
                 w->label, why, wait_s);
      if (w->page_retry) g_source_remove(w->page_retry);
      const char* uri = webkit_web_view_get_uri(view);
      if (uri && is_own_uri(uri)) w->page_uri = uri;
      const std::string html =
          "<!doctype html><meta charset=utf-8><title>Pravik</title><body style=\"font:15px sans-serif;"
          "margin:40px;color:#444\"><h2>This window stopped working</h2><p>Its page stopped " +
          std::to_string(w->page_stops) + " times in a minute (" + why + "). Pravik loads it again in " +
          std::to_string(wait_s) +
          " seconds. If it keeps stopping, quit Pravik and open it again; the log says more.</p></body>";
      webkit_web_view_load_alternate_html(view, html.c_str(),
                                          w->page_uri.empty() ? nullptr : w->page_uri.c_str(), nullptr);
      w->page_retry = g_timeout_add(
          guint(std::max<std::int64_t>(wait.count(), 1)),
          [](gpointer p) -> gboolean {
            auto* win = static_cast<Shell::Window*>(p);
            win->page_retry = 0;
            if (win->view && !win->page_uri.empty()) {
              log::info(kTarget, "The page of the window '{}' is loaded again.", win->label);
              webkit_web_view_load_uri(win->view, win->page_uri.c_str());
            }
            return G_SOURCE_REMOVE;
          },
          w);
      return;
    }
    log::warn(kTarget, "The page of the window '{}' stopped ({}); it is loaded again.", w->label, why);
    webkit_web_view_reload(view);
  }

  // Only the application's own pages load in its windows; links to elsewhere go nowhere.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Shell::Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      if (!is_own_uri(uri)) {
        log::warn(kTarget, "Blocked the window '{}' from leaving the application's pages.", w->label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    SchemeAnswer a = answer_page_request(shell->config_.pages, path ? path : "/", range ? range : "");
    if (a.status == 404) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", a.error.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (a.file) {
      length = gint64(a.file->length);
      stream = file_piece_stream(a.file);
    } else {
      GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = gint64(a.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, guint(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.mime.c_str());
    // The header list replaces the response's own content type, so it carries it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", a.mime.c_str());
    if (!a.content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", a.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : a.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_set_content_length(headers, goffset(length));
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }
};

Shell::Shell(ShellConfig config, std::shared_ptr<const CallHandler> calls,
             std::shared_ptr<ServiceRegistry> services)
    : config_(std::move(config)) {
  bridge_ = std::make_shared<Bridge>(
      std::move(calls), std::move(services), config_.service_access,
      [this](std::uint64_t id, std::string script) { send_script(id, std::move(script)); });
}

Result<std::shared_ptr<Shell>> Shell::create(ShellConfig config, std::shared_ptr<const CallHandler> calls,
                                             std::shared_ptr<ServiceRegistry> services,
                                             const WebDataFolders& web_data) {
  if (g_current) return make_error("The shell has been created already");
  if (!open_display()) {
    const char* display = std::getenv("DISPLAY");
    return make_error(std::string("Could not open the display") +
                      (display ? std::string(" '") + display + "'" : " (DISPLAY is not set)"));
  }
  mark_main_thread();
  std::shared_ptr<Shell> shell(new Shell(std::move(config), std::move(calls), std::move(services)));
  g_current = shell.get();
  if (web_data.data || web_data.cache) {
    // A context of its own, so the storage and cache folders are ours to choose (portable mode keeps
    // them beside the program).
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.data ? web_data.data->c_str() : nullptr, "base-cache-directory",
        web_data.cache ? web_data.cache->c_str() : nullptr, nullptr);
    shell->web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    shell->own_web_context_ = true;
    log::debug(kTarget, "The web views keep their storage in {} and their cache in {}.",
               web_data.data ? web_data.data->string() : "the default folder",
               web_data.cache ? web_data.cache->string() : "the default folder");
  } else {
    shell->web_context_ = webkit_web_context_get_default();
  }
  shell->register_scheme();
  gboolean prefers_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
  shell->toolkit_prefers_dark_ = prefers_dark != FALSE;
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                   G_CALLBACK(ShellCallbacks::on_theme), shell.get());
  return shell;
}

Shell::~Shell() {
  quitting_ = true;
  for (auto& [label, w] : windows_) {
    if (w->window) {
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      gtk_widget_destroy(w->window);
    }
  }
  windows_.clear();
  if (own_web_context_) g_object_unref(web_context_);
  if (g_current == this) g_current = nullptr;
}

Shell* Shell::current() {
  return g_current;
}

void Shell::register_scheme() {
  WebKitWebContext* ctx = web_context_;
  webkit_web_context_register_uri_scheme(ctx, kPageScheme, ShellCallbacks::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

Shell::Window* Shell::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || !it->second->window ? nullptr : it->second.get();
}

Shell::Window* Shell::find_view(std::uint64_t id) const {
  for (const auto& [label, w] : windows_) {
    if (w->view_id == id && w->view) return w.get();
  }
  return nullptr;
}

Status Shell::create_window(const WindowOptions& o) {
  if (o.label.empty()) return make_error("A window needs a label");
  if (find(o.label)) return make_error("A window labelled '" + o.label + "' exists already");
  auto w = std::make_unique<Window>();
  w->label = o.label;
  w->shell = this;
  w->view_id = next_view_id_++;

  w->content = webkit_user_content_manager_new();
  WebKitUserScript* boot =
      webkit_user_script_new(Bridge::bootstrap_script(o.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, boot);
  webkit_user_script_unref(boot);
  // The handler is registered in the bridge's own world, where only the top frame's relay runs:
  // child frames never reach the bridge with the window's rights.
  const std::string world(Bridge::kScriptWorld);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      Bridge::relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(w->content, "script-message-received::pravik",
                   G_CALLBACK(ShellCallbacks::on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_in_world(w->content, "pravik", world.c_str());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content,
                                         "web-context", web_context_, nullptr));
  g_object_unref(w->content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Page console lines go to standard output when asked for (tests and diagnosis).
  if (const char* c = std::getenv("PRAVIK_PAGE_CONSOLE"); c && std::string_view(c) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(ShellCallbacks::on_create), w.get());
  g_signal_connect(w->view, "notify::uri", G_CALLBACK(ShellCallbacks::on_uri), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(ShellCallbacks::on_web_process_terminated),
                   w.get());
  if (o.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w->window), o.decorated);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), o.always_on_top || o.panel);
  if (o.panel) {
    gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
  }
  if (const auto* icon = config_.window_icon) {
    GBytes* px = g_bytes_new_static(icon->data(), icon->size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(GTK_WINDOW(w->window), pb);
    g_object_unref(pb);
    g_bytes_unref(px);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(ShellCallbacks::on_focus_in), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(ShellCallbacks::on_focus_out), w.get());
  gtk_widget_show(GTK_WIDGET(w->view));

  bridge_->add_view(ViewInfo{w->view_id, w->label, true});
  std::string page = o.page.empty() || o.page.front() != '/' ? "/" + o.page : o.page;
  webkit_web_view_load_uri(w->view, (std::string(kPageOrigin) + page).c_str());
  if (o.visible) gtk_widget_show(w->window);
  log::debug(kTarget, "Created the window '{}' with the page {}.", o.label, page);
  windows_[o.label] = std::move(w);
  return {};
}

bool Shell::has_window(const std::string& label) const {
  return find(label) != nullptr;
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) {
    if (w->window) out.push_back(label);
  }
  return out;
}

namespace {
Status missing(const std::string& label) {
  return make_error("There is no window labelled '" + label + "'");
}
}  // namespace

Status Shell::show(const std::string& label) {
  Window* w = find(label);
  if (!w) return missing(label);
  gtk_widget_show(w->window);
  return {};
}
Status Shell::hide(const std::string& label) {
  Window* w = find(label);
  if (!w) return missing(label);
  gtk_widget_hide(w->window);
  return {};
}
Status Shell::focus(const std::string& label) {
  Window* w = find(label);
  if (!w) return missing(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}
Status Shell::unminimize(const std::string& label) {
  Window* w = find(label);
  if (!w) return missing(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}
Status Shell::close(const std::string& label) {
  Window* w = find(label);
  if (!w) return missing(label);
  gtk_widget_destroy(w->window);
  return {};
}
Result<bool> Shell::is_visible(const std::string& label) const {
  Window* w = find(label);
  if (!w) return missing(label).error();
  return gtk_widget_get_visible(w->window) != FALSE;
}
Result<bool> Shell::is_dark(const std::string& label) const {
  if (!find(label)) return missing(label).error();
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}
bool windows_on_xwayland() {
  return g_on_xwayland.load();
}

bool theme_is_dark(ThemeChoice choice, std::optional<std::uint32_t> desktop_scheme, bool toolkit_default) {
  switch (choice) {
    case ThemeChoice::light:
      return false;
    case ThemeChoice::dark:
      return true;
    case ThemeChoice::system:
      break;
  }
  if (desktop_scheme == 1u) return true;
  if (desktop_scheme == 2u) return false;
  return toolkit_default;
}

namespace {
// The desktop's colour scheme from the settings portal; nothing when no portal answers in time.
std::optional<std::uint32_t> desktop_color_scheme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Older portals wrap the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> scheme;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  if (value) g_variant_unref(value);
  return scheme;
}
}  // namespace

Status Shell::set_theme(const std::string& label, ThemeChoice choice) {
  if (!find(label)) return missing(label);
  const auto scheme = choice == ThemeChoice::system ? desktop_color_scheme() : std::nullopt;
  const gboolean dark = theme_is_dark(choice, scheme, toolkit_prefers_dark_) ? TRUE : FALSE;
  // GTK 3 has one theme per process; the main window is the only window that follows the setting.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  return {};
}

GtkWidget* Shell::native_window(const std::string& label) const {
  Window* w = find(label);
  return w ? w->window : nullptr;
}
WebKitWebView* Shell::web_view(const std::string& label) const {
  Window* w = find(label);
  return w ? w->view : nullptr;
}

void Shell::send_script(std::uint64_t view_id, std::string script) {
  post_to_main([this, view_id, script = std::move(script)]() {
    Window* w = find_view(view_id);
    if (!w) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

namespace {
struct EvalJob {
  std::function<void(Result<std::string>)> done;
};
struct SnapJob {
  std::function<void(cairo_surface_t*)> done;
};
}  // namespace

void Shell::evaluate(const std::string& label, const std::string& script,
                     std::function<void(Result<std::string>)> done) {
  Window* w = find(label);
  if (!w) {
    done(missing(label).error());
    return;
  }
  auto* job = new EvalJob{std::move(done)};
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* eval_job = static_cast<EvalJob*>(data);
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!value) {
          eval_job->done(make_error(err ? err->message : "the script failed"));
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_to_json(value, 0);
          eval_job->done(std::string(json ? json : "null"));
          g_free(json);
          g_object_unref(value);
        }
        delete eval_job;
      },
      job);
}

void Shell::snapshot(const std::string& label, std::function<void(cairo_surface_t*)> done) {
  Window* w = find(label);
  if (!w) {
    done(nullptr);
    return;
  }
  auto* job = new SnapJob{std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* snap_job = static_cast<SnapJob*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        snap_job->done(surface);
        if (surface) cairo_surface_destroy(surface);
        delete snap_job;
      },
      job);
}

int Shell::run() {
  mark_main_thread();
  if (run_events_) {
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* s = static_cast<Shell*>(p);
          if (s->run_events_) s->run_events_(RunEvent{RunEventKind::ready});
          return G_SOURCE_REMOVE;
        },
        this);
  }
  gtk_main();
  if (run_events_) run_events_(RunEvent{RunEventKind::exit, false, exit_code_});
  return exit_code_;
}

void Shell::quit(int exit_code) {
  post_to_main([this, exit_code]() {
    if (quitting_) return;
    exit_code_ = exit_code;
    if (run_events_) run_events_(RunEvent{RunEventKind::exit_requested, false, exit_code});
    quitting_ = true;
    gtk_main_quit();
  });
}

}  // namespace pravik::shell
