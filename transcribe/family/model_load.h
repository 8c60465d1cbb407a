// The opening every family's load shares (the model's identity and defaults, then the capability
// flags, language tables and tokenizer from the file), the tokenizer's check against the decoder it
// feeds, and the backends freed at the model's end. A family's load_model opens, then reads its own
// keys and tensors.
#pragma once

#include <cstdint>
#include <functional>

#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"

namespace transcribe {

struct FamilyOps;
struct ModelFile;

// Opens a family's load: the model's operations, its variant (default_variant when the file names
// none) and the file's metadata, the family's defaults (set_defaults), then the capability flags,
// the language tables and the tokenizer, stopping at the first that fails and answering its status.
// With `tokenizer_failure`, a tokenizer that cannot be read is logged as "<tokenizer_failure>: the
// tokenizer keys could not be read (status <n>)".
int open_family_load(const ModelFile& file, const FamilyOps* ops, const char* default_variant,
                     transcribe_model& model, blocks::Tokenizer& tok,
                     const std::function<void()>& set_defaults, const char* tokenizer_failure = nullptr);

// Frees the backends the load chose, the last chosen first, and empties their list.
void free_chosen_backends(BackendChoice& choice);

// The tokenizer against the decoder it feeds: "<family>: tokenizer vocab (<n>) != decoder vocab_size
// (<n>)", then "<family>: GGUF tokenizer has no eos_token_id"; TRANSCRIBE_ERR_GGUF_LOAD for either.
int check_tokenizer_vocab(const char* family, int32_t tokenizer_vocab, int32_t vocab_size, int32_t eos_id);

}  // namespace transcribe
