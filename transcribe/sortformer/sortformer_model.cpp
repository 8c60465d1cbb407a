// Loading a sortformer file: the model's load defaults, the diarizer's keys and tensors read and
// bound through the shared diarizer, its front end, and the batch-norm fusion once the weights are
// on their backend; and the family's registration.
#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <string>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "sortformer.h"

namespace transcribe::sortformer {

namespace {

constexpr int kOk = TRANSCRIBE_OK;

}  // namespace

void set_load_defaults(SortformerModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamp_kind = 0;
  m.capabilities.translate = false;
  m.features |= (1ull << 3) | (1ull << TRANSCRIBE_FEATURE_DIARIZATION);
  set_language_list(m, {});
}

SortformerModel::SortformerModel() = default;

SortformerModel::~SortformerModel() {
  free_tensor_store(bn_ctx, bn_buffer);
  free_tensor_store(weights_ctx, weights_buffer);
  free_backend_choice(backends);
  primary_backend = nullptr;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<SortformerModel> m(new SortformerModel());
  m->ops = &kSortformerOps;
  m->variant = file.variant.empty() ? std::string(kDefaultVariant) : file.variant;
  m->metadata = file.metadata;
  set_load_defaults(*m);
  int rc = read_capability_flags(file.gguf, m->capabilities);
  if (rc == kOk) rc = read_language_tables(file.gguf, *m);
  if (rc != kOk) return rc;
  if ((rc = diarizer::read_hparams(file.gguf, m->diarizer)) != kOk) return rc;
  const diarizer::Hparams& hp = m->diarizer.hparams;

  diarizer::Model& d = m->diarizer;
  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) {
                             int r = diarizer::bind_conformer_tensors(c, d.encoder, d.encoder_weights, "");
                             return r == kOk ? diarizer::bind_head_tensors(c, d.hparams, d.head, "") : r;
                           });
  if (rc != kOk) return rc;
  if (m->backends.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  // Built once the tensors have bound the mel count to the weights' shapes: the filter bank it
  // computes is sized by that count.
  blocks::MelFrontendConfig fc = diarizer::mel_frontend_config(hp);
  fc.global_log_mel_max = 1.5f;
  m->frontend.emplace(std::move(fc));

  rc = diarizer::fuse_batch_norm(d.encoder_weights.layers, d.encoder_weights.batch_norm, d.encoder.d_model,
                                 m->backends.backends.back(), &m->bn_ctx, &m->bn_buffer);
  if (rc != kOk) {
    log_printf(LOG_ERROR, "sortformer: fusing the batch-norm statistics failed");
    return rc;
  }
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return kOk;
}

const FamilyOps kSortformerOps = {
    "sortformer", &load_model, &session_init, &run,           nullptr,    nullptr, nullptr,
    nullptr,      nullptr,     nullptr,       &ext_supported, &run_check, nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kSortformerOps);
}

}  // namespace transcribe::sortformer
