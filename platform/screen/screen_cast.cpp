// Screen casts (see screen_cast.h): CreateSession, SelectSources, Start and OpenPipeWireRemote of
// the desktop portal, each request waited for on the calling thread; the session is closed when the
// cast goes, which ends the stream for whoever still reads it.
#include "platform/screen/screen_cast.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/portal/portal.h"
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
  PortalCast(std::shared_ptr<portal::Portal> portal, std::string session)
      : portal_(std::move(portal)), session_(std::move(session)) {}
  ~PortalCast() override {
    if (fd_ >= 0) ::close(fd_);
    portal_->close_session(session_);
  }
  int pipewire_fd() const override { return fd_; }
  std::uint32_t node() const override { return node_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  const std::string& session() const { return session_; }
  int fd_ = -1;
  std::uint32_t node_ = 0;
  int width_ = 0, height_ = 0;

 private:
  std::shared_ptr<portal::Portal> portal_;
  std::string session_;
};

Result<std::shared_ptr<portal::Portal>> cast_portal() {
  auto portal = portal::Portal::connect();
  if (!portal) return make_error("There is no session bus to reach the desktop portal: " + portal.message());
  if ((*portal)->version(kScreenCast) == 0)
    return make_error("This Wayland desktop offers no screen casts to programs (no ScreenCast portal)");
  return portal;
}

}  // namespace

Status screen_cast_offered() {
  if (!wayland_session()) return make_error("screen casts through the desktop portal are for Wayland");
  if (auto portal = cast_portal(); !portal) return portal.error();
  return {};
}

Result<std::shared_ptr<ScreenCast>> start_screen_cast(CastSources sources) {
  auto opened = cast_portal();
  if (!opened) return opened.error();
  std::shared_ptr<portal::Portal> p = std::move(*opened);
  const std::uint32_t offered = p->uint_property(kScreenCast, "AvailableSourceTypes").value_or(0);
  std::uint32_t types = static_cast<std::uint32_t>(sources);
  // A desktop that offers only some kinds shows those.
  if (offered != 0 && (types & offered) != 0) types &= offered;
  const std::uint32_t cursors = p->uint_property(kScreenCast, "AvailableCursorModes").value_or(0);
  const auto failed = [](const Result<portal::Answer>& answer) -> Error {
    return make_error(portal::failure_text(answer, "the screen recording"));
  };

  auto session = p->create_session(kScreenCast, {}, kAnswerLimit);
  if (!session) return make_error("The desktop made no screen-cast session: " + session.message());
  auto cast = std::make_shared<PortalCast>(p, *session);

  portal::Options select{{"types", g_variant_new_uint32(types)}, {"multiple", g_variant_new_boolean(FALSE)}};
  if (cursors & kCursorEmbedded) select.emplace_back("cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  auto selected =
      p->request(kScreenCast, "SelectSources", {g_variant_new_object_path(cast->session().c_str())},
                 std::move(select), kAnswerLimit);
  if (!selected || selected->code != 0) return failed(selected);

  auto started = p->request(kScreenCast, "Start",
                            {g_variant_new_object_path(cast->session().c_str()), g_variant_new_string("")},
                            {}, kPickLimit);
  if (!started || started->code != 0) return failed(started);
  GVariant* streams = started->results ? g_variant_lookup_value(started->results.get(), "streams",
                                                                G_VARIANT_TYPE("a(ua{sv})"))
                                       : nullptr;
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
  auto remote = p->call(kScreenCast, "OpenPipeWireRemote",
                        g_variant_new("(oa{sv})", cast->session().c_str(), &empty), &fds);
  if (!remote) {
    if (fds) g_object_unref(fds);
    return make_error("The desktop did not open its PipeWire for the recording: " + remote.message());
  }
  gint32 index = -1;
  if (g_variant_is_of_type(remote->get(), G_VARIANT_TYPE("(h)"))) g_variant_get(remote->get(), "(h)", &index);
  GError* error = nullptr;
  cast->fd_ = fds && index >= 0 ? g_unix_fd_list_get(fds, index, &error) : -1;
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
