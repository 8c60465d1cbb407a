// The audio-language-model loader's last steps, shared by every such family (see audio_lm_load.h).
#include "family/audio_lm_load.h"

#include <utility>

#include "core/gguf_meta.h"

namespace transcribe {

int finish_audio_lm_load(const ModelFile& file, const transcribe_model_load_params& params,
                         const char* family, transcribe_model& model, AudioLmStores stores,
                         AudioLmLoad load) {
  if (stores.frontend != nullptr) {
    if (read_mel_frontend_tables(file.gguf, file.path, family, load.frontend) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    stores.frontend->emplace(std::move(load.frontend));
  }
  int rc = load_family_weights(file.path, params, family, model, stores.weights_ctx, stores.weights_buffer,
                               stores.backends, load.bind);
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
