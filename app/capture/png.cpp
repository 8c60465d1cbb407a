// PNG reading and writing with libpng, small copies and the pixel-density chunk (see png.h). Pictures
// also come from the clipboard and from disk, so every chunk's length and the picture's size are
// checked against the data before libpng sets memory aside for them.
#include "app/capture/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/atomic_file.h"
#include "base/placed_file.h"

namespace pravik::capture {
namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

uint32_t read_be32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string make_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<uint32_t>(crc));
  return out;
}

struct ReadCursor {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* cursor = static_cast<ReadCursor*>(png_get_io_ptr(png));
  if (cursor->bytes.size() - cursor->at < length) png_error(png, "The picture ends early");
  std::memcpy(out, cursor->bytes.data() + cursor->at, length);
  cursor->at += length;
}

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

}  // namespace

Result<std::string> encode_png(const Rgba& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return make_error("The picture has no pixels to write");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return make_error("Could not start the PNG writer");
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return make_error("Could not write the PNG picture");
  }
  png_set_write_fn(png, &out, write_to_string, flush_nothing);
  // Screen grabs are large and flat: a fast level keeps the copy within a few tens of ms.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<Rgba> decode_png(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 8) != kSignature)
    return make_error("The screenshot is not a readable PNG");
  // libpng sets memory aside for a chunk by the length it claims, before it reads it: every chunk
  // must lie inside the data before libpng sees any.
  for (std::size_t at = 8; at < bytes.size();) {
    if (bytes.size() - at < 12) return make_error("The screenshot is not a readable PNG");
    const uint32_t length = read_be32(bytes, at);
    if (length > bytes.size() - at - 12) return make_error("The screenshot is not a readable PNG");
    if (bytes.substr(at + 4, 4) == "IEND") break;
    at += 12 + std::size_t{length};
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return make_error("Could not start the PNG reader");
  png_infop info = png_create_info_struct(png);
  ReadCursor cursor{bytes, 0};
  Rgba image;
  std::vector<png_bytep> rows;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return make_error("The screenshot is not a readable PNG");
  }
  png_set_read_fn(png, &cursor, read_from_memory);
  // Pictures beyond this are not screenshots of any screen there is.
  png_set_user_limits(png, 32768, 32768);
  // No chunk can be longer than the data it comes in: a length beyond that is refused before
  // libpng sets memory aside for it.
  png_set_chunk_malloc_max(png, bytes.size());
  png_read_info(png, info);
  // Deflate expands at most about 1032 times: a picture whose rows need more than its data can
  // hold is refused before memory is set aside for them.
  if (static_cast<double>(png_get_rowbytes(png, info)) * png_get_image_height(png, info) >
      static_cast<double>(bytes.size()) * 1040.0 + 65536.0)
    png_error(png, "The picture's data is too short for its size");
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image.width = static_cast<int>(png_get_image_width(png, info));
  image.height = static_cast<int>(png_get_image_height(png, info));
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(image.width) * 4)
    png_error(png, "Unexpected layout");

  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  rows.resize(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

// The largest screenshot file read: a 32768-pixel-square picture compresses well below this.
constexpr std::uint64_t kMaxPngFileBytes = 512u << 20;

Result<Rgba> read_png_file(const std::filesystem::path& path) {
  // Screenshots sit in folders the user can write to: a FIFO or a huge file there answers at once.
  auto bytes = read_placed_file(path, kMaxPngFileBytes, Links::follow);
  if (!bytes) return make_error("The screenshot is not a readable PNG");
  return decode_png(*bytes);
}

Status write_png_file(const std::filesystem::path& path, const Rgba& image) {
  auto bytes = encode_png(image);
  if (!bytes) return bytes.error();
  return write_file_atomically(path, *bytes);
}

Rgba shrink(const Rgba& image, int longest) {
  const int side = std::max(image.width, image.height);
  if (side <= longest || side == 0) return image;
  const double f = static_cast<double>(longest) / side;
  Rgba out;
  out.width = std::max(1, static_cast<int>(std::lround(image.width * f)));
  out.height = std::max(1, static_cast<int>(std::lround(image.height * f)));
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  // Box filter: each small pixel averages the block of big pixels it covers.
  for (int y = 0; y < out.height; ++y) {
    const int y0 = y * image.height / out.height;
    const int y1 = std::max(y0 + 1, (y + 1) * image.height / out.height);
    for (int x = 0; x < out.width; ++x) {
      const int x0 = x * image.width / out.width;
      const int x1 = std::max(x0 + 1, (x + 1) * image.width / out.width);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx)
          for (int c = 0; c < 4; ++c)
            sum[c] += image.pixels[(static_cast<std::size_t>(yy) * image.width + xx) * 4 + c];
      const uint64_t count = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c)
        out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 4 + c] =
            static_cast<uint8_t>(sum[c] / count);
    }
  }
  return out;
}

