// The machinery between the C interface and the families for runs and streams: the shared request
// checks, the warnings for controls a model ignores, and the merge of a stream's hypothesis into
// committed and pending text.
#pragma once

#include <string>

#include "transcribe.h"

namespace transcribe {

transcribe_run_params default_run_params();
transcribe_stream_params default_stream_params();
transcribe_session_params default_session_params();
transcribe_model_load_params default_load_params();

int validate_run_params(const transcribe_session& session, const transcribe_run_params& params);
void warn_unsupported_controls(const transcribe_model& model, const transcribe_run_params& params);

// True for architectures whose stable text comes from the family's own final counts.
bool uses_final_counts(const char* architecture);

struct MergeFlags {
  bool committed_changed = false;
  bool pending_changed = false;
};
MergeFlags stream_merge_text(transcribe_session& session, bool final);
void stream_fill_update(transcribe_session& session, transcribe_stream_update* update, int32_t prev_revision,
                        const std::string& prev_text, bool prev_has_result, const MergeFlags& flags);

}  // namespace transcribe
