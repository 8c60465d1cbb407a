// KWin's raw screenshots: the reader against replies and bytes that do and do not fit, and the
// screen against a stand-in KWin on a private session bus that writes its picture into the pipe
// before it replies (as a picture larger than the pipe's buffer may), refuses, or writes too little.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/screen/kwin_image.h"
#include "platform/screen/screen.h"
#include "support/bus_stand_in.h"

namespace pravik::platform::screen {
namespace {

using namespace std::chrono_literals;

GVariant* reply(uint32_t format, uint32_t width, uint32_t height, uint32_t stride, const char* type = "raw") {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (type) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string(type));
  g_variant_builder_add(&b, "{sv}", "format", g_variant_new_uint32(format));
  g_variant_builder_add(&b, "{sv}", "width", g_variant_new_uint32(width));
  g_variant_builder_add(&b, "{sv}", "height", g_variant_new_uint32(height));
  g_variant_builder_add(&b, "{sv}", "stride", g_variant_new_uint32(stride));
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// Rows of `width` pixels, each the native word 0x80RRGGBB (or the bytes R, G, B, 0x80) with
// R = x, G = y (both below 256), B = 7, then `pad` bytes of 0xEE.
std::string pixels(bool native, int width, int height, int pad, int drop_last = 0) {
  std::string out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (native) {
        const uint32_t word = 0x80000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | 7u;
        char b[4];
        std::memcpy(b, &word, 4);
        out.append(b, 4);
      } else {
        out += char(x);
        out += char(y);
        out += char(7);
        out += char(0x80);
      }
    }
    out.append(std::size_t(pad), char(0xEE));
  }
  out.resize(out.size() - std::size_t(drop_last));
  return out;
}

void expect_pattern(const Image& img, int width, int height) {
  ASSERT_EQ(img.width, width);
  ASSERT_EQ(img.height, height);
  ASSERT_EQ(img.rgba.size(), std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = img.rgba.data() + (std::size_t(y) * width + x) * 4;
      ASSERT_EQ(p[0], x);
      ASSERT_EQ(p[1], y);
      ASSERT_EQ(p[2], 7);
      ASSERT_EQ(p[3], 255) << "a screen is opaque";
    }
}

TEST(KwinImage, ReadsEachLayoutWithAndWithoutRowPadding) {
  struct Case {
    uint32_t format;
    bool native;
    int pad;
    int drop_last;  // the last row's padding left out
  };
  for (Case c : {Case{5, true, 0, 0}, Case{6, true, 8, 0}, Case{4, true, 8, 8}, Case{17, false, 0, 0},
                 Case{18, false, 12, 0}, Case{16, false, 12, 12}}) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " pad " + std::to_string(c.pad));
    GVariant* r = reply(c.format, 5, 3, 5 * 4 + c.pad);
    auto img = decode_kwin_image(r, pixels(c.native, 5, 3, c.pad, c.drop_last));
    g_variant_unref(r);
    ASSERT_TRUE(img.ok()) << img.message();
    expect_pattern(*img, 5, 3);
  }
}

TEST(KwinImage, RefusesWhatDoesNotFit) {
  const std::string fit = pixels(true, 4, 2, 0);
  struct Case {
    const char* what;
    GVariant* results;
    std::string bytes;
    const char* says;
  };
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
  Case cases[] = {
      {"no sizes", g_variant_ref_sink(g_variant_builder_end(&empty)), fit, "lacks"},
      {"not a dictionary", g_variant_ref_sink(g_variant_new_uint32(5)), fit, "not a dictionary"},
      {"not raw", reply(5, 4, 2, 16, "png"), fit, "kind"},
      {"unknown format", reply(13, 4, 2, 16), fit, "pixel format"},
      {"empty", reply(5, 0, 2, 16), "", "empty"},
      {"row shorter than its width", reply(5, 4, 2, 15), fit, "row length"},
      {"a byte short", reply(5, 4, 2, 16), fit.substr(1), "bytes"},
      {"a byte over", reply(5, 4, 2, 16), fit + "x", "bytes"},
      {"nothing sent", reply(5, 4, 2, 16), "", "bytes"},
      {"beyond the cap", reply(5, 65535, 65535, 65535 * 4), fit, "too large"},
      {"stride that overflows", reply(5, 4, 4096, 0xFFFFFFFFu), fit, "row length"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = decode_kwin_image(c.results, c.bytes);
    g_variant_unref(c.results);
    ASSERT_FALSE(img.ok());
    EXPECT_NE(img.message().find(c.says), std::string::npos) << img.message();
  }
  EXPECT_FALSE(decode_kwin_image(nullptr, fit).ok());
}

// The stand-in KWin: the screenshot interface's Version and CaptureWorkspace on a connection and
// thread of its own.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.KWin.ScreenShot2">
    <property name="Version" type="u" access="read"/>
    <method name="CaptureWorkspace"><arg type="a{sv}" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="out"/></method>
    <method name="CaptureActiveScreen"><arg type="a{sv}" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="out"/></method>
  </interface>
</node>)xml";

