// The log-mel front end's keys ("stt.frontend.*") as every family reads them: one record held in each
// family's hyper-parameters, filled by one reader from a table of the keys a family reads (in its
// order, each required or optional with its default), and turned into the shared front end's
// settings. A family reads its own extra keys (and checks the values) itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "blocks/mel_frontend.h"
#include "core/gguf_meta.h"

namespace transcribe {

struct FrontendKeys {
  std::string type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
  std::string mel_norm;
  bool center = true;
  // The fixed-window families' lengths; 0 where the file has none.
  int32_t chunk_length = 0;
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
};

// The record's keys, named as in the file after the prefix.
enum class FrontendKey : uint8_t {
  type,
  num_mels,
  sample_rate,
  n_fft,
  win_length,
  hop_length,
  window,
  normalize,
  dither,
  pre_emphasis,
  f_min,
  f_max,
  pad_mode,
  mel_norm,
  center,
  chunk_length,
  n_samples,
  nb_max_frames,
};

// How a family reads one key. The messages are the shared readers' (core/gguf_meta.h) under the
// family's name, unless the table asks for the typed ones (FrontendMessages::typed).
enum class KeyNeed : uint8_t {
  // Missing or mistyped stops the read: "<family>: required KV "<key>" missing or wrong type".
  required,
  // Absent takes the default. Mistyped stops the read: a text or flag logs "<family>: optional KV
  // "<key>" has wrong type", a number "<family>: "<key>" has wrong type"; a u32 beyond int32 is -1.
  optional,
  // Absent takes the default. Mistyped logs "<family>: KV <key> has wrong type"; a u32 beyond int32
  // wraps to a negative value.
  optional_kv,
};

// One key of a family's table with its default, which only an optional key takes.
struct FrontendKeyRead {
  FrontendKey key = FrontendKey::type;
  KeyNeed need = KeyNeed::required;
  const char* text = "";
  float number = 0.0f;
  int32_t count = 0;
  bool flag = false;
};

constexpr FrontendKeyRead required_key(FrontendKey key) {
  return {key, KeyNeed::required};
}
constexpr FrontendKeyRead optional_key(FrontendKey key, const char* def, KeyNeed need = KeyNeed::optional) {
  return {key, need, def};
}
constexpr FrontendKeyRead optional_key(FrontendKey key, bool def, KeyNeed need = KeyNeed::optional) {
  return {key, need, "", 0.0f, 0, def};
}
constexpr FrontendKeyRead optional_key(FrontendKey key, float def, KeyNeed need = KeyNeed::optional) {
  return {key, need, "", def};
}
constexpr FrontendKeyRead optional_key(FrontendKey key, int32_t def, KeyNeed need = KeyNeed::optional) {
  return {key, need, "", 0.0f, def};
}

enum class FrontendMessages : uint8_t {
  shared,  // the shared readers' messages (KeyNeed above)
  // The diarizer's: "<family>: missing KV <key>", "<family>: KV <key> has wrong type (expected
  // uint32|float32|string|bool)", the same for an optional key's wrong type.
  typed,
};

// What differs between the families' reads besides the keys themselves.
struct FrontendReadOptions {
  const char* prefix = "stt.frontend.";
  FrontendMessages messages = FrontendMessages::shared;
  // A required u32 beyond int32 wraps to a negative value instead of reading as -1 (the value a
  // later check prints).
  bool wrap_wide_u32 = false;
};

// Reads the keys in the table's order into the record; the first key that fails stops the read
// (through the reader, so the family's later reads are skipped too) and the keys after it are left
// as they were.
void read_frontend(HparamReader& r, FrontendKeys& fe, std::span<const FrontendKeyRead> keys,
                   const FrontendReadOptions& options = {});
inline void read_frontend(HparamReader& r, FrontendKeys& fe, std::initializer_list<FrontendKeyRead> keys,
                          const FrontendReadOptions& options = {}) {
  read_frontend(r, fe, std::span<const FrontendKeyRead>(keys.begin(), keys.size()), options);
}

// The framing: type, num_mels, sample_rate, n_fft, win_length, hop_length, window and normalize, all
// required.
void read_frontend_framing(HparamReader& r, FrontendKeys& fe);
// dither, pre_emphasis, f_min and f_max, all required.
void read_frontend_band(HparamReader& r, FrontendKeys& fe);
// The filter bank's settings: dither, pre_emphasis, f_min and f_max (required), pad_mode ("reflect"
// when absent), mel_norm (mel_norm_default when absent) and center (true when absent).
void read_frontend_filters(HparamReader& r, FrontendKeys& fe, const char* mel_norm_default);
// chunk_length, n_samples and nb_max_frames, each optional and 0 when absent.
void read_frontend_lengths(HparamReader& r, FrontendKeys& fe);
// The framing and then the filter bank's settings.
void read_frontend_keys(HparamReader& r, FrontendKeys& fe, const char* mel_norm_default);

// The raw-audio families' two keys, type and sample_rate, both required; a rate beyond int32 wraps,
// as those families' other counts do. Answers the read's status.
int read_raw_audio_keys(const gguf_context* g, const char* family, FrontendKeys& fe);

// The shared front end's settings from the keys: the framing, pre-emphasis, band edges, padding,
// window and normalisation; the rest keep the front end's own defaults.
blocks::MelFrontendConfig mel_frontend_config(const FrontendKeys& fe);

}  // namespace transcribe
