// Screen grabs on Wayland desktops through the desktop portal's Screenshot interface: a picture of
// the whole screen, taken without the desktop's own picker, so the area and window picks stay
// Pravik's own as on X11. The portal leaves its picture in a file; it is read, then removed, since
// the capture keeps its own copy where every capture goes.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "platform/portal/portal.h"
#include "platform/screen/picture_screen.h"

namespace pravik::platform::screen {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::quick">;
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
// A first screenshot may ask the user in a dialog; a minute is what anyone takes to answer.
constexpr std::chrono::seconds kAnswerLimit{90};

Result<Image> read_picture(const std::string& uri) {
  GError* error = nullptr;
  gchar* file = g_filename_from_uri(uri.c_str(), nullptr, &error);
  if (!file) {
    std::string why = error ? error->message : "not a file";
    if (error) g_error_free(error);
    return make_error("The desktop's screenshot is not a local file (" + why + ")");
  }
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file, &error);
  // Removed whether or not it could be read: nobody else asked for this file.
  if (std::remove(file) != 0) log::warn(kTarget, "The desktop's screenshot file could not be removed.");
  g_free(file);
  if (!loaded) {
    std::string why = error ? error->message : "unknown format";
    if (error) g_error_free(error);
    return make_error("The desktop's screenshot could not be read: " + why);
  }
  GdkPixbuf* rgba =
      gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    return make_error("The desktop's screenshot has a pixel format Pravik does not read");
  }
  Image out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    uint8_t* row = out.rgba.data() + static_cast<std::size_t>(y) * out.width * 4;
    std::memcpy(row, pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(out.width) * 4);
    // A screen has no see-through parts.
    for (int x = 0; x < out.width; ++x) row[x * 4 + 3] = 255;
  }
  g_object_unref(rgba);
  return out;
}

class PortalScreen : public PictureScreen {
 public:
  // `asks_nobody`: behind KWin, whose portal backend "cancels" what it cannot take without the
  // user having seen anything, so a cancel there is no user's.
  PortalScreen(std::shared_ptr<portal::Portal> portal, bool asks_nobody)
      : portal_(std::move(portal)), asks_nobody_(asks_nobody) {}

 protected:
  Result<Image> take_whole() override {
    auto answer = portal_->request(
        kScreenshot, "Screenshot", {g_variant_new_string("")},
        {{"interactive", g_variant_new_boolean(FALSE)}, {"modal", g_variant_new_boolean(FALSE)}},
        kAnswerLimit);
    if (answer.ok() && answer->code == 1 && asks_nobody_)
      return make_error("it answered that no screenshot could be taken");
    if (!answer.ok() || answer->code != 0) return make_error(portal::failure_text(answer, "the screenshot"));
    const gchar* uri = nullptr;
    if (!answer->results || !g_variant_lookup(answer->results.get(), "uri", "&s", &uri) || !uri)
      return make_error("The desktop's screenshot came without a picture");
    return read_picture(uri);
  }

 private:
  std::shared_ptr<portal::Portal> portal_;
  bool asks_nobody_;
};

}  // namespace

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::strcmp(type, "wayland") == 0);
}

namespace {
Result<std::shared_ptr<Screen>> portal_screen(bool asks_nobody) {
  auto portal = portal::Portal::connect();
  if (!portal) return make_error("There is no session bus to reach the desktop portal: " + portal.message());
  if ((*portal)->version(kScreenshot) == 0)
    return make_error("This Wayland desktop offers no screenshots to programs (no Screenshot portal)");
  return std::shared_ptr<Screen>(std::make_shared<PortalScreen>(std::move(*portal), asks_nobody));
}
}  // namespace

Result<std::shared_ptr<Screen>> open_portal_screen() {
  return portal_screen(false);
}

Result<std::shared_ptr<Screen>> open_desktop_screen() {
  if (wayland_session()) {
    // KDE Plasma: KWin's own screenshots first, the portal behind them.
    auto portal = portal_screen(true);
    auto kwin = open_kwin_screen(portal ? *portal : nullptr);
    if (kwin) {
      log::info(kTarget, "Screenshots come from KWin{}.", portal ? ", the desktop portal behind it" : "");
      return kwin;
    }
    return open_portal_screen();
  }
  return open_x11_screen();
}

}  // namespace pravik::platform::screen
