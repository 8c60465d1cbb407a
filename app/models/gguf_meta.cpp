// GGUF head reader: reads 64 KiB first and grows the read only when the metadata needs it (up to
// 16 MiB), keeps the values of the seven keys the scans want and skips everything else by
// arithmetic, so a scan over multi-gigabyte models stays cheap.
#include "app/models/gguf_meta.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "transcribe.h"

namespace pravik::models {
namespace {

constexpr std::size_t kFirstRead = 65536;
constexpr std::size_t kMaxRead = 16u * 1024 * 1024;
constexpr std::uint64_t kMaxEntries = 1000000;
constexpr std::uint64_t kMaxString = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxArray = 16ull * 1024 * 1024;
constexpr std::uint64_t kMaxHeldArray = 4096;

constexpr std::array<std::string_view, 7> kWanted = {"general.name",
                                                     "general.architecture",
                                                     "stt.variant",
                                                     "general.languages",
                                                     "stt.capability.streaming",
                                                     "stt.capability.translate",
                                                     "stt.capability.lang_detect"};

// Known besides the speech library's architectures: the short names of three of its families
// (cohere_asr, granite_speech, granite_speech_nar), which the model list has always accepted.
constexpr std::array<std::string_view, 3> kFamilyNames = {"cohere", "granite", "granite_nar"};

enum Type : std::uint32_t {
  T_U8 = 0,
  T_I8 = 1,
  T_U16 = 2,
  T_I16 = 3,
  T_U32 = 4,
  T_I32 = 5,
  T_F32 = 6,
  T_BOOL = 7,
  T_STRING = 8,
  T_ARRAY = 9,
  T_U64 = 10,
  T_I64 = 11,
  T_F64 = 12
};

struct Value {
  std::uint32_t type = 0;
  std::uint64_t num = 0;  // integer and bool payloads (zero-extended)
  std::string str;
  std::uint32_t elem_type = 0;
  std::vector<Value> items;
};

struct Failure {
  ParseEnd end;
  std::size_t needed;
  const char* why;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : buf_(b) {}
  std::size_t pos() const { return pos_; }

  void need(std::uint64_t n) {
    if (n > buf_.size() - pos_) {
      std::uint64_t total = std::uint64_t(pos_) + n;
      if (total < n) throw Failure{ParseEnd::invalid, 0, "length overflow"};
      throw Failure{ParseEnd::need_more, total > SIZE_MAX ? SIZE_MAX : std::size_t(total), "file too short"};
    }
  }
  std::uint64_t uint(int bytes) {
    need(std::uint64_t(bytes));
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(buf_[pos_ + i])) << (8 * i);
    pos_ += std::size_t(bytes);
    return v;
  }
  void skip(std::uint64_t n) {
    need(n);
    pos_ += std::size_t(n);
  }
  std::string string() {
    std::uint64_t len = uint(8);
    if (len > kMaxString) throw Failure{ParseEnd::invalid, 0, "string length too large"};
    need(len);
    std::string s(buf_.substr(pos_, std::size_t(len)));
    pos_ += std::size_t(len);
    return s;
  }
  void skip_string() {
    std::uint64_t len = uint(8);
    if (len > kMaxString) throw Failure{ParseEnd::invalid, 0, "string length too large"};
    skip(len);
  }

