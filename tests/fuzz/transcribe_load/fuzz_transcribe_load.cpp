// Model files from outside, through the speech library's one entry point for them: GGUF files of
// every registered family and the older single-file Whisper format. A bad file must end in a load
// error; a file that loads must answer its getters.
#include <cstdint>

#include "fuzz_input.h"
#include "transcribe.h"

namespace {
void quiet(int, const char*, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool init = [] {
    transcribe_log_set(quiet, nullptr);
    transcribe_init_backends_default();
    return true;
  }();
  (void)init;
  FuzzFile file(data, size);
  if (!file.ok()) return 0;
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  transcribe_model* model = nullptr;
  const int rc = transcribe_model_load_file(file.path().c_str(), &params, &model);
  if (rc == 0 && model) {
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    (void)transcribe_model_get_capabilities(model, &caps);
    (void)transcribe_model_arch_string(model);
    (void)transcribe_model_variant_string(model);
    transcribe_model_free(model);
  }
  return 0;
}
