// The audio-language-model loader's last steps, shared by every such family (see audio_lm_load.h).
#include "family/audio_lm_load.h"

#include <utility>

#include "core/gguf_meta.h"

namespace transcribe {

int resolve_chat_pieces(const blocks::Tokenizer& tok, const char* family, ChatPieceIds& ids) {
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &ids.im_start}, {"<|im_end|>", &ids.im_end}, {"\xC4\x8A", &ids.newline},
      {"system", &ids.system},         {"user", &ids.user},         {"assistant", &ids.assistant}};
  for (const auto& [piece, slot] : pieces) {
    *slot = tok.token_id(piece);
    if (*slot < 0) return gguf_load_failure("%s: chat-template piece \"%s\" not in tokenizer", family, piece);
  }
  return TRANSCRIBE_OK;
}

void release_audio_lm_stores(AudioLmStores stores) {
  free_tensor_store(stores.weights_ctx, stores.weights_buffer);
  stores.gate_up.release();
  free_chosen_backends(stores.backends);
  if (stores.frontend != nullptr) stores.frontend->reset();
}

AudioLmModel::~AudioLmModel() {
  release_audio_lm_stores(stores());
}

AudioLmSession::~AudioLmSession() {
  kv.release();
  kv_batched.release();
}

int finish_audio_lm_load(const ModelFile& file, const transcribe_model_load_params& params,
                         const char* family, transcribe_model& model, AudioLmStores stores,
                         AudioLmLoad load) {
  if (stores.frontend != nullptr) {
    if (read_mel_frontend_tables(file.gguf, file.path, family, load.frontend) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    stores.frontend->emplace(std::move(load.frontend));
  }
  // The decoder's gate and up matrices are read straight into their packed store, so the model
  // holds those bytes once rather than beside a packed copy.
  auto place_gate_up = [&] {
    blocks::place_gate_up(stores.backends.primary, load.hidden, load.intermediate, load.gate_up(),
                          stores.gate_up);
    return TRANSCRIBE_OK;
  };
  int rc = load_family_weights(file.path, params, family, model, stores.weights_ctx, stores.weights_buffer,
                               stores.backends, load.bind, place_gate_up);
  if (rc != TRANSCRIBE_OK) return rc;
  if (load.rewrite && (rc = load.rewrite()) != TRANSCRIBE_OK) return rc;
  if (!blocks::pack_gate_up(stores.backends.primary, load.hidden, load.intermediate, load.gate_up(),
                            stores.gate_up, family)) {
    stores.gate_up.release();
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
