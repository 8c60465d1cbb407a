// libavfilter and libavdevice opened with dlopen on first use; see lazy_av.h for why.
#include "render/lazy_av.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavdevice/version_major.h>
#include <libavfilter/version_major.h>
#include <libavutil/macros.h>
}

namespace pravik::render {
namespace {

void* open_library(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) std::fprintf(stderr, "FFmpeg's %s could not be opened: %s\n", soname, ::dlerror());
  return handle;
}

template <class F>
F symbol(void* handle, const char* name) {
  return handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
}

struct Filters {
  decltype(&::avfilter_graph_alloc) graph_alloc = nullptr;
  decltype(&::avfilter_graph_free) graph_free = nullptr;
  decltype(&::avfilter_get_by_name) get_by_name = nullptr;
  decltype(&::avfilter_graph_create_filter) create_filter = nullptr;
  decltype(&::avfilter_link) link = nullptr;
  decltype(&::avfilter_graph_config) config = nullptr;
  decltype(&::avfilter_inout_alloc) inout_alloc = nullptr;
  decltype(&::avfilter_inout_free) inout_free = nullptr;
  decltype(&::avfilter_graph_parse_ptr) parse_ptr = nullptr;
  decltype(&::av_buffersink_get_frame) sink_get_frame = nullptr;
  decltype(&::av_buffersrc_add_frame) src_add_frame = nullptr;
  decltype(&::av_buffersrc_add_frame_flags) src_add_frame_flags = nullptr;
};

const Filters& filters() {
  static const Filters f = [] {
    Filters out;
    void* h = open_library("libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR));
    out.graph_alloc = symbol<decltype(out.graph_alloc)>(h, "avfilter_graph_alloc");
    out.graph_free = symbol<decltype(out.graph_free)>(h, "avfilter_graph_free");
    out.get_by_name = symbol<decltype(out.get_by_name)>(h, "avfilter_get_by_name");
    out.create_filter = symbol<decltype(out.create_filter)>(h, "avfilter_graph_create_filter");
    out.link = symbol<decltype(out.link)>(h, "avfilter_link");
    out.config = symbol<decltype(out.config)>(h, "avfilter_graph_config");
    out.inout_alloc = symbol<decltype(out.inout_alloc)>(h, "avfilter_inout_alloc");
    out.inout_free = symbol<decltype(out.inout_free)>(h, "avfilter_inout_free");
    out.parse_ptr = symbol<decltype(out.parse_ptr)>(h, "avfilter_graph_parse_ptr");
    out.sink_get_frame = symbol<decltype(out.sink_get_frame)>(h, "av_buffersink_get_frame");
    out.src_add_frame = symbol<decltype(out.src_add_frame)>(h, "av_buffersrc_add_frame");
    out.src_add_frame_flags = symbol<decltype(out.src_add_frame_flags)>(h, "av_buffersrc_add_frame_flags");
    return out;
  }();
  return f;
}

constexpr int kUnavailable = -ENOSYS;  // AVERROR(ENOSYS) on this system

}  // namespace

namespace lazy {

AVFilterGraph* avfilter_graph_alloc() {
  auto f = filters().graph_alloc;
  return f ? f() : nullptr;
}
void avfilter_graph_free(AVFilterGraph** graph) {
  if (auto f = filters().graph_free) f(graph);
}
const AVFilter* avfilter_get_by_name(const char* name) {
  auto f = filters().get_by_name;
  return f ? f(name) : nullptr;
}
int avfilter_graph_create_filter(AVFilterContext** context, const AVFilter* filter, const char* name,
                                 const char* args, void* opaque, AVFilterGraph* graph) {
  auto f = filters().create_filter;
  return f ? f(context, filter, name, args, opaque, graph) : kUnavailable;
}
int avfilter_link(AVFilterContext* source, unsigned source_pad, AVFilterContext* target,
                  unsigned target_pad) {
  auto f = filters().link;
  return f ? f(source, source_pad, target, target_pad) : kUnavailable;
}
int avfilter_graph_config(AVFilterGraph* graph, void* log_context) {
  auto f = filters().config;
  return f ? f(graph, log_context) : kUnavailable;
}
AVFilterInOut* avfilter_inout_alloc() {
  auto f = filters().inout_alloc;
  return f ? f() : nullptr;
}
void avfilter_inout_free(AVFilterInOut** inout) {
  if (auto f = filters().inout_free) f(inout);
}
int avfilter_graph_parse_ptr(AVFilterGraph* graph, const char* filters_text, AVFilterInOut** inputs,
                             AVFilterInOut** outputs, void* log_context) {
  auto f = filters().parse_ptr;
  return f ? f(graph, filters_text, inputs, outputs, log_context) : kUnavailable;
}
int av_buffersink_get_frame(AVFilterContext* context, AVFrame* frame) {
  auto f = filters().sink_get_frame;
  return f ? f(context, frame) : kUnavailable;
}
int av_buffersrc_add_frame(AVFilterContext* context, AVFrame* frame) {
  auto f = filters().src_add_frame;
  return f ? f(context, frame) : kUnavailable;
}
int av_buffersrc_add_frame_flags(AVFilterContext* context, AVFrame* frame, int flags) {
  auto f = filters().src_add_frame_flags;
  return f ? f(context, frame, flags) : kUnavailable;
}

}  // namespace lazy

bool register_capture_devices() {
  static const bool registered = [] {
    void* h = open_library("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR));
    auto f = symbol<decltype(&::avdevice_register_all)>(h, "avdevice_register_all");
    if (f) f();
    return f != nullptr;
  }();
  return registered;
}

void limit_library_threads() {
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

}  // namespace pravik::render
