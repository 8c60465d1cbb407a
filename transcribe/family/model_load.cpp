// The shared opening of a family's load (see model_load.h).
#include "family/model_load.h"

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "core/registry.h"

namespace transcribe {

int open_family_load(const ModelFile& file, const FamilyOps* ops, const char* default_variant,
                     transcribe_model& model, blocks::Tokenizer& tok,
                     const std::function<void()>& set_defaults, const char* tokenizer_failure) {
  model.ops = ops;
  model.variant = file.variant.empty() ? std::string(default_variant) : file.variant;
  model.backend_name.clear();
  model.metadata = file.metadata;
  set_defaults();
  model.languages.clear();
  model.language_ptrs.clear();
  int rc = read_capability_flags(file.gguf, model.capabilities);
  if (rc == TRANSCRIBE_OK) rc = read_language_tables(file.gguf, model);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = tok.load(file.gguf);
  if (rc != TRANSCRIBE_OK && tokenizer_failure != nullptr)
    log_printf(LOG_ERROR, "%s: the tokenizer keys could not be read (status %d)", tokenizer_failure, rc);
  return rc;
}

void free_chosen_backends(BackendChoice& choice) {
  for (auto it = choice.backends.rbegin(); it != choice.backends.rend(); ++it) safe_backend_free(*it);
  choice.backends.clear();
}

int check_tokenizer_vocab(const char* family, int32_t tokenizer_vocab, int32_t vocab_size, int32_t eos_id) {
  if (tokenizer_vocab != vocab_size)
    return gguf_load_failure("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", family, tokenizer_vocab,
                             vocab_size);
  if (eos_id < 0) return gguf_load_failure("%s: GGUF tokenizer has no eos_token_id", family);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
