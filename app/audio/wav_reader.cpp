// RIFF/WAVE parsing with bounds checks on every chunk.
#include "app/audio/wav_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pravik::audio {
namespace {

std::uint16_t u16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

Result<std::vector<std::uint8_t>> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(std::strerror(errno ? errno : ENOENT));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error("read error");
  return bytes;
}

}  // namespace

const char* sample_format_name(SampleFormat format) {
  return format == SampleFormat::Float ? "Float" : "Int";
}

Result<WavInfo> parse_wav_header(std::span<const std::uint8_t> b, std::uint64_t file_size) {
  if (b.size() < 12) return make_error("the file is too short to be a WAV file");
  if (std::memcmp(b.data(), "RIFF", 4) != 0) return make_error("no RIFF tag");
  if (std::memcmp(b.data() + 8, "WAVE", 4) != 0) return make_error("no WAVE tag");

  WavInfo info;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint8_t* id = b.data() + pos;
    const std::uint64_t len = u32(b.data() + pos + 4);
    const std::size_t body = pos + 8;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (len < 16 || body + len > b.size()) return make_error("the fmt chunk is damaged");
      const std::uint8_t* f = b.data() + body;
      std::uint16_t tag = u16(f);
      info.spec.channels = u16(f + 2);
      info.spec.sample_rate = u32(f + 4);
      info.spec.bits_per_sample = u16(f + 14);
      if (tag == kFormatExtensible) {
        if (len < 40) return make_error("the extensible fmt chunk is damaged");
        tag = u16(f + 24);  // the sub-format GUID starts with the plain format tag
      }
      if (tag == kFormatPcm) {
        info.spec.format = SampleFormat::Int;
      } else if (tag == kFormatFloat) {
        info.spec.format = SampleFormat::Float;
      } else {
        return make_error("unsupported WAV format tag " + std::to_string(tag));
      }
      if (info.spec.channels == 0) return make_error("the file declares no channels");
      if (info.spec.bits_per_sample == 0) return make_error("the file declares zero bits per sample");
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return make_error("the data chunk comes before the fmt chunk");
      info.data_offset = body;
      const std::uint64_t available = file_size > body ? file_size - body : 0;
      // Streams written without a final length say 0xFFFFFFFF; take what is there. Any other length
      // past the end of the file means the file was cut short.
      if (len == 0xFFFFFFFFu) {
        info.data_bytes = available;
      } else if (len > available) {
        return make_error("the file is truncated: its data chunk claims " + std::to_string(len) +
                          " bytes but " + std::to_string(available) + " remain");
      } else {
        info.data_bytes = len;
      }
      return info;
    }
    const std::uint64_t next = body + len + (len & 1);  // chunks are padded to even lengths
    if (next <= pos || next > b.size()) break;
    pos = std::size_t(next);
  }
  return make_error(have_fmt ? "no data chunk" : "no fmt chunk");
}

Result<WavInfo> read_wav_header(const std::filesystem::path& path) {
  auto bytes = slurp(path);
  if (!bytes) return bytes.error();
  return parse_wav_header(*bytes, bytes->size());
}

Result<std::vector<float>> decode_wav_samples(std::span<const std::uint8_t> b) {
  auto info = parse_wav_header(b, b.size());
  if (!info) return info.error();
  const WavSpec& s = info->spec;
  if (s.format != SampleFormat::Int || (s.bits_per_sample != 16 && s.bits_per_sample != 8)) {
    return make_error(std::string("unsupported sample format: ") + std::to_string(s.bits_per_sample) +
                      "-bit " + sample_format_name(s.format));
  }
  const std::uint64_t width = s.bits_per_sample / 8;
  const std::uint64_t frame = width * s.channels;
  if (info->data_bytes % frame != 0) return make_error("the data ends inside a sample");
  const std::uint8_t* p = b.data() + info->data_offset;
  const std::uint64_t n = info->data_bytes / width;
  std::vector<float> out(n);
  if (width == 2) {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = float(std::int16_t(u16(p + 2 * i))) / 32767.0f;
  } else {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = float(int(p[i]) - 128) / 128.0f;
  }
  return out;
}

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  auto bytes = slurp(path);
  if (!bytes) return bytes.error();
  return decode_wav_samples(*bytes);
}

}  // namespace pravik::audio
