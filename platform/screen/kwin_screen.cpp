// Screen grabs on KDE Plasma through KWin's own screenshot interface: KWin writes the raw picture
// into a pipe and replies with what it wrote. KWin answers only programs whose installed desktop
// file names the interface, so the desktop portal stays behind it for when KWin refuses.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"
#include "platform/screen/kwin_image.h"
#include "platform/screen/picture_screen.h"

namespace pravik::platform::screen {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::quick">;
constexpr const char* kKwin = "org.kde.KWin";
constexpr const char* kPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kInterface = "org.kde.KWin.ScreenShot2";
// KWin answers at once; the picture of a few screens takes well under a second to write.
constexpr std::chrono::seconds kLimit{15};

struct Call {
  bool done = false;
  GVariant* reply = nullptr;
  GError* error = nullptr;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result,
                                                                &call->error);
  call->done = true;
}

std::string refusal_text(const GError* error) {
  std::string name;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    name = remote;
    g_free(remote);
  }
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  const std::string message = copy->message;
  g_error_free(copy);
  if (name.find("AccessDenied") != std::string::npos || name.find("NoAuthorized") != std::string::npos)
    return "KWin lets only installed programs take screenshots, and it does not know this one (" + message +
           ")";
  return "KWin took no screenshot: " + message;
}

class KwinScreen : public PictureScreen {
 public:
  KwinScreen(GDBusConnection* bus, uint32_t version, std::shared_ptr<Screen> fallback)
      : bus_(bus), version_(version), fallback_(std::move(fallback)) {}
  ~KwinScreen() override { g_object_unref(bus_); }
  KwinScreen(const KwinScreen&) = delete;
  KwinScreen& operator=(const KwinScreen&) = delete;

 protected:
  Result<Image> take_whole() override {
    auto picture = capture();
    if (!picture && fallback_) {
      log::info(kTarget, "{}; asking the desktop portal instead.", picture.message());
      auto other = fallback_->grab(std::nullopt);
      if (!other)
        return make_error(picture.message() + ", and the desktop portal gave no picture either (" +
                          other.message() + ")");
      picture = std::move(other);
    }
    return picture;
  }

 private:
  // One call: the whole workspace where KWin offers it (every screen), else the active screen.
  Result<Image> capture() {
    auto picture = capture_with(version_ >= 2 ? "CaptureWorkspace" : "CaptureActiveScreen");
    if (!picture && version_ >= 2 && picture.message().find("UnknownMethod") != std::string::npos)
      picture = capture_with("CaptureActiveScreen");
    return picture;
  }

  Result<Image> capture_with(const char* method) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("Could not make a pipe for KWin's screenshot");
    GUnixFDList* list = g_unix_fd_list_new();
    GError* error = nullptr;
    g_unix_fd_list_append(list, fds[1], &error);
    ::close(fds[1]);
    if (error) {
      std::string why = error->message;
      g_error_free(error);
      g_object_unref(list);
      ::close(fds[0]);
      return make_error("Could not hand KWin a pipe: " + why);
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));

    // The reply and the bytes come at once: the pipe is read while the reply is awaited, on a
    // context of this thread's own, so a picture larger than the pipe's buffer never stalls KWin.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Call call;
    g_dbus_connection_call_with_unix_fd_list(
        bus_, kKwin, kPath, kInterface, method, g_variant_new("(a{sv}h)", &options, 0),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kLimit.count() * 1000), list,
        nullptr, on_reply, &call);
    g_object_unref(list);
    std::string bytes;
    bool ended = false;
    bool too_many = false;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    char buffer[65536];
    while ((!call.done || (!ended && call.reply)) && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      if (ended) {
        g_usleep(10000);
        continue;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
          if (bytes.size() + static_cast<std::size_t>(n) > kKwinMaxBytes) {
            too_many = true;
            ended = true;
            break;
          }
          bytes.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) ended = true;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    // A call still out when the limit passed answers into nothing: its callback must not outlive `call`.
    while (!call.done) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    ::close(fds[0]);

    if (call.error) {
      std::string why = refusal_text(call.error);
      if (g_error_matches(call.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) why += " (UnknownMethod)";
      g_error_free(call.error);
      return make_error(why);
    }
    GVariant* results = g_variant_get_child_value(call.reply, 0);
    g_variant_unref(call.reply);
    Result<Image> picture =
        make_error("KWin's screenshot did not arrive within " + std::to_string(kLimit.count()) + " s");
    if (too_many)
      picture = make_error("KWin's screenshot is larger than any screen");
    else if (ended)
      picture = decode_kwin_image(results, bytes);
    g_variant_unref(results);
    return picture;
  }

  GDBusConnection* bus_;
  uint32_t version_;
  std::shared_ptr<Screen> fallback_;
};

bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The interface's version; 0 when KWin is not running or offers no such interface.
uint32_t kwin_version(GDBusConnection* bus) {
  if (!has_owner(bus, kKwin)) return 0;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kKwin, kPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kInterface, "Version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return 0;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  uint32_t version = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

}  // namespace

Result<std::shared_ptr<Screen>> open_kwin_screen(std::shared_ptr<Screen> fallback) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return make_error("There is no session bus to reach KWin");
  const uint32_t version = kwin_version(bus);
  if (version == 0) {
    g_object_unref(bus);
    return make_error("KWin offers no screenshots on this session bus");
  }
  return std::shared_ptr<Screen>(std::make_shared<KwinScreen>(bus, version, std::move(fallback)));
}

}  // namespace pravik::platform::screen
