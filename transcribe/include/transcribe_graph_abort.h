/* A stop seen inside a run's graphs. The callback installed here (NULL removes it) is asked between
 * the nodes of every graph a run or a stream's step computes, so that a stop ends even an encoder's
 * graph at once, with status 13; the abort callback is asked only between steps. It is asked
 * thousands of times a run: it must only read a flag. */
#ifndef TRANSCRIBE_GRAPH_ABORT_H
#define TRANSCRIBE_GRAPH_ABORT_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

TRANSCRIBE_API int transcribe_session_set_graph_abort_callback(transcribe_session* session,
                                                               transcribe_abort_callback callback,
                                                               void* user_data);

#ifdef __cplusplus
}
#endif

#endif
