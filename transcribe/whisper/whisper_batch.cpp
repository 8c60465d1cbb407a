// The Whisper batch run: n independent utterances, one result each, in input order. The batched
// decoder that advances all utterances one token per step exists for GPU backends with fused
// attention; on the CPU every utterance goes through the single-utterance run, one after the other.
#include "core/log.h"
#include "core/model.h"
#include "family/run.h"
#include "whisper.h"

namespace transcribe::whisper {

namespace {

bool gpu_kind(int32_t kind) {
  return (kind >= KIND_METAL && kind <= KIND_SYCL) || kind == KIND_GPU;
}

}  // namespace

int whisper_run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session->model == nullptr || session->model->ops != &kWhisperOps)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<WhisperSession&>(*session);
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  if (m.backend.primary == nullptr || !m.mel_frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int rc =
      transcribe_ext_check(params.ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, sizeof(transcribe_whisper_run_ext));
  if (rc != TRANSCRIBE_OK) return rc;
  if (n > 1 && s.flash_attn_decoder && gpu_kind(m.backend.kind)) {
    // No GPU backend is built into this library, so a GPU kind never reaches here; should one
    // appear, the serial path still gives every utterance its correct result.
    log_printf(LOG_DEBUG,
               "whisper run_batch: batched decoding is not available; running %d utterances one by one", n);
  }
  // Each utterance lets its compute memory go before the next; an aborted one ends the batch with no
  // result of its own. A cut text is still text: the caller sees status 18 with what was decoded.
  family::SerialBatch how;
  how.run = run;
  how.after = [&](int) { release_compute(s); };
  how.stop_when_aborted = true;
  how.keep_aborted = false;
  return family::run_serially(s, samples, counts, n, params, how);
}

}  // namespace transcribe::whisper
