// The last steps of an audio-language-model family's load, the same in each: the log-mel front end
// with the file's own tables, the weights bound, placed and read, the family's load-time rewrites,
// and the decoder's gate and up matrices packed into one. A family's load_model reads its keys and
// tokens, then hands the rest to finish_audio_lm_load.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/mel_frontend.h"
#include "core/backend.h"
#include "core/model.h"

namespace transcribe {

struct ModelFile;

// Where the model keeps what the load makes.
struct AudioLmStores {
  ggml_context*& weights_ctx;
  ggml_backend_buffer*& weights_buffer;
  BackendChoice& backends;
  blocks::WeightBuffer& gate_up;
  std::optional<blocks::MelFrontend>* frontend = nullptr;  // null for a family with a front end of its own
};

struct AudioLmLoad {
  blocks::MelFrontendConfig frontend;      // the family's settings; the file's tables are added
  std::function<int(ggml_context*)> bind;  // finds the family's tensors; its status is returned
  std::function<int()> rewrite;            // optional, after the weights are read
  std::function<std::vector<blocks::GateUpEntry>()> gate_up;  // listed once the weights are read
  int hidden = 0;                                             // the decoder's width
  int intermediate = 0;                                       // its feed-forward width
};

// Runs the steps in order and stops at the first failure: TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF_LOAD
// for a front-end table or gate/up pair the file cannot back (the packed store is released), or
// the status of the weights' load or of the rewrite.
int finish_audio_lm_load(const ModelFile& file, const transcribe_model_load_params& params,
                         const char* family, transcribe_model& model, AudioLmStores stores, AudioLmLoad load);

}  // namespace transcribe