 private:
  std::string_view buf_;
  std::size_t pos_ = 0;
};

int scalar_size(std::uint32_t t) {
  switch (t) {
    case T_U8:
    case T_I8:
    case T_BOOL:
      return 1;
    case T_U16:
    case T_I16:
      return 2;
    case T_U32:
    case T_I32:
    case T_F32:
      return 4;
    case T_U64:
    case T_I64:
    case T_F64:
      return 8;
    default:
      return 0;
  }
}

void skip_value(Reader& r, std::uint32_t type) {
  if (int n = scalar_size(type)) return r.skip(std::uint64_t(n));
  if (type == T_STRING) return r.skip_string();
  if (type == T_ARRAY) {
    std::uint32_t et = std::uint32_t(r.uint(4));
    if (et == T_ARRAY) throw Failure{ParseEnd::invalid, 0, "nested arrays are not allowed"};
    if (et > T_F64) throw Failure{ParseEnd::invalid, 0, "unknown array element type"};
    std::uint64_t count = r.uint(8);
    if (count > kMaxArray) throw Failure{ParseEnd::invalid, 0, "array length too large"};
    if (et == T_STRING) {
      for (std::uint64_t i = 0; i < count; ++i) r.skip_string();
    } else {
      std::uint64_t bytes = count * std::uint64_t(scalar_size(et));
      r.skip(bytes);
    }
    return;
  }
  throw Failure{ParseEnd::invalid, 0, "unknown value type"};
}

Value read_value(Reader& r, std::uint32_t type) {
  Value v;
  v.type = type;
  if (int n = scalar_size(type)) {
    v.num = r.uint(n);
    return v;
  }
  if (type == T_STRING) {
    v.str = r.string();
    return v;
  }
  if (type == T_ARRAY) {
    std::uint32_t et = std::uint32_t(r.uint(4));
    if (et == T_ARRAY) throw Failure{ParseEnd::invalid, 0, "nested arrays are not allowed"};
    if (et > T_F64) throw Failure{ParseEnd::invalid, 0, "unknown array element type"};
    std::uint64_t count = r.uint(8);
    if (count > kMaxArray) throw Failure{ParseEnd::invalid, 0, "array length too large"};
    if (count > kMaxHeldArray) throw Failure{ParseEnd::invalid, 0, "stored array length too large"};
    v.elem_type = et;
    for (std::uint64_t i = 0; i < count; ++i) v.items.push_back(read_value(r, et));
    return v;
  }
  throw Failure{ParseEnd::invalid, 0, "unknown value type"};
}

// Keys and strings are UTF-8 with invalid sequences replaced by U+FFFD.
std::string to_utf8_lossy(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = len > 0 && i + len <= s.size();
    std::uint32_t cp = 0;
    if (good && len > 1) {
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) {
          good = false;
          break;
        }
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      if (good) {
        static const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) good = false;
      }
    }
    if (good) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::optional<bool> as_bool(const Value& v) {
  switch (v.type) {
    case T_BOOL:
      return v.num != 0;
    case T_U8:
    case T_I8:
    case T_U32:
    case T_I32:
      return v.num != 0;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool is_known_architecture(std::string_view arch) {
  for (auto k : kFamilyNames)
    if (k == arch) return true;
  const int n = transcribe_architecture_count();
  for (int i = 0; i < n; ++i)
    if (arch == transcribe_architecture_name(i)) return true;
  return false;
}

ParseEnd parse_head(std::string_view buffer, GgufMetadata& out, std::size_t& needed, std::string* why) {
  needed = 0;
  out = GgufMetadata{};
  Reader r(buffer);
  std::map<std::string, Value> held;
  try {
    r.need(4);
    if (buffer.substr(0, 4) != "GGUF") throw Failure{ParseEnd::invalid, 0, "not a GGUF file"};
    r.skip(4);
    std::uint64_t version = r.uint(4);
    if (version != 2 && version != 3) throw Failure{ParseEnd::invalid, 0, "unsupported version"};
    r.uint(8);  // tensor count
    std::uint64_t entries = r.uint(8);
    if (entries > kMaxEntries) throw Failure{ParseEnd::invalid, 0, "absurd metadata kv count"};
    for (std::uint64_t i = 0; i < entries && held.size() < kWanted.size(); ++i) {
      std::string key = to_utf8_lossy(r.string());
      std::uint32_t type = std::uint32_t(r.uint(4));
      bool wanted = false;
      for (auto w : kWanted)
        if (w == key) wanted = true;
      if (wanted) {
        Value v = read_value(r, type);
        if (v.type == T_STRING) v.str = to_utf8_lossy(v.str);
        for (auto& it : v.items)
          if (it.type == T_STRING) it.str = to_utf8_lossy(it.str);
        held[key] = std::move(v);
      } else {
        skip_value(r, type);
      }
    }
  } catch (const Failure& f) {
    if (why) *why = f.why;
    needed = f.needed;
    return f.end;
  }
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = held.find(key);
    if (it == held.end() || it->second.type != T_STRING) return std::nullopt;
    return it->second.str;
  };
  out.name = str("general.name");
  out.architecture = str("general.architecture");
  out.variant = str("stt.variant");
  if (auto it = held.find("general.languages");
      it != held.end() && it->second.type == T_ARRAY &&
      (it->second.items.empty() || it->second.elem_type == T_STRING)) {
    std::vector<std::string> langs;
    for (const auto& v : it->second.items) langs.push_back(v.str);
    out.languages = std::move(langs);
  }
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = held.find(key);
    return it == held.end() ? std::nullopt : as_bool(it->second);
  };
  out.streaming = flag("stt.capability.streaming");
  out.translate = flag("stt.capability.translate");
  out.lang_detect = flag("stt.capability.lang_detect");
  out.unknown_architecture = !(out.architecture && is_known_architecture(*out.architecture));
  return ParseEnd::ok;
}

