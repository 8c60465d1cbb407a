// Structure checks of downloaded model files. Every count read from the file is weighed against
// the bytes that remain before anything loops over it, so a hostile header cannot make the
// check slow or large; reads go through one small buffer.
#include "app/models/model_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/placed_file.h"

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

constexpr std::uint32_t kLegacyWhisperMagic = 0x67676D6C;  // "lmgg" read little-endian
constexpr std::uint64_t kGgufDefaultAlignment = 32;
constexpr std::uint32_t kGgufTypeCount = 40;  // tensor type codes are below this
constexpr std::uint64_t kMaxKeyLength = 65535;

struct Bad {
  std::string why;
};

class Cursor {
 public:
  Cursor(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t left() const { return size_ - pos_; }

  void bytes(void* out, std::size_t n, const char* what) {
    if (n > left()) throw Bad{std::string("it ends inside ") + what};
    char* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_.size()) fill();
      const std::size_t at = std::size_t(pos_ - buf_start_);
      const std::size_t take = std::min(n, buf_.size() - at);
      std::memcpy(dst, buf_.data() + at, take);
      dst += take;
      n -= take;
      pos_ += take;
    }
  }
  std::uint32_t u32(const char* what) {
    unsigned char b[4];
    bytes(b, 4, what);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
  }
  std::int32_t i32(const char* what) { return std::int32_t(u32(what)); }
  std::uint64_t u64(const char* what) {
    const std::uint64_t lo = u32(what);
    return lo | std::uint64_t(u32(what)) << 32;
  }
  void skip(std::uint64_t n, const char* what) {
    if (n > left()) throw Bad{std::string("it ends inside ") + what};
    pos_ += n;
  }
  // A GGUF string: a 64-bit length, then the bytes.
  std::string string(const char* what, std::uint64_t max_length) {
    const std::uint64_t n = u64(what);
    if (n > max_length || n > left()) throw Bad{std::string("it ends inside ") + what};
    std::string s(std::size_t(n), '\0');
    bytes(s.data(), s.size(), what);
    return s;
  }

 private:
  void fill() {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(kBuffer, left()));
    buf_.resize(n);
    buf_start_ = pos_;
    if (!read_(pos_, buf_.data(), n)) throw Bad{"it cannot be read"};
  }
  static constexpr std::size_t kBuffer = 65536;
  const ReadAt& read_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::vector<char> buf_;
  std::uint64_t buf_start_ = 0;
};

// Elements per block and bytes per block of the tensor types whose layout is fixed here; other
// valid type codes are accepted without the size check.
bool block_of(std::uint32_t type, std::uint64_t& block, std::uint64_t& bytes) {
  switch (type) {
    case 0:  // F32
      block = 1, bytes = 4;
      return true;
    case 1:   // F16
    case 30:  // BF16
      block = 1, bytes = 2;
      return true;
    case 2:  // Q4_0
      block = 32, bytes = 18;
      return true;
    case 3:  // Q4_1
      block = 32, bytes = 20;
      return true;
    case 6:  // Q5_0
      block = 32, bytes = 22;
      return true;
    case 7:  // Q5_1
      block = 32, bytes = 24;
      return true;
    case 8:  // Q8_0
      block = 32, bytes = 34;
      return true;
    case 10:  // Q2_K
      block = 256, bytes = 84;
      return true;
    case 11:  // Q3_K
      block = 256, bytes = 110;
      return true;
    case 12:  // Q4_K
      block = 256, bytes = 144;
      return true;
    case 13:  // Q5_K
      block = 256, bytes = 176;
      return true;
    case 14:  // Q6_K
      block = 256, bytes = 210;
      return true;
    case 15:  // Q8_K
      block = 256, bytes = 292;
      return true;
    case 24:  // I8
      block = 1, bytes = 1;
      return true;
    case 25:  // I16
      block = 1, bytes = 2;
      return true;
    case 26:  // I32
      block = 1, bytes = 4;
      return true;
    case 27:  // I64
    case 28:  // F64
      block = 1, bytes = 8;
      return true;
    default:
      return false;
  }
}

// The byte count of a tensor of `elements` elements; nothing when it is not a whole number of
// blocks or the type's layout is not known here.
std::optional<std::uint64_t> tensor_bytes(std::uint32_t type, unsigned __int128 elements) {
  std::uint64_t block = 0, bytes = 0;
  if (!block_of(type, block, bytes)) return std::nullopt;
  if (elements % block != 0) throw Bad{"a tensor is not a whole number of blocks of its type"};
  const unsigned __int128 n = elements / block * bytes;
  if (n > UINT64_MAX) throw Bad{"a tensor is larger than any file"};
  return std::uint64_t(n);
}

