// RIFF/WAVE parsing with bounds checks on every chunk, and bounded reads of regular files only.
#include "app/audio/wav_reader.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Only a regular file is read: a folder fails in the middle of a read, and a FIFO or a device
// (/dev/zero) may never end. What is read is bounded: the chunks before the samples by
// kMaxHeaderBytes, the samples by what the header says and by kMaxSampleBytes.
class WavFile {
 public:
  ~WavFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status open(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return make_error(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return make_error(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return make_error("it is a folder, not a WAV file");
    if (!S_ISREG(st.st_mode)) return make_error("it is not a regular file");
    size_ = std::uint64_t(st.st_size);
    return {};
  }

  // Exactly `n` bytes from `offset`; fewer means the file shrank while it was read.
  Status read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, out + done, n - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return make_error(std::string("read error: ") + std::strerror(errno));
      if (got == 0) return make_error("the file ended early while it was read");
      done += std::size_t(got);
    }
    return {};
  }

  Result<WavInfo> header() const {
    std::vector<std::uint8_t> head(std::size_t(std::min<std::uint64_t>(size_, kMaxHeaderBytes)));
    if (auto st = read_at(0, head.data(), head.size()); !st) return st.error();
    return parse_wav_header(head, size_);
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

Status check_decodable(const WavInfo& info) {
  const WavSpec& s = info.spec;
  if (s.format != SampleFormat::Int || (s.bits_per_sample != 16 && s.bits_per_sample != 8)) {
    return make_error(std::string("unsupported sample format: ") + std::to_string(s.bits_per_sample) +
                      "-bit " + sample_format_name(s.format));
  }
  const std::uint64_t frame = std::uint64_t(s.bits_per_sample / 8) * s.channels;
  if (info.data_bytes % frame != 0) return make_error("the data ends inside a sample");
  return {};
}

// Appends the samples of whole-sample bytes `p[0..n)` to `out`.
void decode_into(const WavSpec& s, const std::uint8_t* p, std::size_t n, std::vector<float>& out) {
  if (s.bits_per_sample == 16) {
    for (std::size_t i = 0; i + 1 < n; i += 2) out.push_back(float(std::int16_t(u16(p + i))) / 32767.0f);
  } else {
    for (std::size_t i = 0; i < n; ++i) out.push_back(float(int(p[i]) - 128) / 128.0f);
  }
}

// Speech is read at 16 kHz from one channel: more channels are averaged into one, and another rate
// is converted. A rate no microphone or file of speech has is refused rather than guessed at.
Status to_speech_samples(const WavSpec& s, std::vector<float>& samples) {
  if (s.channels > 1) {
    const std::size_t frames = samples.size() / s.channels;
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::size_t c = 0; c < s.channels; ++c) sum += samples[f * s.channels + c];
      samples[f] = sum / float(s.channels);
    }
    samples.resize(frames);
  }
  if (s.sample_rate == kSpeechRate) return {};
  if (s.sample_rate < 1000 || s.sample_rate > 768000)
    return make_error("unsupported sample rate: " + std::to_string(s.sample_rate) + " Hz");
  if (samples.empty()) return {};
  std::vector<float> out(std::size_t(double(samples.size()) * kSpeechRate / s.sample_rate) + 16);
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = soxr_oneshot(s.sample_rate, kSpeechRate, 1, samples.data(), samples.size(), nullptr,
                                  out.data(), out.size(), &done, &io, nullptr, nullptr);
  if (err) return make_error(std::string("could not convert the sample rate: ") + soxr_strerror(err));
  out.resize(done);
  samples = std::move(out);
  return {};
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
  WavFile file;
  if (auto st = file.open(path); !st) return st.error();
  return file.header();
}

Result<std::vector<float>> decode_wav_samples(std::span<const std::uint8_t> b) {
  auto info = parse_wav_header(b, b.size());
  if (!info) return info.error();
  if (auto st = check_decodable(*info); !st) return st.error();
  std::vector<float> out;
  out.reserve(std::size_t(info->data_bytes / (info->spec.bits_per_sample / 8)));
  decode_into(info->spec, b.data() + info->data_offset, std::size_t(info->data_bytes), out);
  return out;
}

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  WavFile file;
  if (auto st = file.open(path); !st) return st.error();
  auto info = file.header();
  if (!info) return info.error();
  if (auto st = check_decodable(*info); !st) return st.error();
  if (info->data_bytes > kMaxSampleBytes)
    return make_error("its samples take " + std::to_string(info->data_bytes) + " bytes, more than the " +
                      std::to_string(kMaxSampleBytes) + " this reader accepts");
  // Read in blocks of whole samples, so only the decoded samples are held at once.
  const std::size_t width = info->spec.bits_per_sample / 8;
  const std::size_t block = (std::size_t(1) << 20) / width * width;
  std::vector<float> out;
  out.reserve(std::size_t(info->data_bytes / width));
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(block, info->data_bytes));
  for (std::uint64_t done = 0; done < info->data_bytes;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(block, info->data_bytes - done));
    if (auto st = file.read_at(info->data_offset + done, buffer.data(), n); !st) return st.error();
    decode_into(info->spec, buffer.data(), n, out);
    done += n;
  }
  if (auto st = to_speech_samples(info->spec, out); !st) return st.error();
  return out;
}

}  // namespace pravik::audio