GgufMetadata gguf_read_metadata(const std::filesystem::path& path) {
  std::size_t size = kFirstRead;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string buf(size, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < size) {
      ssize_t n = ::read(fd, buf.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    ::close(fd);
    if (failed) return {};
    GgufMetadata meta;
    std::size_t needed = 0;
    ParseEnd end = parse_head(std::string_view(buf.data(), got), meta, needed);
    if (end == ParseEnd::ok) return meta;
    if (end == ParseEnd::invalid || got < size) return {};
    std::size_t next = std::min(std::max(size * 2, needed), kMaxRead);
    if (next <= size) return {};
    size = next;
  }
}

std::optional<std::string> capitalize_word(std::string_view word) {
  if (word.empty()) return std::nullopt;
  // Decode the first character.
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  std::size_t len = p[0] < 0x80         ? 1
                    : (p[0] >> 5) == 6  ? 2
                    : (p[0] >> 4) == 14 ? 3
                    : (p[0] >> 3) == 30 ? 4
                                        : 1;
  if (len > word.size()) len = 1;
  std::uint32_t cp = len == 1 ? p[0] : (p[0] & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  std::string rest(word.substr(len));

  // Characters whose full upper-case mapping is longer than one character (the unconditional
  // entries of Unicode's special casing that occur at the start of words).
  struct Special {
    std::uint32_t cp;
    const char* upper;
  };
  static constexpr Special kSpecial[] = {
      {0x00DF, "SS"},
      {0x0149, "\xCA\xBCN"},
      {0x01F0, "J\xCC\x8C"},
      {0x0390, "\xCE\x99\xCC\x88\xCC\x81"},
      {0x03B0, "\xCE\xA5\xCC\x88\xCC\x81"},
      {0x0587, "\xD4\xB5\xD5\x92"},
      {0x1E96, "H\xCC\xB1"},
      {0x1E97, "T\xCC\x88"},
      {0x1E98, "W\xCC\x8A"},
      {0x1E99, "Y\xCC\x8A"},
      {0x1E9A, "A\xCA\xBE"},
      {0xFB00, "FF"},
      {0xFB01, "FI"},
      {0xFB02, "FL"},
      {0xFB03, "FFI"},
      {0xFB04, "FFL"},
      {0xFB05, "ST"},
      {0xFB06, "ST"},
  };
  for (const auto& s : kSpecial)
    if (s.cp == cp) return std::string(s.upper) + rest;

  std::uint32_t up = cp;
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') up = cp - 32;
  } else {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc) up = std::uint32_t(towupper_l(wint_t(cp), loc));
  }
  if (up == cp) return std::string(word);
  std::string out;
  if (up < 0x80) {
    out += char(up);
  } else if (up < 0x800) {
    out += char(0xC0 | (up >> 6));
    out += char(0x80 | (up & 0x3F));
  } else if (up < 0x10000) {
    out += char(0xE0 | (up >> 12));
    out += char(0x80 | ((up >> 6) & 0x3F));
    out += char(0x80 | (up & 0x3F));
  } else {
    out += char(0xF0 | (up >> 18));
    out += char(0x80 | ((up >> 12) & 0x3F));
    out += char(0x80 | ((up >> 6) & 0x3F));
    out += char(0x80 | (up & 0x3F));
  }
  return out + rest;
}

}  // namespace pravik::models
