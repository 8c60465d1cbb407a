// The older single-file Whisper model format (magic "lmgg"): a strict reader that checks the file
// structure and geometry before anything is allocated, and the pieces a builder needs to turn it
// into a Whisper model (token ids, tensor name mapping, payload streaming). The Whisper family
// registers the format with the core's registry by its magic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::whisper {

constexpr uint32_t kLegacyWhisperMagic = 0x67676D6C;

struct LegacyTensor {
  std::string name;
  int32_t type = 0;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // file position of the payload
  uint64_t nbytes = 0;
};

struct LegacyWhisperHParams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
};

struct LegacyWhisperFile {
  std::string path;
  int64_t load_start_us = 0;  // monotonic clock when the load began, for the model's load time
  LegacyWhisperHParams hparams;
  bool multilingual = false;
  int32_t n_langs = 0;
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> filters;  // n_mel rows of n_fft values
  std::vector<std::string> vocab;
  std::vector<LegacyTensor> tensors;
};

// The Whisper token ids a legacy file implies (-1 where the token does not exist).
struct LegacyWhisperTokenIds {
  int32_t eot = 0;
  int32_t sot = 0;
  int32_t translate = -1;
  int32_t transcribe = -1;
  int32_t solm = 0;
  int32_t prev_sot = 0;
  int32_t no_speech = 0;
  int32_t no_timestamps = 0;
  int32_t timestamp_begin = 0;
  int32_t language_begin = 50259;  // multilingual only
};

// One tensor to stream from the file into an allocated weight tensor.
struct LegacyLoadEntry {
  ggml_tensor* tensor = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

extern const char* const kWhisperLanguageCodes[100];

bool check_legacy_geometry(const LegacyWhisperHParams& hp);
// 0 when the product of the extents is not a multiple of the type's block size.
uint64_t legacy_tensor_nbytes(int32_t type, const int64_t ne[4]);
bool legacy_type_accepted(int32_t type);

// The reader: 0, 1 (null path), 3 (missing), 4 (structure), 5 (geometry of no Whisper model).
int load_legacy_bin(const char* path, LegacyWhisperFile& out);
// Reader plus the legacy builder; the registered loader of "lmgg" files (see register_family).
int load_legacy_model(const char* path, const transcribe_model_load_params& params, transcribe_model** out);

// Builds a model from a parsed legacy file. The Whisper model builder is the default; tests put
// their own in its place (and null, to see a library without one refuse the file).
using LegacyWhisperBuilder = int (*)(LegacyWhisperFile&& file, const transcribe_model_load_params& params,
                                     transcribe_model** out);
// Sets the builder load_legacy_model calls and returns the one it replaces.
LegacyWhisperBuilder set_legacy_whisper_builder(LegacyWhisperBuilder builder);

std::string legacy_variant_name(const LegacyWhisperFile& file);
LegacyWhisperTokenIds legacy_token_ids(const LegacyWhisperFile& file);
// The suppressed ids: the fixed list of the vocabulary kind, then sot, translate, transcribe,
// solm, prev and no-speech (English-only models use 50357 and 50358 for the two task tokens).
std::vector<int32_t> legacy_suppress_tokens(const LegacyWhisperFile& file);
// The language codes of the file: the first min(n_langs, 100) codes, or "en" alone.
std::vector<std::string> legacy_language_codes(const LegacyWhisperFile& file);

// The file-to-model tensor names, in mapping order (globals, then each encoder and decoder block).
struct LegacyNameMap {
  std::string file_name;
  std::string model_name;
  bool flatten = false;
};
std::vector<LegacyNameMap> legacy_tensor_names(const LegacyWhisperFile& file);

// Creates every mapped tensor in `weights` under its model name and fills the load list. Fails
// with 4 for a duplicate, missing or unconsumed file tensor (after an info line naming it).
int map_legacy_tensors(const LegacyWhisperFile& file, ggml_context* weights,
                       std::vector<LegacyLoadEntry>& load);

// Streams the payloads into the (allocated) tensors through one reusable staging buffer.
int load_legacy_tensor_data(const std::string& path, const std::vector<LegacyLoadEntry>& load,
                            const char* caller);

std::vector<float> hann_periodic_window(int n);

}  // namespace transcribe::whisper
