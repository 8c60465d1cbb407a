/* The C interface compiled as C: the header must be valid C11 and the shared library usable from
 * C. Calls a few entry points and answers non-zero on the first failed check. */
#include <stdio.h>
#include <string.h>

#include "transcribe.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static void quiet(int level, const char* text, void* user_data) {
  (void)level;
  (void)text;
  ++*(int*)user_data;
}

int main(void) {
  int lines = 0;
  transcribe_log_set(quiet, &lines);

  CHECK(strcmp(transcribe_version(), "0.2.3") == 0);
  CHECK(strcmp(transcribe_status_string(TRANSCRIBE_ERR_STRUCT_SIZE),
               "caller-owned struct missing or has bad struct_size") == 0);
  CHECK(strcmp(transcribe_status_string(99), "unknown status") == 0);

  transcribe_run_params run;
  transcribe_run_params_init(&run);
  CHECK(run.struct_size == 72 && run.timestamps == 1 && run.n_verify_tokens == -1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  CHECK(seg.struct_size == 56);

  transcribe_model_load_params load;
  transcribe_model_load_params_init(&load);
  transcribe_model* model = (transcribe_model*)&load; /* must be cleared */
  CHECK(transcribe_model_load_file("/nonexistent/speech-model.gguf", &load, &model) ==
        TRANSCRIBE_ERR_FILE_NOT_FOUND);
  CHECK(model == NULL);
  load.backend = 7;
  CHECK(transcribe_model_load_file("/nonexistent/speech-model.gguf", &load, &model) ==
        TRANSCRIBE_ERR_INVALID_ARGUMENT);
  CHECK(lines >= 1); /* the invalid-request line reached the callback */

  CHECK(transcribe_init_backends_default() == TRANSCRIBE_OK);
  CHECK(transcribe_device_get(-1) == NULL);
  CHECK(transcribe_get_segment(NULL, 0, &seg) == TRANSCRIBE_OK);
  CHECK(transcribe_get_segment(NULL, 0, NULL) == TRANSCRIBE_ERR_INVALID_ARGUMENT);
  CHECK(strcmp(transcribe_full_text(NULL), "") == 0);

  /* The architecture list is exported: every name in range, NULL beyond it. */
  CHECK(transcribe_architecture_count() == 18);
  CHECK(strcmp(transcribe_architecture_name(7), "whisper") == 0);
  CHECK(transcribe_architecture_name(18) == NULL);

  transcribe_ext_header ext = {16, TRANSCRIBE_KIND('W', 'H', 'R', 'N'), 0};
  CHECK(transcribe_ext_check(&ext, TRANSCRIBE_KIND('W', 'H', 'R', 'N'), 16) == 0);
  CHECK(transcribe_ext_check(&ext, TRANSCRIBE_KIND('W', 'H', 'R', 'N'), 32) == TRANSCRIBE_ERR_STRUCT_SIZE);

  if (failures == 0) printf("C interface checks passed\n");
  return failures == 0 ? 0 : 1;
}
