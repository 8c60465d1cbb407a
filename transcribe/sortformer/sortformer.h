// The sortformer family: a speaker diarizer on its own. The network, its loading and its chunked
// run are the shared diarizer (diarizer/diarizer.h), which a parakeet model may embed too; this
// family holds the model and session of a diarizer file, its registration and its run.
// sortformer_model.cpp loads, sortformer_run.cpp holds the session, the run extension "SFST" and
// the run that turns the diarizer's probabilities into speaker turns.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "diarizer/diarizer.h"

struct ggml_backend_buffer;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::sortformer {

constexpr const char* kFamily = "sortformer";
constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";
// The run extension "SFST" (first letter in the lowest byte) and its size.
constexpr uint32_t kStreamExtKind = 0x54534653u;
constexpr size_t kStreamExtSize = 24;

struct SortformerModel : transcribe_model {
  SortformerModel();
  ~SortformerModel() override;

  diarizer::Model diarizer;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer* bn_buffer = nullptr;
  std::optional<blocks::MelFrontend> frontend;
};

struct SortformerSession : transcribe_session {
  explicit SortformerSession(transcribe_model* m);
  ~SortformerSession() override;

  std::vector<float> mel;  // mel-major: n_mels rows of n_frames
  std::vector<float> unused;
  diarizer::StreamState state;
};

// ---- loading (sortformer_model.cpp)
extern const FamilyOps kSortformerOps;
void set_load_defaults(SortformerModel& model);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
void register_family(Registry& registry);

// ---- session, run extension and run (sortformer_run.cpp)
bool ext_supported(const transcribe_model* model, int context, uint32_t kind);
int run_check(transcribe_session* session, const transcribe_run_params& params);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
int run(transcribe_session* session, const float* samples, int count, const transcribe_run_params& params);

}  // namespace transcribe::sortformer