// GGUF value types: sizes of the scalars; 8 is a string, 9 an array.
int scalar_size(std::uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 7:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
    case 6:
      return 4;
    case 10:
    case 11:
    case 12:
      return 8;
    default:
      return 0;
  }
}

void skip_gguf_value(Cursor& c, std::uint32_t type) {
  if (int n = scalar_size(type)) return c.skip(std::uint64_t(n), "a metadata value");
  if (type == 8) return c.skip(c.u64("a metadata string"), "a metadata string");
  if (type != 9) throw Bad{"a metadata value has an unknown type"};
  const std::uint32_t element = c.u32("a metadata array");
  const std::uint64_t count = c.u64("a metadata array");
  if (element == 8) {
    // Each string takes at least its 8-byte length.
    if (count > c.left() / 8) throw Bad{"it ends inside a metadata array"};
    for (std::uint64_t i = 0; i < count; ++i) c.skip(c.u64("a metadata string"), "a metadata string");
    return;
  }
  const int n = scalar_size(element);
  if (n == 0) throw Bad{"a metadata array has an unknown element type"};
  if (count > c.left() / std::uint64_t(n)) throw Bad{"it ends inside a metadata array"};
  c.skip(count * std::uint64_t(n), "a metadata array");
}

void check_gguf(Cursor& c) {
  c.skip(4, "the header");
  const std::uint32_t version = c.u32("the header");
  if (version != 2 && version != 3)
    throw Bad{"its GGUF version " + std::to_string(version) + " is not 2 or 3"};
  const std::uint64_t n_tensors = c.u64("the header");
  const std::uint64_t n_kv = c.u64("the header");
  if (n_tensors == 0) throw Bad{"it holds no tensors"};
  // The smallest key-value pair takes 13 bytes, the smallest tensor record 32.
  if (n_kv > c.left() / 13 || n_tensors > c.left() / 32) throw Bad{"it declares more than it holds"};
  std::uint64_t alignment = kGgufDefaultAlignment;
  for (std::uint64_t i = 0; i < n_kv; ++i) {
    const std::string key = c.string("a metadata key", kMaxKeyLength);
    const std::uint32_t type = c.u32("a metadata value");
    if (key == "general.alignment") {
      if (type != 4) throw Bad{"its alignment is not a 32-bit number"};
      alignment = c.u32("a metadata value");
      if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        throw Bad{"its alignment is not a power of two"};
    } else {
      skip_gguf_value(c, type);
    }
  }
  struct Extent {
    std::uint64_t offset;
    std::optional<std::uint64_t> bytes;
  };
  std::vector<Extent> extents;
  for (std::uint64_t i = 0; i < n_tensors; ++i) {
    c.string("a tensor name", kMaxKeyLength);
    const std::uint32_t n_dims = c.u32("a tensor record");
    if (n_dims < 1 || n_dims > 4) throw Bad{"a tensor has " + std::to_string(n_dims) + " dimensions"};
    unsigned __int128 elements = 1;
    for (std::uint32_t d = 0; d < n_dims; ++d) {
      const std::uint64_t ne = c.u64("a tensor record");
      if (ne > std::uint64_t(INT64_MAX)) throw Bad{"a tensor extent is out of range"};
      elements *= ne;
      if (elements > UINT64_MAX) throw Bad{"a tensor is larger than any file"};
    }
    const std::uint32_t type = c.u32("a tensor record");
    if (type >= kGgufTypeCount) throw Bad{"a tensor has the unknown type " + std::to_string(type)};
    const std::uint64_t offset = c.u64("a tensor record");
    if (offset % alignment != 0) throw Bad{"a tensor's data is not aligned"};
    extents.push_back({offset, tensor_bytes(type, elements)});
  }
  const std::uint64_t header_end = c.pos();
  const std::uint64_t data_start = header_end + (alignment - header_end % alignment) % alignment;
  if (data_start > header_end + c.left()) throw Bad{"it ends before its tensor data"};
  const std::uint64_t data_size = header_end + c.left() - data_start;
  for (const auto& e : extents)
    if (e.offset > data_size || (e.bytes && *e.bytes > data_size - e.offset))
      throw Bad{"a tensor's data lies past the end of the file"};
}

