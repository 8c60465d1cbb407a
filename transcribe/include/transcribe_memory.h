/* A run's compute memory for a run that is coming (a recording has started). hold keeps it under
 * `name` (the model's) and returns at once; prepare maps and faults in, on the calling thread (one of
 * low priority the caller makes), what the last run under that name asked for, and returns the bytes
 * prepared; release gives all of it back, also when the recording ends without a run. Runs take the
 * prepared memory instead of mapping their own; without a hold nothing is kept between runs. */
#ifndef TRANSCRIBE_MEMORY_H
#define TRANSCRIBE_MEMORY_H

#include <stddef.h>

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

TRANSCRIBE_API void transcribe_memory_hold(const char* name);
TRANSCRIBE_API size_t transcribe_memory_prepare(void);
TRANSCRIBE_API void transcribe_memory_release(void);

#ifdef __cplusplus
}
#endif

#endif
