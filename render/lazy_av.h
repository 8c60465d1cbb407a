// FFmpeg's filter and device libraries, opened on first use instead of linked. libavfilter (and
// libavdevice, which needs it) pulls in a BLAS whose library constructor starts a thread with a
// 128 MiB buffer per core while the program loads, before main runs, and kills the process when a
// memory limit refuses them. Opened here, they load only when a filter graph or a capture device is
// needed, after main has asked that BLAS for one thread (limit_library_threads).
#pragma once

#include <cstdint>  // UINT64_C, which FFmpeg's headers need in C++

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace pravik::render {
namespace lazy {

// The filter calls the renderer makes, under FFmpeg's own names. Until the library opens they fail
// as FFmpeg's do (a null result, or AVERROR(ENOSYS)).
AVFilterGraph* avfilter_graph_alloc();
void avfilter_graph_free(AVFilterGraph** graph);
const AVFilter* avfilter_get_by_name(const char* name);
int avfilter_graph_create_filter(AVFilterContext** context, const AVFilter* filter, const char* name,
                                 const char* args, void* opaque, AVFilterGraph* graph);
int avfilter_link(AVFilterContext* source, unsigned source_pad, AVFilterContext* target, unsigned target_pad);
int avfilter_graph_config(AVFilterGraph* graph, void* log_context);
AVFilterInOut* avfilter_inout_alloc();
void avfilter_inout_free(AVFilterInOut** inout);
int avfilter_graph_parse_ptr(AVFilterGraph* graph, const char* filters, AVFilterInOut** inputs,
                             AVFilterInOut** outputs, void* log_context);
int av_buffersink_get_frame(AVFilterContext* context, AVFrame* frame);
int av_buffersrc_add_frame(AVFilterContext* context, AVFrame* frame);
int av_buffersrc_add_frame_flags(AVFilterContext* context, AVFrame* frame, int flags);

}  // namespace lazy

// libavdevice's devices (screen grabbers, cameras) registered with libavformat, once per process;
// false when the library could not be opened.
bool register_capture_devices();

// Sets OPENBLAS_NUM_THREADS to 1 unless the user chose a value: nothing here uses that BLAS, and
// its threads would only hold memory. Call first thing in main, before any thread exists.
void limit_library_threads();

}  // namespace pravik::render
