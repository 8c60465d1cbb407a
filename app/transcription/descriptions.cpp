// The transcription commands' record as the page bindings describe it (its writer is
// TranscriptionManager::get_model_load_status), on its own so that the bindings generator builds
// without the speech library.
#include "app/transcription/descriptions.h"

namespace pravik::transcription {

void describe_transcription_types(commands::TypeTable& types) {
  namespace t = commands::t;
  types.define(commands::record_type(
      "ModelLoadStatus", " Whether a speech model is loaded, and which.",
      {{"is_loaded", t::boolean(), false, ""}, {"current_model", t::nullable(t::string()), false, ""}}));
}

}  // namespace pravik::transcription
