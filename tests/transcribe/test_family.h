// A small model family that exists only in the tests: it registers under the architecture
// "testfam", loads from a GGUF or legacy file the tests write, and produces scripted results so
// the core's run, stream and batch machinery can be checked without a real speech model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"

namespace transcribe::testfam {

constexpr uint32_t kRunExtKind = TRANSCRIBE_KIND('T', 'S', 'T', 'R');
constexpr uint32_t kStreamExtKind = TRANSCRIBE_KIND('T', 'S', 'T', 'S');
constexpr size_t kRunExtMinSize = 24;

struct TestModel : transcribe_model {
  ~TestModel() override;
  BackendChoice backends;
  ggml_context* weights = nullptr;
  ggml_backend_buffer* weight_buffer = nullptr;
  std::vector<float> weight_values;  // "test.weight" when the file has it
};

// What a scripted run or stream produces; tests set it before calling the interface.
struct Script {
  std::vector<std::string> hypotheses;  // one per feed: the whole-stream text
  std::vector<int> final_tokens;        // per feed, for final-count checks (unused by testfam)
  int fail_feed_at = -1;                // feed index that answers 4
  bool throw_in_run = false;
  bool throw_bad_alloc_in_run = false;
  bool throw_in_reset = false;
  int run_status = 0;  // forced status of run (0: normal)
  bool family_advances_revision = false;
};
Script& script();

struct TestSession : transcribe_session {
  explicit TestSession(transcribe_model* m) : transcribe_session(m) {}
  int feeds = 0;
  int releases = 0;
  int64_t samples_seen = 0;
  transcribe_run_params last_run{};
  transcribe_stream_params last_stream{};
  void release() override { ++releases; }
};

extern const FamilyOps kOps;
// Registers kOps (and a legacy builder, which the previous one is given back by unregister).
void register_for_tests();
void unregister_for_tests();

// True when the tensor engine can write and read GGUF files and start its CPU backend; the tests
// that need those skip until the engine offers them.
bool engine_ready();

// Writes a GGUF file for "testfam" (or another architecture). Extra keys are set by the callback.
struct GgufSpec {
  std::string architecture = "testfam";
  std::string variant;
  bool with_weight = true;
  std::vector<std::string> languages;
  std::vector<std::string> targets;
  std::vector<std::string> pairs;
};
bool write_gguf(const std::string& path, const GgufSpec& spec, void (*extra)(struct gguf_context*) = nullptr);

// Writes a legacy single-file Whisper model with tiny dimensions. Every tensor the builder maps is
// present (one encoder and one decoder block) unless `omit` names one.
struct LegacySpec {
  int32_t n_vocab = 51865;
  int32_t n_audio_layer = 1;
  int32_t n_text_layer = 1;
  int32_t n_mels = 80;
  int32_t n_mel_rows = 80;
  int32_t state = 4;
  int32_t ctx = 8;
  std::vector<std::string> tokens = {"a", "b", ""};
  std::string omit;
  std::string extra_tensor;
};
std::vector<uint8_t> legacy_bytes(const LegacySpec& spec);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh temporary folder under the build tree for one test.
std::string temp_dir(const std::string& name);

}  // namespace transcribe::testfam
