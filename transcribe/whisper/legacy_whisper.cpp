// Reader of the older single-file Whisper format. Every count, length and extent is checked
// against fixed limits and against the file's real size before it is used, so a damaged or
// hostile file ends in a load error, never in a huge allocation or a read past the end. The file
// is read in its own order: header, mel filter bank, vocabulary, then the tensor records.
#include "legacy_whisper.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "whisper.h"

namespace transcribe::whisper {

const char* const kWhisperLanguageCodes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

namespace {

constexpr const char* kP = "whisper-bin";

struct Reader {
  FILE* f = nullptr;
  ~Reader() {
    if (f) std::fclose(f);
  }
  bool read(void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }
  bool i32(int32_t& v) { return read(&v, sizeof(v)); }
  bool u32(uint32_t& v) { return read(&v, sizeof(v)); }
};

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool check_legacy_geometry(const LegacyWhisperHParams& hp) {
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  if (!in(hp.n_audio_layer, 1, 64) || !in(hp.n_text_layer, 1, 64)) return false;
  if (hp.n_mels != 80 && hp.n_mels != 128) return false;
  if (!in(hp.n_vocab, 51864, 51866)) return false;
  // Widths far beyond any released model; the feed-forward width (four times this) must stay an int.
  if (!in(hp.n_audio_state, 1, 16384) || !in(hp.n_text_state, 1, 16384)) return false;
  if (hp.n_audio_head <= 0 || hp.n_audio_state % hp.n_audio_head != 0) return false;
  if (hp.n_text_head <= 0 || hp.n_text_state % hp.n_text_head != 0) return false;
  if (!in(hp.n_audio_ctx, 1, 4096) || !in(hp.n_text_ctx, 1, 4096)) return false;
  if (hp.ftype < 0 || hp.ftype % 1000 > 30) return false;
  return true;
}

namespace {

// Elements per block and bytes per block of the accepted types (the GGUF type table).
bool block_of(int32_t type, int64_t& block, uint64_t& bytes) {
  switch (type) {
    case 0:
      block = 1, bytes = 4;
      return true;  // F32
    case 1:
      block = 1, bytes = 2;
      return true;  // F16
    case 2:
      block = 32, bytes = 18;
      return true;  // Q4_0
    case 3:
      block = 32, bytes = 20;
      return true;  // Q4_1
    case 6:
      block = 32, bytes = 22;
      return true;  // Q5_0
    case 7:
      block = 32, bytes = 24;
      return true;  // Q5_1
    case 8:
      block = 32, bytes = 34;
      return true;  // Q8_0
    case 10:
      block = 256, bytes = 84;
      return true;  // Q2_K
    case 11:
      block = 256, bytes = 110;
      return true;  // Q3_K
    case 12:
      block = 256, bytes = 144;
      return true;  // Q4_K
    case 13:
      block = 256, bytes = 176;
      return true;  // Q5_K
    case 14:
      block = 256, bytes = 210;
      return true;  // Q6_K
    case 15:
      block = 256, bytes = 292;
      return true;  // Q8_K
    case 30:
      block = 1, bytes = 2;
      return true;  // BF16
    default:
      return false;
  }
}

const char* type_name_or(int32_t type) {
  const char* n = ggml_type_name(static_cast<ggml_type>(type));
  return n ? n : "?";
}

}  // namespace

bool legacy_type_accepted(int32_t type) {
  int64_t block = 0;
  uint64_t bytes = 0;
  return block_of(type, block, bytes);
}

uint64_t legacy_tensor_nbytes(int32_t type, const int64_t ne[4]) {
  int64_t block = 0;
  uint64_t block_bytes = 0;
  if (!block_of(type, block, block_bytes)) return 0;
  // Four extents of up to 2^31 overflow 64 bits; an overflowing product answers the largest value,
  // which no file can hold, so the caller refuses it as running past the end of the file.
  unsigned __int128 product = 1;
  for (int i = 0; i < 4; ++i) {
    if (ne[i] < 1) return 0;
    product *= static_cast<uint64_t>(ne[i]);
    if (product > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  }
  if (product % static_cast<uint64_t>(block) != 0) return 0;
  unsigned __int128 bytes = (product / static_cast<uint64_t>(block)) * block_bytes;
  if (bytes > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

namespace {

constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// Opens the file for reading and learns its size, which every payload is checked against.
int open_legacy_file(Reader& r, const char* path, uint64_t& file_size) {
  r.f = std::fopen(path, "rb");
  if (r.f == nullptr) {
    log_printf(LOG_ERROR, "%s: failed to open %s", kP, path);
    return kBad;
  }
  struct stat st {};
  file_size = (::fstat(::fileno(r.f), &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  return TRANSCRIBE_OK;
}

// The magic and the hyper-parameters; a geometry of no Whisper model is refused as an architecture
// this reader does not support, before anything is sized by it.
int read_legacy_header(Reader& r, LegacyWhisperFile& out) {
  uint32_t magic = 0;
  if (!r.u32(magic)) {
    log_printf(LOG_ERROR, "%s: short read on magic", kP);
    return kBad;
  }
  if (magic != kLegacyWhisperMagic) {
    log_printf(LOG_ERROR, "%s: bad magic 0x%08x (expected 0x%08x for a legacy ggml Whisper .bin)", kP, magic,
               kLegacyWhisperMagic);
    return kBad;
  }
  LegacyWhisperHParams& hp = out.hparams;
  int32_t* fields[] = {&hp.n_vocab,       &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                       &hp.n_audio_layer, &hp.n_text_ctx,  &hp.n_text_state,  &hp.n_text_head,
                       &hp.n_text_layer,  &hp.n_mels,      &hp.ftype};
  for (int32_t* field : fields) {
    if (!r.i32(*field)) {
      log_printf(LOG_ERROR, "%s: short read on hparams", kP);
      return kBad;
    }
  }
  if (!check_legacy_geometry(hp)) {
    log_printf(
        LOG_ERROR,
        "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
        "n_vocab=%d) — refusing to load as Whisper",
        kP, hp.n_audio_layer, hp.n_text_layer, hp.n_mels, hp.n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  out.multilingual = hp.n_vocab > 51864;
  out.n_langs = hp.n_vocab - 51765 - (out.multilingual ? 1 : 0);
  return TRANSCRIBE_OK;
}

// The mel filter bank: n_mel rows of the 201 bins of Whisper's 400-point transform.
int read_legacy_mel_filters(Reader& r, LegacyWhisperFile& out) {
  if (!r.i32(out.n_mel) || !r.i32(out.n_fft)) {
    log_printf(LOG_ERROR, "%s: short read on mel filter dims", kP);
    return kBad;
  }
  if (out.n_mel != out.hparams.n_mels) {
    log_printf(LOG_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kP, out.n_mel,
               out.hparams.n_mels);
    return kBad;
  }
  if (out.n_mel < 1 || out.n_fft < 1) {
    log_printf(LOG_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kP, out.n_mel, out.n_fft);
    return kBad;
  }
  if (out.n_fft != 201) {
    log_printf(
        LOG_ERROR,
        "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
        kP, out.n_fft);
    return kBad;
  }
  out.filters.resize(static_cast<size_t>(out.n_mel) * 201);
  if (!r.read(out.filters.data(), out.filters.size() * sizeof(float))) {
    log_printf(LOG_ERROR, "%s: short read on mel filterbank (%zu floats)", kP, out.filters.size());
    return kBad;
  }
  return TRANSCRIBE_OK;
}

// The vocabulary: a count close to the hyper-parameters' and each token's length-prefixed bytes.
int read_legacy_vocab(Reader& r, LegacyWhisperFile& out) {
  int32_t n_tokens = 0;
  if (!r.i32(n_tokens)) {
    log_printf(LOG_ERROR, "%s: short read on vocab count", kP);
    return kBad;
  }
  if (n_tokens < 1 || n_tokens > out.hparams.n_vocab + 64) {
    log_printf(LOG_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", kP, n_tokens,
               out.hparams.n_vocab);
    return kBad;
  }
  out.vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!r.u32(len)) {
      log_printf(LOG_ERROR, "%s: short read on vocab token %d length", kP, i);
      return kBad;
    }
    if (len > 1024) {
      log_printf(LOG_ERROR, "%s: vocab token %d claims absurd length %u", kP, i, len);
      return kBad;
    }
    std::string text(len, '\0');
    if (len > 0 && !r.read(text.data(), len)) {
      log_printf(LOG_ERROR, "%s: short read on vocab token %d body", kP, i);
      return kBad;
    }
    out.vocab.push_back(std::move(text));
  }
  return TRANSCRIBE_OK;
}

// The fixed fields of a tensor record: its rank, name length and type, each within its range.
int check_legacy_tensor_header(int32_t n_dims, int32_t name_len, int32_t ttype) {
  if (n_dims < 1 || n_dims > 4) {
    log_printf(LOG_ERROR, "%s: tensor n_dims=%d out of range", kP, n_dims);
    return kBad;
  }
  if (name_len < 1 || name_len > 256) {
    log_printf(LOG_ERROR, "%s: tensor name_len=%d out of range", kP, name_len);
    return kBad;
  }
  if (!legacy_type_accepted(ttype)) {
    log_printf(LOG_ERROR, "%s: unknown ttype %d", kP, ttype);
    return kBad;
  }
  return TRANSCRIBE_OK;
}

// A tensor's extents and name, and the payload size they give.
int read_legacy_tensor_shape(Reader& r, int32_t n_dims, int32_t name_len, int32_t ttype, LegacyTensor& t) {
  t.type = ttype;
  t.n_dims = n_dims;
  for (int d = 0; d < n_dims; ++d) {
    int32_t e = 0;
    if (!r.i32(e)) {
      log_printf(LOG_ERROR, "%s: truncated tensor dims", kP);
      return kBad;
    }
    if (e < 1) {
      log_printf(LOG_ERROR, "%s: tensor dim ne[%d]=%d non-positive", kP, d, e);
      return kBad;
    }
    t.ne[d] = e;
  }
  t.name.assign(static_cast<size_t>(name_len), '\0');
  if (!r.read(t.name.data(), t.name.size())) {
    log_printf(LOG_ERROR, "%s: truncated tensor name", kP);
    return kBad;
  }
  t.nbytes = legacy_tensor_nbytes(ttype, t.ne);
  if (t.nbytes == 0) {
    log_printf(
        LOG_ERROR,
        "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)", kP,
        t.name.c_str(), type_name_or(ttype), static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
        static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
    return kBad;
  }
  return TRANSCRIBE_OK;
}

// Notes where the tensor's payload starts and steps over it; the payload must lie inside the file.
int skip_legacy_payload(Reader& r, uint64_t file_size, LegacyTensor& t) {
  const off_t pos = ftello(r.f);
  t.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
  // A seek past the end succeeds on most systems, so the payload is checked against the size.
  const bool fits = pos >= 0 && t.nbytes <= file_size && t.offset <= file_size - t.nbytes;
  if (!fits || fseeko(r.f, static_cast<off_t>(t.nbytes), SEEK_CUR) != 0) {
    log_printf(
        LOG_ERROR,
        "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kP,
        t.name.c_str(), static_cast<unsigned long long>(t.offset), static_cast<unsigned long long>(t.nbytes));
    return kBad;
  }
  return TRANSCRIBE_OK;
}

// The tensor records up to the end of the file, which must hold at least one.
int read_legacy_tensors(Reader& r, uint64_t file_size, std::vector<LegacyTensor>& tensors) {
  for (;;) {
    unsigned char head[4];
    const size_t got = std::fread(head, 1, sizeof(head), r.f);
    if (got == 0 && std::feof(r.f)) {
      if (tensors.empty()) {
        log_printf(LOG_ERROR, "%s: file declares no tensors", kP);
        return kBad;
      }
      return TRANSCRIBE_OK;
    }
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    std::memcpy(&n_dims, head, sizeof(n_dims));
    if (got != sizeof(head) || !r.i32(name_len) || !r.i32(ttype)) {
      log_printf(LOG_ERROR, "%s: truncated tensor header (after %zu tensors)", kP, tensors.size());
      return kBad;
    }
    LegacyTensor t;
    int rc = check_legacy_tensor_header(n_dims, name_len, ttype);
    if (rc == TRANSCRIBE_OK) rc = read_legacy_tensor_shape(r, n_dims, name_len, ttype, t);
    if (rc == TRANSCRIBE_OK) rc = skip_legacy_payload(r, file_size, t);
    if (rc != TRANSCRIBE_OK) return rc;
    tensors.push_back(std::move(t));
  }
}

}  // namespace

int load_legacy_bin(const char* path, LegacyWhisperFile& out) {
  out = LegacyWhisperFile{};
  out.load_start_us = now_us();
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (transcribe::path_reported_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  out.path = path;
  Reader r;
  uint64_t file_size = 0;
  int rc = open_legacy_file(r, path, file_size);
  if (rc == TRANSCRIBE_OK) rc = read_legacy_header(r, out);
  if (rc == TRANSCRIBE_OK) rc = read_legacy_mel_filters(r, out);
  if (rc == TRANSCRIBE_OK) rc = read_legacy_vocab(r, out);
  if (rc == TRANSCRIBE_OK) rc = read_legacy_tensors(r, file_size, out.tensors);
  return rc;
}

namespace {
// Starts as the Whisper model builder; only tests replace it.
std::atomic<LegacyWhisperBuilder> g_builder{&load_legacy};
}  // namespace

LegacyWhisperBuilder set_legacy_whisper_builder(LegacyWhisperBuilder builder) {
  return g_builder.exchange(builder);
}

int load_legacy_model(const char* path, const transcribe_model_load_params& params, transcribe_model** out) {
  if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  LegacyWhisperFile file;
  int rc = load_legacy_bin(path, file);
  if (rc != TRANSCRIBE_OK) return rc;
  LegacyWhisperBuilder builder = g_builder.load();
  if (builder == nullptr) {
    log_printf(LOG_ERROR, "%s: this library has no Whisper family to build %s", kP, path);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  return builder(std::move(file), params, out);
}

std::string legacy_variant_name(const LegacyWhisperFile& file) {
  const LegacyWhisperHParams& hp = file.hparams;
  std::string v;
  switch (hp.n_audio_layer) {
    case 4:
      v = "whisper-tiny";
      break;
    case 6:
      v = "whisper-base";
      break;
    case 12:
      v = "whisper-small";
      break;
    case 24:
      v = "whisper-medium";
      break;
    case 32:
      v = hp.n_text_layer == 4 ? "whisper-large-v3-turbo"
                               : (hp.n_mels == 128 ? "whisper-large-v3" : "whisper-large");
      break;
    default:
      v = "whisper";
  }
  if (!file.multilingual) v += ".en";
  return v;
}

LegacyWhisperTokenIds legacy_token_ids(const LegacyWhisperFile& file) {
  const int32_t V = file.hparams.n_vocab;
  LegacyWhisperTokenIds ids;
  ids.eot = file.multilingual ? 50257 : 50256;
  ids.sot = file.multilingual ? 50258 : 50257;
  ids.translate = file.multilingual ? V - 1507 : -1;
  ids.transcribe = file.multilingual ? V - 1506 : -1;
  ids.solm = V - 1505;
  ids.prev_sot = V - 1504;
  ids.no_speech = V - 1503;
  ids.no_timestamps = V - 1502;
  ids.timestamp_begin = V - 1501;
  ids.language_begin = 50259;
  return ids;
}

std::vector<int32_t> legacy_suppress_tokens(const LegacyWhisperFile& file) {
  static const int32_t kMultilingual[] = {
      1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
      59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
      893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
      3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
      12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
      26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
  static const int32_t kEnglish[] = {
      1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
      59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
      705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
      2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
      10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
      19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};
  static_assert(sizeof(kMultilingual) / sizeof(int32_t) == 82);
  static_assert(sizeof(kEnglish) / sizeof(int32_t) == 84);
  std::vector<int32_t> out;
  if (file.multilingual) {
    out.assign(std::begin(kMultilingual), std::end(kMultilingual));
  } else {
    out.assign(std::begin(kEnglish), std::end(kEnglish));
  }
  const LegacyWhisperTokenIds ids = legacy_token_ids(file);
  out.push_back(ids.sot);
  out.push_back(file.multilingual ? ids.translate : 50357);
  out.push_back(file.multilingual ? ids.transcribe : 50358);
  out.push_back(ids.solm);
  out.push_back(ids.prev_sot);
  out.push_back(ids.no_speech);
  return out;
}

std::vector<std::string> legacy_language_codes(const LegacyWhisperFile& file) {
  if (!file.multilingual) return {"en"};
  std::vector<std::string> codes;
  const int n = std::min(file.n_langs, 100);
  for (int i = 0; i < n; ++i) codes.emplace_back(kWhisperLanguageCodes[i]);
  return codes;
}

std::vector<LegacyNameMap> legacy_tensor_names(const LegacyWhisperFile& file) {
  std::vector<LegacyNameMap> names = {
      {"encoder.positional_embedding", "enc.pos_emb.weight", false},
      {"encoder.conv1.weight", "enc.conv.0.weight", false},
      {"encoder.conv1.bias", "enc.conv.0.bias", true},
      {"encoder.conv2.weight", "enc.conv.1.weight", false},
      {"encoder.conv2.bias", "enc.conv.1.bias", true},
      {"encoder.ln_post.weight", "enc.final_norm.weight", false},
      {"encoder.ln_post.bias", "enc.final_norm.bias", false},
      {"decoder.positional_embedding", "dec.pos_emb.weight", false},
      {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
      {"decoder.ln.weight", "dec.final_norm.weight", false},
      {"decoder.ln.bias", "dec.final_norm.bias", false},
  };
  static const char* const kEnc[][2] = {
      {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
      {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
      {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
      {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
      {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
      {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
      {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
      {"mlp.2.bias", "ffn.fc2.bias"},
  };
  static const char* const kDec[][2] = {
      {"attn_ln.weight", "norm_self.weight"},
      {"attn_ln.bias", "norm_self.bias"},
      {"attn.query.weight", "self_attn.q.weight"},
      {"attn.query.bias", "self_attn.q.bias"},
      {"attn.key.weight", "self_attn.k.weight"},
      {"attn.value.weight", "self_attn.v.weight"},
      {"attn.value.bias", "self_attn.v.bias"},
      {"attn.out.weight", "self_attn.out.weight"},
      {"attn.out.bias", "self_attn.out.bias"},
      {"cross_attn_ln.weight", "norm_cross.weight"},
      {"cross_attn_ln.bias", "norm_cross.bias"},
      {"cross_attn.query.weight", "cross_attn.q.weight"},
      {"cross_attn.query.bias", "cross_attn.q.bias"},
      {"cross_attn.key.weight", "cross_attn.k.weight"},
      {"cross_attn.value.weight", "cross_attn.v.weight"},
      {"cross_attn.value.bias", "cross_attn.v.bias"},
      {"cross_attn.out.weight", "cross_attn.out.weight"},
      {"cross_attn.out.bias", "cross_attn.out.bias"},
      {"mlp_ln.weight", "norm_ffn.weight"},
      {"mlp_ln.bias", "norm_ffn.bias"},
      {"mlp.0.weight", "ffn.fc1.weight"},
      {"mlp.0.bias", "ffn.fc1.bias"},
      {"mlp.2.weight", "ffn.fc2.weight"},
      {"mlp.2.bias", "ffn.fc2.bias"},
  };
  static_assert(sizeof(kEnc) / sizeof(kEnc[0]) == 15);
  static_assert(sizeof(kDec) / sizeof(kDec[0]) == 24);
  char a[160];
  char b[160];
  for (int i = 0; i < file.hparams.n_audio_layer; ++i) {
    for (const auto& e : kEnc) {
      std::snprintf(a, sizeof(a), "encoder.blocks.%d.%s", i, e[0]);
      std::snprintf(b, sizeof(b), "enc.blocks.%d.%s", i, e[1]);
      names.push_back({a, b, false});
    }
  }
  for (int i = 0; i < file.hparams.n_text_layer; ++i) {
    for (const auto& e : kDec) {
      std::snprintf(a, sizeof(a), "decoder.blocks.%d.%s", i, e[0]);
      std::snprintf(b, sizeof(b), "dec.blocks.%d.%s", i, e[1]);
      names.push_back({a, b, false});
    }
  }
  return names;
}

int map_legacy_tensors(const LegacyWhisperFile& file, ggml_context* weights,
                       std::vector<LegacyLoadEntry>& load) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < file.tensors.size(); ++i) {
    if (!index.emplace(file.tensors[i].name, i).second) {
      log_printf(LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kP, file.tensors[i].name.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  std::vector<bool> used(file.tensors.size(), false);
  for (const LegacyNameMap& m : legacy_tensor_names(file)) {
    auto it = index.find(m.file_name);
    if (it == index.end()) {
      log_printf(LOG_ERROR,
                 "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                 kP, m.file_name.c_str(), m.model_name.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const LegacyTensor& src = file.tensors[it->second];
    ggml_tensor* t = nullptr;
    if (m.flatten) {
      const int64_t n = src.ne[0] * src.ne[1] * src.ne[2] * src.ne[3];
      t = ggml_new_tensor_1d(weights, static_cast<ggml_type>(src.type), n);
    } else {
      t = ggml_new_tensor(weights, static_cast<ggml_type>(src.type), src.n_dims, src.ne);
    }
    if (t == nullptr) {
      log_printf(LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kP, m.model_name.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_set_name(t, m.model_name.c_str());
    load.push_back({t, src.offset, src.nbytes});
    used[it->second] = true;
  }
  bool unconsumed = false;
  for (size_t i = 0; i < file.tensors.size(); ++i) {
    if (used[i]) continue;
    log_printf(LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kP,
               file.tensors[i].name.c_str());
    unconsumed = true;
  }
  return unconsumed ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

int load_legacy_tensor_data(const std::string& path, const std::vector<LegacyLoadEntry>& load,
                            const char* caller) {
  Reader r;
  r.f = std::fopen(path.c_str(), "rb");
  if (r.f == nullptr) {
    log_printf(LOG_ERROR, "%s: failed to reopen %s for tensor data", caller, path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<uint8_t> staging;
  for (const LegacyLoadEntry& e : load) {
    if (e.tensor == nullptr) {
      log_printf(LOG_ERROR, "%s: stream slot has null dst tensor", caller);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t expected = ggml_nbytes(e.tensor);
    const char* name = ggml_get_name(e.tensor);
    if (expected != e.nbytes) {
      log_printf(LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", caller,
                 name, static_cast<unsigned long long>(e.nbytes), expected);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (fseeko(r.f, static_cast<off_t>(e.offset), SEEK_SET) != 0) {
      log_printf(LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (staging.size() < expected) staging.resize(expected);
    if (!r.read(staging.data(), expected)) {
      log_printf(LOG_ERROR, "%s: short read for tensor \"%s\"", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(e.tensor, staging.data(), 0, expected);
  }
  return TRANSCRIBE_OK;
}

std::vector<float> hann_periodic_window(int n) {
  std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    w[static_cast<size_t>(i)] =
        static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / static_cast<double>(n))));
  }
  return w;
}

}  // namespace transcribe::whisper
