// Reading a PipeWire screen stream (see stream.h). PipeWire's own loop thread takes each buffer,
// copies the picture into a frame of ours and gives the buffer straight back, so the desktop never
// waits on the encoder; the pacer thread hands the latest frame on at the recording's rate.
#include "recorder/stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "base/tracked_threads.h"
#include "recorder/capture.h"

namespace recorder {

struct StreamGrabber::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  spa_hook core_listener{};
  std::atomic<std::int64_t>* received = nullptr;

  std::mutex m;  // everything below
  std::condition_variable changed;
  int width = 0, height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  FramePtr latest;
  bool streaming = false;
  std::string failure;
};

namespace {

AVPixelFormat pixel_format_of(std::uint32_t spa) {
  switch (spa) {
    case SPA_VIDEO_FORMAT_BGRx:
      return AV_PIX_FMT_BGR0;
    case SPA_VIDEO_FORMAT_BGRA:
      return AV_PIX_FMT_BGRA;
    case SPA_VIDEO_FORMAT_RGBx:
      return AV_PIX_FMT_RGB0;
    case SPA_VIDEO_FORMAT_RGBA:
      return AV_PIX_FMT_RGBA;
    case SPA_VIDEO_FORMAT_xRGB:
      return AV_PIX_FMT_0RGB;
    case SPA_VIDEO_FORMAT_xBGR:
      return AV_PIX_FMT_0BGR;
    default:
      return AV_PIX_FMT_NONE;
  }
}

void fail(StreamGrabber::Impl* s, std::string why) {
  {
    std::lock_guard l(s->m);
    if (s->failure.empty()) s->failure = std::move(why);
  }
  s->changed.notify_all();
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<StreamGrabber::Impl*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(param, &raw) < 0) return;
  {
    std::lock_guard l(s->m);
    s->width = int(raw.size.width);
    s->height = int(raw.size.height);
    s->format = pixel_format_of(raw.format);
  }
  // Pictures in memory this process can map: a GPU buffer would need a GPU to read it back.
  std::uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(s->stream, params, 1);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<StreamGrabber::Impl*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    fail(s, std::string("the screen stream failed: ") + (error ? error : "no reason given"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    fail(s, "the desktop ended the screen cast");
  } else if (state == PW_STREAM_STATE_STREAMING) {
    std::lock_guard l(s->m);
    s->streaming = true;
  }
}

void on_process(void* data) {
  auto* s = static_cast<StreamGrabber::Impl*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (!b) return;
  const spa_buffer* sb = b->buffer;
  int width = 0, height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  {
    std::lock_guard l(s->m);
    width = s->width;
    height = s->height;
    format = s->format;
  }
  if (sb->n_datas >= 1 && format != AV_PIX_FMT_NONE && width > 0 && height > 0) {
    const spa_data& d = sb->datas[0];
    const std::uint32_t stride =
        d.chunk->stride > 0 ? std::uint32_t(d.chunk->stride) : std::uint32_t(width) * 4;
    const std::uint64_t needed =
        std::uint64_t(d.chunk->offset) + std::uint64_t(stride) * (height - 1) + std::uint64_t(width) * 4;
    // A buffer without a whole picture (a damaged one, or one shorter than its size says) is passed over.
    if (d.data && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
        stride >= std::uint32_t(width) * 4 && needed <= d.maxsize) {
      FramePtr f = make_frame();
      f->format = format;
      f->width = width;
      f->height = height;
      if (av_frame_get_buffer(f.get(), 0) == 0) {
        const auto* src = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        for (int y = 0; y < height; ++y)
          std::memcpy(f->data[0] + std::size_t(y) * f->linesize[0], src + std::size_t(y) * stride,
                      std::size_t(width) * 4);
        {
          std::lock_guard l(s->m);
          s->latest = std::move(f);
        }
        ++*s->received;
        s->changed.notify_all();
      }
    }
  }
  pw_stream_queue_buffer(s->stream, b);
}

void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
  if (id != PW_ID_CORE) return;
  fail(static_cast<StreamGrabber::Impl*>(data),
       std::string("the desktop's PipeWire connection failed: ") + (message ? message : spa_strerror(res)));
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

}  // namespace

StreamGrabber::StreamGrabber() : impl_(std::make_unique<Impl>()) {
  impl_->received = &received_;
}