enum class Mode { picture, refuse, short_write };

constexpr int kWidth = 250;  // 200 000 bytes: far more than a pipe holds unread
constexpr int kHeight = 200;

struct FakeKwin {
  std::atomic<Mode> mode{Mode::picture};
  std::atomic<int> calls{0};
  testing::BusStandIn service;
  GDBusNodeInfo* info = nullptr;

  void start() {
    info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    service.start("org.kde.KWin", [this](GDBusConnection* bus) {
      static const GDBusInterfaceVTable vtable = {
          &FakeKwin::on_call,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
             gpointer) -> GVariant* { return g_variant_new_uint32(3); },
          nullptr,
          {}};
      g_dbus_connection_register_object(bus, "/org/kde/KWin/ScreenShot2", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
    });
  }
  void stop() {
    service.stop();
    g_dbus_node_info_unref(info);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeKwin*>(data);
    ++self->calls;
    if (self->mode == Mode::refuse) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.kde.KWin.ScreenShot2.Error.NoAuthorized",
                                                 "The process is not authorized to take a screenshot");
      return;
    }
    gint32 handle = -1;
    g_variant_get_child(params, 1, "h", &handle);
    GUnixFDList* list = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
    int fd = list ? g_unix_fd_list_get(list, handle, nullptr) : -1;
    std::string bytes = pixels(true, kWidth, kHeight, 0);
    if (self->mode == Mode::short_write) bytes.resize(bytes.size() / 2);
    // All of it before the reply: a reader that waits for the reply first never gets one.
    for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    if (fd >= 0) close(fd);
    GVariant* r = reply(5, kWidth, kHeight, kWidth * 4);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{sv})", r));
    g_variant_unref(r);
  }
};

class Refusing : public Screen {
 public:
  Result<Rect> bounds() override { return make_error("no"); }
  Result<Image> grab(std::optional<Rect>) override {
    return make_error("it answered that no screenshot could be taken");
  }
  Result<std::vector<WindowBox>> windows() override { return std::vector<WindowBox>{}; }
  Result<std::pair<int, int>> pointer() override { return make_error("no"); }
};

class KwinScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { kwin.start(); }
  void TearDown() override { kwin.stop(); }
  FakeKwin kwin;
};

TEST_F(KwinScreenTest, ReadsAPictureLargerThanThePipeAndCropsAreas) {
  auto screen = open_kwin_screen(nullptr);
  ASSERT_TRUE(screen.ok()) << screen.message();
  auto whole = (*screen)->grab(std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.message();
  expect_pattern(*whole, kWidth, kHeight);
  auto bounds = (*screen)->bounds();
  ASSERT_TRUE(bounds.ok());
  EXPECT_EQ(*bounds, (Rect{0, 0, kWidth, kHeight}));
  // An area partly off the screen is clipped to it.
  auto area = (*screen)->grab(Rect{kWidth - 10, 20, 50, 5});
  ASSERT_TRUE(area.ok()) << area.message();
  ASSERT_EQ(area->width, 10);
  ASSERT_EQ(area->height, 5);
  EXPECT_EQ(area->rgba[0], kWidth - 10);
  EXPECT_EQ(area->rgba[1], 20);
}

TEST_F(KwinScreenTest, ARefusalFallsBackAndSaysWhyWhenNothingGivesAPicture) {
  kwin.mode = Mode::refuse;
  Image stand_in{2, 1, std::vector<uint8_t>(8, 9)};
  auto screen = open_kwin_screen(headless_screen(stand_in));
  ASSERT_TRUE(screen.ok()) << screen.message();
  auto got = (*screen)->grab(std::nullopt);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->width, 2);

  auto nothing = open_kwin_screen(std::make_shared<Refusing>());
  ASSERT_TRUE(nothing.ok());
  auto failed = (*nothing)->grab(std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("KWin lets only installed programs"), std::string::npos)
      << failed.message();
  EXPECT_NE(failed.message().find("the desktop portal gave no picture either"), std::string::npos);
  EXPECT_EQ(failed.message().find("cancel"), std::string::npos) << failed.message();
}

TEST_F(KwinScreenTest, APictureCutShortIsAnError) {
  kwin.mode = Mode::short_write;
  auto screen = open_kwin_screen(nullptr);
  ASSERT_TRUE(screen.ok());
  auto got = (*screen)->grab(std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("bytes"), std::string::npos) << got.message();
}

TEST(KwinScreenAbsent, IsAnErrorWithoutKwin) {
  auto screen = open_kwin_screen(nullptr);
  ASSERT_FALSE(screen.ok());
  EXPECT_NE(screen.message().find("KWin"), std::string::npos);
}

}  // namespace
}  // namespace pravik::platform::screen
