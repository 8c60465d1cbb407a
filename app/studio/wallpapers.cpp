// Wallpaper listing, thumbnails and sized backdrop copies (see wallpapers.h).
#include "app/studio/wallpapers.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/app_identity.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"

namespace pravik::studio {

namespace {
constexpr auto kWallpaperTarget = log::app_target<"brindlewave::capture::video::studio::wallpapers">;
constexpr auto kBackdropTarget = log::app_target<"brindlewave::capture::video::studio::backdrop">;

std::string stem_text(const fs::path& path) {
  std::string name = encode_utf8(decode_utf8(path.filename().string()));
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A part file no other maker shares: two makers of one copy never write into each other's file.
fs::path unique_part(const fs::path& final_path) {
  static std::atomic<unsigned> counter{0};
  std::string name = final_path.filename().string();
  name = name.substr(0, name.size() - 4);  // ".jpg"
  return final_path.parent_path() /
         (name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part.jpg");
}

// What one picture may decode to: above any camera's or wallpaper's size, well below what a header
// that lies (65000 x 65000 in a few hundred bytes) would make the decoder allocate.
constexpr std::int64_t kMaxPicturePixels = 100'000'000;
// The file itself: a real backdrop is a few tens of MB at most.
constexpr std::uint64_t kMaxPictureFileBytes = 256u << 20;
// Thumbnails made at once while the editor opens.
constexpr std::size_t kThumbnailWorkers = 3;

struct Sizing {
  int width = 0, longest = 0;  // the caller's wish, as write_jpeg takes it
  int nw = 0, nh = 0;          // the size the loader was asked for
  bool too_large = false;
};

// Called by the loader once it has read the header: the size is checked before any pixel is
// allocated, and the loader decodes straight at the wanted size (a JPEG at an eighth if that is enough).
void on_size_prepared(GdkPixbufLoader* loader, int w, int h, gpointer data) {
  auto& s = *static_cast<Sizing*>(data);
  if (w <= 0 || h <= 0 || std::int64_t(w) * h > kMaxPicturePixels) {
    s.too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);  // makes the loader stop without decoding
    return;
  }
  int nw = w, nh = h;
  if (s.width > 0) {
    nw = s.width;
    nh = std::max(1, int(std::lround(double(h) * s.width / w)));
  } else if (s.longest > 0) {
    double scale = double(s.longest) / std::max(w, h);
    nw = std::max(1, int(std::lround(w * scale)));
    nh = std::max(1, int(std::lround(h * scale)));
  }
  s.nw = nw;
  s.nh = nh;
  gdk_pixbuf_loader_set_size(loader, nw, nh);
}

// The picture decoded at the size write_jpeg wants, from a file that is opened without waiting and
// must be a regular file under the size cap; none (with the reason logged) otherwise.
GdkPixbuf* load_scaled(const fs::path& source, Sizing& sizing) {
  auto file = open_placed_file(source, kMaxPictureFileBytes, Links::follow);
  if (!file) {
    log::warn(kWallpaperTarget, "The picture {} is not read: {}", source.string(), file.error().message);
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &sizing);
  GError* err = nullptr;
  std::vector<guchar> piece(1 << 16);
  bool fed = true;
  for (;;) {
    const ssize_t n = ::read(file->fd(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fed = n == 0;
      break;
    }
    if (!gdk_pixbuf_loader_write(loader, piece.data(), gsize(n), &err) || sizing.too_large) {
      fed = false;
      break;
    }
  }
  if (err) g_clear_error(&err);
  const gboolean closed = gdk_pixbuf_loader_close(loader, &err);
  if (err) g_clear_error(&err);
  GdkPixbuf* pb = nullptr;
  if (fed && closed && !sizing.too_large) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  }
  g_object_unref(loader);
  if (sizing.too_large)
    log::warn(kWallpaperTarget, "The picture {} is not drawn: its header gives more than {} million pixels.",
              source.string(), kMaxPicturePixels / 1'000'000);
  return pb;
}

// Scales the picture to `width` wide (height 0: keep proportions), or so its longer side is
// `longest`, and writes a JPEG of the given quality; false on any failure, with no part file left.
bool write_jpeg(const fs::path& source, const fs::path& target, int width, int longest, int quality) {
  Sizing sizing;
  sizing.width = width;
  sizing.longest = longest;
  GdkPixbuf* pb = load_scaled(source, sizing);
  if (!pb) return false;
  const int nw = gdk_pixbuf_get_width(pb), nh = gdk_pixbuf_get_height(pb);
  GdkPixbuf* scaled = pb;
  // A loader that cannot decode at a chosen size gives the whole picture; it is scaled here.
  if ((sizing.nw > 0 && nw != sizing.nw) || (sizing.nh > 0 && nh != sizing.nh)) {
    scaled = gdk_pixbuf_scale_simple(pb, sizing.nw, sizing.nh, GDK_INTERP_BILINEAR);
    g_object_unref(pb);
    if (!scaled) return false;
  }
  const int fw = gdk_pixbuf_get_width(scaled), fh = gdk_pixbuf_get_height(scaled);
  // JPEG has no alpha: flatten over white.
  GdkPixbuf* flat = scaled;
  if (gdk_pixbuf_get_has_alpha(scaled)) {
    flat = gdk_pixbuf_composite_color_simple(scaled, fw, fh, GDK_INTERP_NEAREST, 255, 8, 0xffffff, 0xffffff);
    g_object_unref(scaled);
    if (!flat) return false;
  }
  GError* err = nullptr;
  std::string q = std::to_string(quality);
  gboolean ok = gdk_pixbuf_save(flat, target.c_str(), "jpeg", &err, "quality", q.c_str(), nullptr);
  g_object_unref(flat);
  if (err) g_error_free(err);
  return ok;
}

}  // namespace

std::string picture_ending(const fs::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string e = name.substr(dot + 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

bool is_picture_file(const fs::path& path) {
  static const char* endings[] = {"heic", "heif", "jpeg", "tiff", "jpg", "png", "tif"};
  std::string e = picture_ending(path);
  if (std::none_of(std::begin(endings), std::end(endings), [&](const char* x) { return e == x; }))
    return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool has_picture_magic(const fs::path& path) {
  auto file = open_placed_file(path, UINT64_MAX, Links::follow);
  if (!file || file->size() < 4) return false;
  const std::size_t got = std::size_t(std::min<std::uint64_t>(file->size(), 12));
  auto head = file->read_at(0, got);
  if (!head) return false;
  unsigned char b[12] = {};
  std::copy(head->begin(), head->end(), b);
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;               // JPEG
  if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return true;  // PNG
  if ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))
    return true;  // TIFF
  if (got >= 12 && std::string_view(reinterpret_cast<char*>(b) + 4, 4) == "ftyp") {
    std::string_view brand(reinterpret_cast<char*>(b) + 8, 4);
    return brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "heif" ||
           brand == "hevc" || brand == "avif";
  }
  return false;
}

std::string cleaned_stem(const fs::path& path) {
  std::u32string u = decode_utf8(stem_text(path));
  for (auto& c : u) {
    bool ascii_alnum = (c < 0x80) && std::isalnum(int(c));
    // Letters and digits of every script stay; g_unichar_isalnum knows the Unicode classes.
    if (!(ascii_alnum || (c >= 0x80 && g_unichar_isalnum(gunichar(c))))) c = U'-';
  }
  return encode_utf8(u);
}

std::string wallpaper_thumbnail_name(const fs::path& picture, std::uint64_t bytes) {
  return cleaned_stem(picture) + "-" + std::to_string(bytes) + ".jpg";
}

bool wallpaper_name_order(const fs::path& a, const fs::path& b) {
  auto lower = [](const fs::path& p) {
    gchar* l = g_utf8_strdown(stem_text(p).c_str(), -1);
    std::string s(l);
    g_free(l);
    return s;
  };
  return lower(a) < lower(b);
}

std::uint32_t rounded_backdrop_size(std::uint32_t longest) {
  if (longest == 0) return 512;
  std::uint32_t v = std::min<std::uint32_t>(longest, 8192);
  return (v + 511) / 512 * 512;
}

std::uint64_t siphash13(std::string_view data) {
  // SipHash-1-3 with both keys zero.
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(std::uint8_t(data[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (int k = 0; i + k < n; ++k) last |= std::uint64_t(std::uint8_t(data[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::optional<fs::path> make_wallpaper_thumbnail(const fs::path& pictures, const fs::path& thumbs,
                                                 const fs::path& picture) {
  std::error_code ec;
  auto bytes = fs::file_size(picture, ec);
  if (ec) return std::nullopt;
  fs::path final_path = thumbs / wallpaper_thumbnail_name(picture, bytes);
  if (fs::exists(final_path, ec)) return final_path;
  fs::path source = picture;
  if (picture.has_filename() && fs::equivalent(picture.parent_path(), pictures, ec)) {
    fs::path small = pictures / ".thumbnails" / picture.filename();
    if (fs::exists(small, ec)) source = small;
  }
  fs::path part = unique_part(final_path);
  if (write_jpeg(source, part, 240, 0, 80)) {
    fs::rename(part, final_path, ec);
    if (!ec) return final_path;
  }
  fs::remove(part, ec);
  log::warn(kWallpaperTarget, "No small copy of {}", picture.string());
  return std::nullopt;
}

std::vector<fs::path> wallpaper_folders() {
  std::vector<fs::path> out;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
    out.push_back(fs::path(home) / "backgrounds");
  else if (const char* h = std::getenv("HOME"); h && *h)
    out.push_back(fs::path(h) / ".local/share/backgrounds");
  std::string dirs = std::getenv("XDG_DATA_DIRS") && *std::getenv("XDG_DATA_DIRS")
                         ? std::getenv("XDG_DATA_DIRS")
                         : "/usr/local/share:/usr/share";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    auto colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!d.empty()) out.push_back(fs::path(d) / "backgrounds");
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

std::optional<fs::path> current_desktop_picture() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE);
  if (!schema) return std::nullopt;
  bool has_key = g_settings_schema_has_key(schema, "picture-uri");
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new("org.gnome.desktop.background");
  gchar* uri = g_settings_get_string(settings, "picture-uri");
  g_object_unref(settings);
  std::optional<fs::path> out;
  if (uri && *uri) {
    if (gchar* file = g_filename_from_uri(uri, nullptr, nullptr)) {
      out = fs::path(file);
      g_free(file);
    }
  }
  g_free(uri);
  return out;
}

std::vector<StudioWallpaper> list_wallpapers(const std::vector<fs::path>& folders,
                                             const std::optional<fs::path>& current, const fs::path& cache) {
  struct Found {
    fs::path picture, folder;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const auto& folder : folders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_picture_file(it->path())) {
        found.push_back({it->path(), folder});
      } else if (it->is_directory(ec)) {
        std::error_code sub;
        for (fs::directory_iterator s(it->path(), sub), e; !sub && s != e; s.increment(sub))
          if (is_picture_file(s->path()) && stem_text(s->path()).find("Thumbnail") == std::string::npos)
            found.push_back({s->path(), folder});
      }
    }
    ec.clear();
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return wallpaper_name_order(a.picture, b.picture); });
  if (current && is_picture_file(*current)) {
    fs::path folder = current->parent_path();
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Found& f) { return fs::equivalent(f.picture, *current, ec); }),
                found.end());
    found.insert(found.begin(), Found{*current, folder});
  }
  const fs::path thumbs = cache / "wallpapers";
  fs::create_directories(thumbs, ec);
  std::vector<std::optional<fs::path>> made(found.size());
  // A few workers take the pictures in turn: a folder of hundreds must not start hundreds of
  // decoders at once. Without any worker the pictures are done here.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < found.size();)
      made[i] = make_wallpaper_thumbnail(found[i].folder, thumbs, found[i].picture);
  };
  std::vector<std::thread> workers;
  for (std::size_t k = 0; k < std::min(kThumbnailWorkers, found.size()); ++k)
    if (auto t = try_start_thread("wallpaper thumbnails", work)) workers.push_back(std::move(*t));
  work();
  for (auto& w : workers) w.join();
  std::vector<StudioWallpaper> out;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (made[i])
      out.push_back({stem_text(found[i].picture), encode_utf8(decode_utf8(found[i].picture.string())),
                     made[i]->string()});
  return out;
}

Result<std::string> sized_backdrop(const fs::path& file, const fs::path& folder, std::uint32_t longest) {
  const std::string refusal = "No picture to draw at " + file.string();
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return make_error(refusal);
  // Only picture files are decoded: the ending and the first bytes must both say so.
  if (!is_picture_file(file) || !has_picture_magic(file)) return make_error(refusal);
  const std::uint32_t size = rounded_backdrop_size(longest);
  auto length = fs::file_size(file, ec);
  auto written = fs::last_write_time(file, ec);
  long long modified = 0;
  if (!ec) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::file_clock::to_sys(written).time_since_epoch())
                    .count();
    modified = std::max<long long>(0, secs);
  }
  char hash[32];
  std::snprintf(hash, sizeof hash, "%llx", static_cast<unsigned long long>(siphash13(file.string())));
  const std::string name = cleaned_stem(file) + "-" + hash + "-" + std::to_string(length) + "-" +
                           std::to_string(modified) + "-" + std::to_string(size) + ".jpg";
  const fs::path final_path = folder / name;
  if (fs::is_regular_file(final_path, ec)) return encode_utf8(decode_utf8(final_path.string()));
  fs::create_directories(folder, ec);
  const fs::path part = unique_part(final_path);
  if (write_jpeg(file, part, 0, int(size), 90)) {
    fs::rename(part, final_path, ec);
    if (!ec) return encode_utf8(decode_utf8(final_path.string()));
  }
  fs::remove(part, ec);
  log::warn(kBackdropTarget, "No copy of {} to draw a backdrop with", file.string());
  return make_error(refusal);
}

Result<fs::path> backdrop_page_file(std::string_view rest, const fs::path& cache) {
  const auto refused = [] { return make_error("No such picture"); };
  const std::optional<std::string> decoded = decode_hex(rest, 8192);
  if (!decoded) return refused();
  const std::string& text = *decoded;
  if (text.find('\0') != std::string::npos) return refused();
  const fs::path path(text);
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  // The path as written must be one of the two folders and a plain name in it: no "..", no link.
  if (path.lexically_normal() != path || name.empty() || picture_ending(path) != "jpg") return refused();
  if (parent != cache / "wallpapers" && parent != cache / "backdrops") return refused();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return refused();
  return path;
}

Result<fs::path> app_cache_dir() {
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) return fs::path(c) / kAppIdentifier;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".cache" / kAppIdentifier;
  return make_error("unknown path");
}

}  // namespace pravik::studio