// The older single-file Whisper format: hyper-parameters, the mel filter bank, the vocabulary,
// then tensor records each followed by its data, up to the end of the file.
void check_legacy_whisper(Cursor& c) {
  c.skip(4, "the header");
  std::int32_t hp[11];
  for (auto& v : hp) v = c.i32("the hyper-parameters");
  const std::int32_t n_vocab = hp[0], n_audio_state = hp[2], n_audio_head = hp[3], n_audio_layer = hp[4];
  const std::int32_t n_text_state = hp[6], n_text_head = hp[7], n_text_layer = hp[8], n_mels = hp[9];
  auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  const bool whisper_shape = in(n_vocab, 51864, 51866) && (n_mels == 80 || n_mels == 128) &&
                             in(n_audio_layer, 1, 64) && in(n_text_layer, 1, 64) && in(hp[1], 1, 4096) &&
                             in(hp[5], 1, 4096) && n_audio_head > 0 && n_audio_state > 0 &&
                             n_audio_state % n_audio_head == 0 && n_text_head > 0 && n_text_state > 0 &&
                             n_text_state % n_text_head == 0 && hp[10] >= 0;
  if (!whisper_shape) throw Bad{"its hyper-parameters are not those of a Whisper model"};
  const std::int32_t n_mel = c.i32("the mel filters");
  const std::int32_t n_fft = c.i32("the mel filters");
  if (n_mel != n_mels || n_fft != 201) throw Bad{"its mel filter bank has the wrong shape"};
  c.skip(std::uint64_t(n_mel) * 201 * 4, "the mel filters");
  const std::int32_t n_tokens = c.i32("the vocabulary");
  if (n_tokens < 1 || n_tokens > n_vocab + 64) throw Bad{"its vocabulary size does not fit the model"};
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    const std::uint32_t len = c.u32("the vocabulary");
    if (len > 1024) throw Bad{"a vocabulary entry is too long"};
    c.skip(len, "the vocabulary");
  }
  std::uint64_t tensors = 0;
  while (c.left() > 0) {
    const std::int32_t n_dims = c.i32("a tensor record");
    const std::int32_t name_len = c.i32("a tensor record");
    const std::uint32_t type = c.u32("a tensor record");
    if (n_dims < 1 || n_dims > 4) throw Bad{"a tensor has " + std::to_string(n_dims) + " dimensions"};
    if (name_len < 1 || name_len > 256) throw Bad{"a tensor name has an impossible length"};
    unsigned __int128 elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      const std::int32_t ne = c.i32("a tensor record");
      if (ne < 1) throw Bad{"a tensor extent is out of range"};
      elements *= std::uint64_t(ne);
      if (elements > UINT64_MAX) throw Bad{"a tensor is larger than any file"};
    }
    // The integer and double types belong to GGUF only.
    std::uint64_t block = 0, bytes = 0;
    if (!block_of(type, block, bytes) || (type >= 24 && type <= 28))
      throw Bad{"a tensor has the unknown type " + std::to_string(type)};
    c.skip(std::uint64_t(name_len), "a tensor name");
    c.skip(*tensor_bytes(type, elements), "a tensor's data");
    ++tensors;
  }
  if (tensors == 0) throw Bad{"it holds no tensors"};
}

}  // namespace

std::string model_file_problem(const ReadAt& read, std::uint64_t size) {
  try {
    char magic[4];
    if (size < 4) return "it is too short to be a model file";
    if (!read(0, magic, 4)) return "it cannot be read";
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(magic[i]);
    Cursor c(read, size);
    if (std::memcmp(magic, "GGUF", 4) == 0) {
      check_gguf(c);
    } else if (word == kLegacyWhisperMagic) {
      check_legacy_whisper(c);
    } else {
      return "it is neither a GGUF nor a Whisper model file";
    }
  } catch (const Bad& bad) {
    return bad.why;
  }
  return {};
}

Status check_model_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::string("it cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else {
    problem = model_file_problem(
        [fd](std::uint64_t offset, char* out, std::size_t n) {
          while (n > 0) {
            const ssize_t got = ::pread(fd, out, n, off_t(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= std::size_t(got);
            offset += std::uint64_t(got);
          }
          return true;
        },
        std::uint64_t(st.st_size));
  }
  ::close(fd);
  if (!problem.empty()) return make_error(problem);
  return {};
}

Status check_model_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".onnx" || !it->is_regular_file(ec)) continue;
    auto file = open_placed_file(it->path(), UINT64_MAX, Links::follow);
    if (!file || file->size() == 0) continue;
    auto head = file->read_at(0, 1);
    if (!head) continue;
    const int first = static_cast<unsigned char>((*head)[0]);
    // A serialised message opens with a field key: a wire type of 0, 1, 2 or 5 and a field number.
    const int wire = first & 7;
    if (first > 0 && first != wire && (wire == 0 || wire == 1 || wire == 2 || wire == 5)) return {};
  }
  if (ec) return make_error(ec.message());
  return make_error("it holds no ONNX model file");
}

}  // namespace pravik::models