StreamGrabber::~StreamGrabber() {
  stop();
}

pravik::Status StreamGrabber::open(int fd, std::uint32_t node, int fps, std::chrono::milliseconds limit) {
  fps_ = fps > 0 ? fps : 30;
  pw_init(nullptr, nullptr);
  Impl* s = impl_.get();
  s->loop = pw_thread_loop_new("screen-stream", nullptr);
  if (!s->loop) {
    ::close(fd);
    return pravik::make_error("PipeWire could not start its loop");
  }
  s->context = pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0);
  if (!s->context || pw_thread_loop_start(s->loop) < 0) {
    ::close(fd);
    return pravik::make_error("PipeWire could not start its loop");
  }
  pw_thread_loop_lock(s->loop);
  // The connection owns the descriptor from here on, and closes it.
  s->core = pw_context_connect_fd(s->context, fd, nullptr, 0);
  if (!s->core) {
    pw_thread_loop_unlock(s->loop);
    return pravik::make_error("Could not reach the desktop's PipeWire through the descriptor given");
  }
  pw_core_add_listener(s->core, &s->core_listener, &kCoreEvents, s);
  s->stream = pw_stream_new(s->core, "Pravik screen recording",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s->stream) {
    pw_thread_loop_unlock(s->loop);
    return pravik::make_error("Could not make the PipeWire stream");
  }
  pw_stream_add_listener(s->stream, &s->stream_listener, &kStreamEvents, s);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
  spa_fraction rate_default{std::uint32_t(fps_), 1}, rate_min{0, 1}, rate_max{240, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_xBGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  const int rc = pw_stream_connect(
      s->stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(s->loop);
  if (rc < 0)
    return pravik::make_error("Could not connect to the screen stream " + std::to_string(node) + ": " +
                              spa_strerror(rc));
  std::unique_lock l(s->m);
  if (!s->changed.wait_for(l, limit, [s] { return s->latest || !s->failure.empty(); }))
    return pravik::make_error("The screen stream sent no picture within " +
                              std::to_string(limit.count() / 1000) + " seconds");
  if (!s->latest) return pravik::make_error("Could not record the screen stream: " + s->failure);
  return {};
}

int StreamGrabber::width() const {
  std::lock_guard l(impl_->m);
  return impl_->width;
}

int StreamGrabber::height() const {
  std::lock_guard l(impl_->m);
  return impl_->height;
}

std::string StreamGrabber::failure() const {
  std::lock_guard l(impl_->m);
  return impl_->failure;
}

pravik::Status StreamGrabber::start(FrameSink sink) {
  sink_ = std::move(sink);
  auto t = pravik::try_start_thread("the screen cast's pacer", [this] { pace(); });
  if (!t) return pravik::make_error("the system gave no thread for it");
  pacer_ = std::move(*t);
  return {};
}

void StreamGrabber::pace() {
  const double period = 1.0 / fps_;
  double next = steady_seconds();
  while (!stopping_) {
    const double now = steady_seconds();
    if (next > now) {
      std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
      continue;
    }
    FramePtr f;
    {
      std::lock_guard l(impl_->m);
      if (!impl_->failure.empty()) return;
      if (impl_->latest) f.reset(av_frame_clone(impl_->latest.get()));
    }
    if (f) sink_(*f, steady_seconds());
    next += period;
    // Fallen behind (a slow encode): the ticks missed are left out, and the take counts them.
    if (steady_seconds() - next > period) next = steady_seconds();
  }
}

void StreamGrabber::stop() {
  stopping_ = true;
  if (pacer_.joinable()) pacer_.join();
  Impl* s = impl_.get();
  if (!s->loop) return;
  pw_thread_loop_lock(s->loop);
  if (s->stream) {
    spa_hook_remove(&s->stream_listener);
    pw_stream_disconnect(s->stream);
    pw_stream_destroy(s->stream);
    s->stream = nullptr;
  }
  if (s->core) {
    spa_hook_remove(&s->core_listener);
    pw_core_disconnect(s->core);
    s->core = nullptr;
  }
  pw_thread_loop_unlock(s->loop);
  pw_thread_loop_stop(s->loop);
  if (s->context) pw_context_destroy(s->context);
  s->context = nullptr;
  pw_thread_loop_destroy(s->loop);
  s->loop = nullptr;
}

}  // namespace recorder