Status make_thumbnail(const std::filesystem::path& picture, const std::filesystem::path& thumb, int longest) {
  auto image = read_png_file(picture);
  if (!image) return image.error();
  return write_png_file(thumb, shrink(*image, longest));
}

Result<std::vector<PngChunk>> png_chunks(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 8) != kSignature) return make_error("The data is not a PNG");
  std::vector<PngChunk> chunks;
  std::size_t at = 8;
  while (true) {
    if (bytes.size() - at < 12) return make_error("The PNG ends inside a chunk");
    PngChunk c;
    c.offset = at;
    c.length = read_be32(bytes, at);
    c.type = std::string(bytes.substr(at + 4, 4));
    if (c.length > bytes.size() - at - 12) return make_error("The PNG ends inside a chunk");
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), c.length + 4);
    c.crc_ok = static_cast<uint32_t>(crc) == read_be32(bytes, at + 8 + c.length);
    at += 12 + std::size_t{c.length};
    chunks.push_back(c);
    if (c.type == "IDAT" || c.type == "IEND") return chunks;
  }
}

Result<std::string> png_pixel_scale(std::string_view bytes, double scale) {
  auto chunks = png_chunks(bytes);
  if (!chunks) return chunks.error();
  if (chunks->empty() || chunks->front().type != "IHDR" || chunks->front().length != 13)
    return make_error("The PNG does not begin with its header");
  if (chunks->back().type != "IDAT") return make_error("The PNG has no picture data");
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  const double ppm = std::round(scale * 72.0 / 0.0254);
  const uint32_t per_metre = ppm >= 4294967295.0 ? 0xffffffffu : static_cast<uint32_t>(ppm);
  std::string data;
  put_be32(data, per_metre);
  put_be32(data, per_metre);
  data.push_back('\x01');
  const std::string phys = make_chunk("pHYs", data);

  // pHYs must come before IDAT: an existing one is replaced where it stands, else the new one
  // follows the header.
  std::string out;
  out.reserve(bytes.size() + phys.size());
  out.append(bytes.substr(0, 8));
  bool placed = false;
  for (const auto& c : *chunks) {
    const auto whole = bytes.substr(c.offset, 12 + std::size_t{c.length});
    if (c.type == "pHYs") {
      if (!placed) out.append(phys);
      placed = true;
      continue;
    }
    out.append(whole);
    if (c.type == "IHDR" &&
        !std::any_of(chunks->begin(), chunks->end(), [](const PngChunk& k) { return k.type == "pHYs"; })) {
      out.append(phys);
      placed = true;
    }
  }
  const std::size_t rest = chunks->back().offset + 12 + chunks->back().length;
  out.append(bytes.substr(rest));
  return out;
}

}  // namespace pravik::capture

namespace pravik::capture {

std::string mark_png_as_screenshot(std::string_view bytes) {
  const std::string unchanged(bytes);
  if (bytes.size() <= 32 || bytes.substr(0, 8) != kSignature) return unchanged;
  // Only chunks before the picture data can carry the mark; a PNG whose chunks run past its end,
  // or that has no header, is passed on as it came.
  auto chunks = png_chunks(bytes);
  if (!chunks || chunks->empty() || chunks->front().type != "IHDR" || chunks->front().length < 8)
    return unchanged;
  constexpr std::size_t kLargestRead = 1 << 20;
  for (const auto& c : *chunks) {
    if (c.type != "tEXt" && c.type != "iTXt" && c.type != "eXIf") continue;
    if (c.length > kLargestRead) continue;
    if (bytes.substr(c.offset + 8, c.length).find("Screenshot") != std::string_view::npos) return unchanged;
  }
  std::string out;
  out.reserve(bytes.size() + 30);
  out.append(bytes.substr(0, 8 + 12 + chunks->front().length));
  out.append(make_chunk("tEXt", std::string_view("Comment\0Screenshot", 18)));
  out.append(bytes.substr(8 + 12 + chunks->front().length));
  return out;
}

std::optional<std::pair<uint32_t, uint32_t>> png_header_size(std::string_view b) {
  if (b.size() < 24 || b.substr(0, 8) != kSignature || b.substr(12, 4) != "IHDR") return std::nullopt;
  return std::pair{read_be32(b, 16), read_be32(b, 20)};
}

std::optional<std::pair<uint32_t, uint32_t>> png_file_size(const std::filesystem::path& path) {
  auto file = open_placed_file(path, UINT64_MAX, Links::follow);
  if (!file || file->size() < 24) return std::nullopt;
  auto head = file->read_at(0, 24);
  if (!head) return std::nullopt;
  return png_header_size(*head);
}

Result<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0)
    return make_error("The picture is not valid Base64: its length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last_group = i + 4 == text.size();
      if (c == '=' && last_group && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0)
        return make_error("The picture is not valid Base64: bad character at " + std::to_string(i + k));
    }
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace pravik::capture
