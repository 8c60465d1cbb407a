// The shared reader of the front end's keys (see frontend_keys.h).
#include "family/frontend_keys.h"

#include <gguf.h>

#include <cstdint>
#include <string>

#include "core/log.h"

namespace transcribe {

namespace {

constexpr int kOk = TRANSCRIBE_OK;

// The key's name after the prefix, in FrontendKey's order.
constexpr const char* kKeyNames[] = {
    "type",     "num_mels",  "sample_rate", "n_fft",        "win_length", "hop_length",
    "window",   "normalize", "dither",      "pre_emphasis", "f_min",      "f_max",
    "pad_mode", "mel_norm",  "center",      "chunk_length", "n_samples",  "nb_max_frames",
};

// The record's member a key fills: exactly one is set.
struct Slot {
  int32_t* count = nullptr;
  float* number = nullptr;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

Slot slot_of(FrontendKeys& fe, FrontendKey key) {
  switch (key) {
    case FrontendKey::type:
      return {.text = &fe.type};
    case FrontendKey::num_mels:
      return {.count = &fe.num_mels};
    case FrontendKey::sample_rate:
      return {.count = &fe.sample_rate};
    case FrontendKey::n_fft:
      return {.count = &fe.n_fft};
    case FrontendKey::win_length:
      return {.count = &fe.win_length};
    case FrontendKey::hop_length:
      return {.count = &fe.hop_length};
    case FrontendKey::window:
      return {.text = &fe.window};
    case FrontendKey::normalize:
      return {.text = &fe.normalize};
    case FrontendKey::dither:
      return {.number = &fe.dither};
    case FrontendKey::pre_emphasis:
      return {.number = &fe.pre_emphasis};
    case FrontendKey::f_min:
      return {.number = &fe.f_min};
    case FrontendKey::f_max:
      return {.number = &fe.f_max};
    case FrontendKey::pad_mode:
      return {.text = &fe.pad_mode};
    case FrontendKey::mel_norm:
      return {.text = &fe.mel_norm};
    case FrontendKey::center:
      return {.flag = &fe.center};
    case FrontendKey::chunk_length:
      return {.count = &fe.chunk_length};
    case FrontendKey::n_samples:
      return {.count = &fe.n_samples};
    case FrontendKey::nb_max_frames:
      return {.count = &fe.nb_max_frames};
  }
  return {};
}

// The largest value each count may take: well above every model's, well below what would make a
// small file set aside gigabytes (a window or a clip of 2^30 samples) before anything else fails.
int32_t count_limit(FrontendKey key) {
  switch (key) {
    case FrontendKey::num_mels:
      return 4096;
    case FrontendKey::sample_rate:
      return 384000;
    case FrontendKey::n_fft:
    case FrontendKey::win_length:
    case FrontendKey::hop_length:
      return 1 << 16;
    case FrontendKey::chunk_length:
      return 3600;  // seconds
    case FrontendKey::n_samples:
      return 1 << 24;
    case FrontendKey::nb_max_frames:
      return 1 << 20;
    default:
      return INT32_MAX;
  }
}

int32_t clamped(uint32_t v) {
  return v > 0x7fffffffu ? -1 : static_cast<int32_t>(v);
}

// Probes the key into its slot: KV_ABSENT, KV_READ or KV_WRONG_TYPE, the slot written only on a read.
int probe(const gguf_context* g, const char* key, const Slot& s, bool wrap_wide_u32) {
  if (s.text != nullptr) return gguf_get_string(g, key, *s.text);
  if (s.number != nullptr) return gguf_get_f32(g, key, *s.number);
  if (s.count != nullptr) {
    uint32_t v = 0;
    const int rc = gguf_get_u32(g, key, v);
    if (rc == KV_READ) *s.count = wrap_wide_u32 ? static_cast<int32_t>(v) : clamped(v);
    return rc;
  }
  const int64_t id = g != nullptr ? gguf_find_key(g, key) : -1;
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return KV_WRONG_TYPE;
  *s.flag = gguf_get_val_bool(g, id);
  return KV_READ;
}

const char* type_name(const Slot& s) {
  if (s.text != nullptr) return "string";
  if (s.number != nullptr) return "float32";
  if (s.count != nullptr) return "uint32";
  return "bool";
}

void take_default(const Slot& s, const FrontendKeyRead& read) {
  if (s.text != nullptr) *s.text = read.text;
  if (s.number != nullptr) *s.number = read.number;
  if (s.count != nullptr) *s.count = read.count;
  if (s.flag != nullptr) *s.flag = read.flag;
}

int read_one(const HparamReader& r, const char* key, const Slot& s, const FrontendKeyRead& read,
             const FrontendReadOptions& options) {
  const char* family = r.family();
  const bool required = read.need == KeyNeed::required;
  // The optional_kv reads keep the shared optional readers' wrapping of a wide u32.
  const int probed =
      probe(r.context(), key, s, required ? options.wrap_wide_u32 : read.need == KeyNeed::optional_kv);
  if (probed == KV_READ && s.count != nullptr && *s.count > count_limit(read.key))
    return gguf_load_failure("%s: KV %s is %d, above the largest this program reads (%d)", family, key,
                             static_cast<int>(*s.count), static_cast<int>(count_limit(read.key)));
  if (probed == KV_READ) return kOk;
  if (!required && probed == KV_ABSENT) {
    take_default(s, read);
    return kOk;
  }
  if (options.messages == FrontendMessages::typed) {
    if (probed == KV_ABSENT) return gguf_load_failure("%s: missing KV %s", family, key);
    return gguf_load_failure("%s: KV %s has wrong type (expected %s)", family, key, type_name(s));
  }
  if (required) return gguf_load_failure("%s: required KV \"%s\" missing or wrong type", family, key);
  if (read.need == KeyNeed::optional_kv) return gguf_load_failure("%s: KV %s has wrong type", family, key);
  if (s.text != nullptr || s.flag != nullptr)
    return gguf_load_failure("%s: optional KV \"%s\" has wrong type", family, key);
  return gguf_load_failure("%s: \"%s\" has wrong type", family, key);
}

}  // namespace

void read_frontend(HparamReader& r, FrontendKeys& fe, std::span<const FrontendKeyRead> keys,
                   const FrontendReadOptions& options) {
  for (const FrontendKeyRead& read : keys) {
    const std::string key = std::string(options.prefix) + kKeyNames[static_cast<int>(read.key)];
    r.then([&] { return read_one(r, key.c_str(), slot_of(fe, read.key), read, options); });
  }
}

void read_frontend_framing(HparamReader& r, FrontendKeys& fe) {
  using K = FrontendKey;
  read_frontend(r, fe,
                {required_key(K::type), required_key(K::num_mels), required_key(K::sample_rate),
                 required_key(K::n_fft), required_key(K::win_length), required_key(K::hop_length),
                 required_key(K::window), required_key(K::normalize)});
}

void read_frontend_band(HparamReader& r, FrontendKeys& fe) {
  using K = FrontendKey;
  read_frontend(r, fe,
                {required_key(K::dither), required_key(K::pre_emphasis), required_key(K::f_min),
                 required_key(K::f_max)});
}

void read_frontend_filters(HparamReader& r, FrontendKeys& fe, const char* mel_norm_default) {
  using K = FrontendKey;
  read_frontend_band(r, fe);
  read_frontend(r, fe,
                {optional_key(K::pad_mode, "reflect"), optional_key(K::mel_norm, mel_norm_default),
                 optional_key(K::center, true)});
}

void read_frontend_lengths(HparamReader& r, FrontendKeys& fe) {
  using K = FrontendKey;
  read_frontend(
      r, fe,
      {optional_key(K::chunk_length, 0), optional_key(K::n_samples, 0), optional_key(K::nb_max_frames, 0)});
}

void read_frontend_keys(HparamReader& r, FrontendKeys& fe, const char* mel_norm_default) {
  read_frontend_framing(r, fe);
  read_frontend_filters(r, fe, mel_norm_default);
}

int read_raw_audio_keys(const gguf_context* g, const char* family, FrontendKeys& fe) {
  HparamReader r(g, family);
  read_frontend(r, fe, {required_key(FrontendKey::type), required_key(FrontendKey::sample_rate)},
                {.wrap_wide_u32 = true});
  return r.status();
}

blocks::MelFrontendConfig mel_frontend_config(const FrontendKeys& fe) {
  blocks::MelFrontendConfig fc;
  fc.sample_rate = fe.sample_rate;
  fc.num_mels = fe.num_mels;
  fc.n_fft = fe.n_fft;
  fc.win_length = fe.win_length;
  fc.hop_length = fe.hop_length;
  fc.pre_emphasis = fe.pre_emphasis;
  fc.f_min = fe.f_min;
  fc.f_max = fe.f_max;
  fc.pad_mode = fe.pad_mode;
  fc.window = fe.window;
  fc.normalize = fe.normalize;
  return fc;
}

}  // namespace transcribe
