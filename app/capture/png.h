// PNG pictures of the captures: reading and writing RGBA with libpng, small copies, and a chunk
// walker of our own that sets the pixel density (pHYs) without decoding the picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik::capture {

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom
};

Result<std::string> encode_png(const Rgba& image);
Result<Rgba> decode_png(std::string_view bytes);
Result<Rgba> read_png_file(const std::filesystem::path& path);
Status write_png_file(const std::filesystem::path& path, const Rgba& image);

// A copy whose longer side is at most `longest` pixels (the picture itself when already smaller).
Rgba shrink(const Rgba& image, int longest);
// Writes the small copy of a picture file.
Status make_thumbnail(const std::filesystem::path& picture, const std::filesystem::path& thumb,
                      int longest = 320);

struct PngChunk {
  std::string type;
  std::size_t offset = 0;  // of the length field
  uint32_t length = 0;
  bool crc_ok = false;
};
// The chunks up to and including the first IDAT; an error for data that is not a PNG or whose
// chunks run past its end.
Result<std::vector<PngChunk>> png_chunks(std::string_view bytes);

// Gives the PNG with a pHYs chunk for `scale` times 72 dots per inch (2.0: 5669 pixels per metre),
// replacing an existing pHYs; every other chunk stays as it was.
Result<std::string> png_pixel_scale(std::string_view bytes, double scale);

}  // namespace pravik::capture

namespace pravik::capture {

// Marks a copied picture as a screenshot: a tEXt chunk "Comment" = "Screenshot" after the header,
// unless a text or Exif chunk before the picture data says so already. Anything that is not a
// whole PNG up to its picture data comes back unchanged.
std::string mark_png_as_screenshot(std::string_view bytes);

// The width and height in pixels that the first 24 bytes of a PNG give (signature and IHDR); none
// for anything else.
std::optional<std::pair<uint32_t, uint32_t>> png_header_size(std::string_view first_bytes);
std::optional<std::pair<uint32_t, uint32_t>> png_file_size(const std::filesystem::path& path);

// The pictures pages send: standard Base64 (RFC 4648) with padding; white space is not accepted.
Result<std::string> decode_base64(std::string_view text);

}  // namespace pravik::capture
