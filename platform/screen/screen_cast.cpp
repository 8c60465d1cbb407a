// Screen casts (see screen_cast.h): CreateSession, SelectSources, Start and OpenPipeWireRemote of
// the desktop portal, each request waited for on the calling thread; the session is closed when the
// cast goes, which ends the stream for whoever still reads it.
#include "platform/screen/screen_cast.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/screen/portal_internal.h"
#include "platform/screen/screen.h"

namespace pravik::platform::screen {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::video">;
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// The desktop's dialog waits for the user.
constexpr std::chrono::minutes kPickLimit{3};
constexpr std::chrono::seconds kAnswerLimit{30};
constexpr std::uint32_t kCursorEmbedded = 2;

class PortalCast : public ScreenCast {
 public:
  PortalCast(portal::Bus bus, std::string session) : bus_(std::move(bus)), session_(std::move(session)) {}
  ~PortalCast() override {
    if (fd_ >= 0) ::close(fd_);
    portal::close_session(bus_.get(), session_);
  }
  int pipewire_fd() const override { return fd_; }
  std::uint32_t node() const override { return node_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  GDBusConnection* bus() const { return bus_.get(); }
  const std::string& session() const { return session_; }
  int fd_ = -1;
  std::uint32_t node_ = 0;
  int width_ = 0, height_ = 0;

 private:
  portal::Bus bus_;
  std::string session_;
};

GVariantBuilder* options_with(const std::string& token) {
  GVariantBuilder* b = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return b;
}

std::uint32_t uint_property(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, portal::kBusName, portal::kObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!reply) return 0;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::uint32_t v = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  g_variant_unref(reply);
  return v;
}

}  // namespace

Status screen_cast_offered() {
  if (!wayland_session()) return make_error("screen casts through the desktop portal are for Wayland");
  auto bus = portal::session_bus();
  if (!bus) return bus.error();
  if (portal::interface_version(bus->get(), kScreenCast) == 0)
    return make_error("this Wayland desktop offers no screen casts to programs (no ScreenCast portal)");
  return {};
}

Result<std::shared_ptr<ScreenCast>> start_screen_cast(CastSources sources) {
  auto bus = portal::session_bus();
  if (!bus) return bus.error();
  GDBusConnection* c = bus->get();
  if (portal::interface_version(c, kScreenCast) == 0)
    return make_error("This Wayland desktop offers no screen casts to programs (no ScreenCast portal)");
  const std::uint32_t offered = uint_property(c, "AvailableSourceTypes");
  std::uint32_t types = static_cast<std::uint32_t>(sources);
  // A desktop that offers only some kinds shows those.
  if (offered != 0 && (types & offered) != 0) types &= offered;
  const std::uint32_t cursors = uint_property(c, "AvailableCursorModes");

  const std::string session_token = portal::new_token("pravik_cast");
  std::string token = portal::new_token("pravik_cast_req");
  GVariantBuilder* o = options_with(token);
  g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  auto made =
      portal::request(c, kScreenCast, "CreateSession", g_variant_new("(a{sv})", o), token, kAnswerLimit);
  g_variant_builder_unref(o);
  if (made.how != portal::Ended::answered)
    return make_error(portal::failure_text(made, "the screen recording"));
  const gchar* handle = nullptr;
  if (!g_variant_lookup(made.results.get(), "session_handle", "&s", &handle) || !handle)
    return make_error("The desktop made no screen-cast session");
  auto cast = std::make_shared<PortalCast>(std::move(*bus), handle);

  token = portal::new_token("pravik_cast_req");
  o = options_with(token);
  g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(types));
  g_variant_builder_add(o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (cursors & kCursorEmbedded)
    g_variant_builder_add(o, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  auto selected = portal::request(c, kScreenCast, "SelectSources",
                                  g_variant_new("(oa{sv})", cast->session().c_str(), o), token, kAnswerLimit);
  g_variant_builder_unref(o);
  if (selected.how != portal::Ended::answered)
    return make_error(portal::failure_text(selected, "the screen recording"));

  token = portal::new_token("pravik_cast_req");
  o = options_with(token);
  auto started = portal::request(
      c, kScreenCast, "Start", g_variant_new("(osa{sv})", cast->session().c_str(), "", o), token, kPickLimit);
  g_variant_builder_unref(o);
  if (started.how != portal::Ended::answered)
    return make_error(portal::failure_text(started, "the screen recording"));
  GVariant* streams = g_variant_lookup_value(started.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!streams || g_variant_n_children(streams) == 0) {
    if (streams) g_variant_unref(streams);
    return make_error("The desktop gave no screen to record");
  }
  GVariant* props = nullptr;
  g_variant_get_child(streams, 0, "(u@a{sv})", &cast->node_, &props);
  gint32 w = 0, h = 0;
  if (props && g_variant_lookup(props, "size", "(ii)", &w, &h)) {
    cast->width_ = w;
    cast->height_ = h;
  }
  if (props) g_variant_unref(props);
  g_variant_unref(streams);

  GUnixFDList* fds = nullptr;
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
  auto remote = portal::call(c, kScreenCast, "OpenPipeWireRemote",
                             g_variant_new("(oa{sv})", cast->session().c_str(), &empty), &fds);
  if (!remote) {
    if (fds) g_object_unref(fds);
    return make_error("The desktop did not open its PipeWire for the recording: " + remote.message());
  }
  gint32 index = -1;
  g_variant_get(remote->get(), "(h)", &index);
  GError* error = nullptr;
  cast->fd_ = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (cast->fd_ < 0) {
    if (error) g_error_free(error);
    return make_error("The desktop's PipeWire connection did not arrive");
  }
  log::info(kTarget, "The desktop casts stream {} ({}x{}) for the recording.", cast->node_, cast->width_,
            cast->height_);
  return std::shared_ptr<ScreenCast>(cast);
}

}  // namespace pravik::platform::screen
