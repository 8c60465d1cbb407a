// The steps an audio-language-model family's load shares with the others beyond the opening
// (model_load.h): the chat template's pieces, the model and session records with their release,
// and the last steps (the log-mel front end with the file's own tables, the weights bound, placed
// and read, the family's load-time rewrites, and the decoder's gate and up matrices packed into
// one). A family's load_model opens, reads its keys and tokens, then hands the rest to
// finish_audio_lm_model (or finish_audio_lm_load, when it has steps of its own after them).
#pragma once

#include <ggml.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "family/model_load.h"

namespace transcribe {

struct ModelFile;

// The ids of the chat template's pieces in the Qwen-style prompt.
struct ChatPieceIds {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t newline = -1;
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

// Finds "<|im_start|>", "<|im_end|>", the byte-level newline, "system", "user" and "assistant" in
// that order; the first the tokenizer lacks is refused with "<family>: chat-template piece "<piece>"
// not in tokenizer" and TRANSCRIBE_ERR_GGUF_LOAD.
int resolve_chat_pieces(const blocks::Tokenizer& tok, const char* family, ChatPieceIds& ids);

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

// Releases what the load made, in the order the stores depend on one another: the weights' context
// and buffer, the packed gate/up store, the backends (last chosen first) and the front end.
void release_audio_lm_stores(AudioLmStores stores);

// The model record of an audio-language-model family with a log-mel front end: its tokenizer and the
// stores its load fills, released together when the model goes. A family's record adds its
// hyperparameters, tensors and token ids.
struct AudioLmModel : transcribe_model {
  ~AudioLmModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }
  AudioLmStores stores() { return {weights_ctx, weights_buffer, backends, gate_up, &frontend}; }

  blocks::Tokenizer tok;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  blocks::WeightBuffer gate_up;  // the decoder's gate and up matrices packed at load
  std::optional<blocks::MelFrontend> frontend;
};

// The session record of an audio-language-model family: the key/value caches of a single run and of
// a batch, released when the session goes, and the last run's log-mel features.
struct AudioLmSession : transcribe_session {
  explicit AudioLmSession(transcribe_model* m) : transcribe_session(m) {}
  ~AudioLmSession() override;

  blocks::KvCache kv;
  blocks::KvCache kv_batched;
  std::vector<float> mel;
};

// Runs the steps in order and stops at the first failure: TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF_LOAD
// for a front-end table or gate/up pair the file cannot back (the packed store is released), or
// the status of the weights' load or of the rewrite.
int finish_audio_lm_load(const ModelFile& file, const transcribe_model_load_params& params,
                         const char* family, transcribe_model& model, AudioLmStores stores, AudioLmLoad load);

// The whole tail of a load: finish_audio_lm_load, then the load's time since t0 kept and the model
// handed to *out. On a failure the model stays with m, which releases it.
template <class M>
int finish_audio_lm_model(const ModelFile& file, const transcribe_model_load_params& params,
                          const char* family, std::unique_ptr<M>& m, AudioLmStores stores, AudioLmLoad load,
                          int64_t t0, transcribe_model** out) {
  const int rc = finish_audio_lm_load(file, params, family, *m, stores, std::move(load));
  if (rc != TRANSCRIBE_OK) return rc;
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
