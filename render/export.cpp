// Export of a render project to MP4 or GIF; see export.h. Frames are drawn by renderFrame on the
// calling thread; FFmpeg encodes them. The output is opened by us (O_EXCL | O_NOFOLLOW) and handed
// to the muxer through our own I/O context, so FFmpeg never opens a path itself.
#include "render/export.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/placed_file.h"
#include "base/tracked_threads.h"
#include "render/audio.h"
#include "render/canvas.h"
#include "render/events.h"
#include "render/frame.h"
#include "render/lazy_av.h"
#include "render/media.h"
#include "render/parallel.h"
#include "render/scene.h"

namespace pravik::render {
namespace {

std::string av_reason(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// The output file, created exclusively; removed again unless kept.
class OutputFile {
 public:
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && created_) ::unlink(path_.c_str());
  }
  Status create(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      if (errno == EEXIST) return make_error("The output file already exists: " + path);
      if (errno == ELOOP) return make_error("The output path is a symbolic link: " + path);
      return make_error("The output file could not be created: " + path + ": " + std::strerror(errno));
    }
    created_ = true;
    return {};
  }
  int fd() const { return fd_; }
  void keep() { kept_ = true; }
  std::uint64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false, kept_ = false;
};

int write_fd(void* opaque, std::uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, buf + done, std::size_t(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += int(n);
  }
  return done;
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
  }
  off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// One encoder stream in the muxer.
struct Stream {
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  ~Stream() { avcodec_free_context(&codec); }
};

class Muxer {
 public:
  ~Muxer() {
    if (format_) {
      if (format_->pb) {
        av_freep(&format_->pb->buffer);
        avio_context_free(&format_->pb);
      }
      avformat_free_context(format_);
    }
    av_packet_free(&packet_);
  }

  Status open(const char* format_name, int* fd) {
    if (avformat_alloc_output_context2(&format_, nullptr, format_name, nullptr) < 0 || !format_)
      return make_error("The video could not be written");
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(1 << 16));
    format_->pb = avio_alloc_context(buffer, 1 << 16, 1, fd, nullptr, write_fd, seek_fd);
    if (!format_->pb) return make_error("The video could not be written");
    packet_ = av_packet_alloc();
    return {};
  }

  AVFormatContext* format() { return format_; }

  Status start() {
    int r = avformat_write_header(format_, nullptr);
    if (r < 0) return make_error("The video could not be written: " + av_reason(r));
    return {};
  }

  // Sends a frame (or null to drain) and writes what the encoder gives back.
  Status encode(Stream& s, AVFrame* frame) {
    int r = avcodec_send_frame(s.codec, frame);
    if (r < 0 && r != AVERROR_EOF) return make_error("The video could not be encoded: " + av_reason(r));
    for (;;) {
      r = avcodec_receive_packet(s.codec, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return make_error("The video could not be encoded: " + av_reason(r));
      av_packet_rescale_ts(packet_, s.codec->time_base, s.stream->time_base);
      packet_->stream_index = s.stream->index;
      r = av_interleaved_write_frame(format_, packet_);
      if (r < 0) return make_error("The video could not be written: " + av_reason(r));
    }
  }

  Status finish() {
    int r = av_write_trailer(format_);
    avio_flush(format_->pb);
    if (r < 0 || format_->pb->error < 0) return make_error("The video could not be written");
    return {};
  }

 private:
  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
};

Status open_encoder(Stream& s, Muxer& muxer, const AVCodec* codec, AVDictionary** options) {
  s.stream = avformat_new_stream(muxer.format(), nullptr);
  if (!s.stream) return make_error("The video could not be written");
  if (muxer.format()->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(s.codec, codec, options);
  if (r < 0)
    return make_error(std::string("The encoder ") + codec->name + " could not start: " + av_reason(r));
  avcodec_parameters_from_context(s.stream->codecpar, s.codec);
  s.stream->time_base = s.codec->time_base;
  return {};
}

// The GIF palette filter chain: one palette from the whole video, then each frame mapped to it.
class GifFilter {
 public:
  ~GifFilter() { lazy::avfilter_graph_free(&graph_); }
  Status open(int w, int h, int fps) {
    graph_ = lazy::avfilter_graph_alloc();
    if (!graph_) return make_error("The GIF could not be made");
    std::ostringstream args;
    args << "video_size=" << w << "x" << h << ":pix_fmt=" << int(AV_PIX_FMT_BGRA) << ":time_base=1/" << fps
         << ":pixel_aspect=1/1";
    if (lazy::avfilter_graph_create_filter(&src_, lazy::avfilter_get_by_name("buffer"), "in",
                                           args.str().c_str(), nullptr, graph_) < 0 ||
        lazy::avfilter_graph_create_filter(&sink_, lazy::avfilter_get_by_name("buffersink"), "out", nullptr,
                                           nullptr, graph_) < 0)
      return make_error("The GIF could not be made");
    AVFilterInOut* outputs = lazy::avfilter_inout_alloc();
    AVFilterInOut* inputs = lazy::avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    int r = lazy::avfilter_graph_parse_ptr(
        graph_, "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=sierra2_4a", &inputs,
        &outputs, nullptr);
    lazy::avfilter_inout_free(&inputs);
    lazy::avfilter_inout_free(&outputs);
    if (r < 0 || lazy::avfilter_graph_config(graph_, nullptr) < 0)
      return make_error("The GIF could not be made");
    return {};
  }
  Status push(AVFrame* frame) {
    if (lazy::av_buffersrc_add_frame_flags(src_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
      return make_error("The GIF could not be made");
    return {};
  }
  // The next mapped frame, or false when none is ready.
  bool pull(AVFrame* frame) { return lazy::av_buffersink_get_frame(sink_, frame) >= 0; }

 private:
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* src_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

// A short queue between two threads. The consumer's stop() makes every later push fail (the
// producer then stops too); the producer's close() ends pop() once the queue is empty.
template <class T>
class Handoff {
 public:
  explicit Handoff(std::size_t capacity) : capacity_(capacity) {}
  bool push(T item) {
    std::unique_lock guard(lock_);
    room_.wait(guard, [&] { return stopped_ || items_.size() < capacity_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return stopped_ || closed_ || !items_.empty(); });
    if (stopped_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    ready_.notify_all();
  }
  void stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    items_.clear();
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false, stopped_ = false;
};

// The failure of the earliest frame among those the stages noted.
class FirstFailure {
 public:
  void note(std::int64_t frame, const Error& error) {
    std::lock_guard guard(lock_);
    if (!error_ || frame < frame_) {
      frame_ = frame;
      error_ = error;
    }
  }
  std::optional<Error> get() {
    std::lock_guard guard(lock_);
    return error_;
  }

 private:
  std::mutex lock_;
  std::int64_t frame_ = 0;
  std::optional<Error> error_;
};

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// What the export draws: the source video, the scene over it and the output's even size.
struct Layout {
  std::unique_ptr<VideoReader> video;
  std::shared_ptr<Scene> scene;  // drawing keeps its caches in it
  int width = 0, height = 0;
  int fps = 60;
  bool gif = false;
  std::int64_t frames = 1;
};

Result<Layout> lay_out(const ExportRequest& request) {
  const RenderPlan& plan = request.plan;
  Layout out;
  out.gif = request.format == "gif";
  out.fps = std::isfinite(request.fps) ? int(std::lround(std::clamp(request.fps, 1.0, 120.0))) : 60;
  bool use_clean = plan.pointer && plan.clean && ::access(plan.clean->c_str(), R_OK) == 0;
  auto reader = VideoReader::open(use_clean ? *plan.clean : plan.input);
  if (!reader.ok()) return reader.error();
  out.video = std::move(*reader);
  std::optional<EventsFile> events;
  if (plan.events) events = read_events_file(*plan.events);
  RenderPlan sized = plan;
  sized.size = request.size;
  out.scene = build_scene(sized, events, use_clean, out.video->width(), out.video->height(),
                          out.video->duration(), out.video->picture_starts());
  if (!(out.scene->timeline.duration > 0)) return make_error(kNothingKept);
  auto [ow, oh] = output_size(*out.scene, std::nullopt, std::nullopt);
  out.width = std::max(int(ow) & ~1, 2);
  out.height = std::max(int(oh) & ~1, 2);
  out.frames = std::max<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(out.scene->timeline.duration * out.fps - 1e-6)), 1);
  return out;
}

Status open_picture_stream(Stream& picture, Muxer& muxer, const Layout& l) {
  const AVCodec* vcodec = avcodec_find_encoder(l.gif ? AV_CODEC_ID_GIF : AV_CODEC_ID_H264);
  if (!vcodec) return make_error(l.gif ? "No GIF encoder is available" : "No H.264 encoder is available");
  picture.codec = avcodec_alloc_context3(vcodec);
  if (!picture.codec) return make_error("The video could not be encoded");
  picture.codec->width = l.width;
  picture.codec->height = l.height;
  picture.codec->time_base = {1, l.fps};
  picture.codec->framerate = {l.fps, 1};
  picture.codec->pix_fmt = l.gif ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_YUV420P;
  picture.codec->color_range = AVCOL_RANGE_MPEG;
  picture.codec->colorspace = AVCOL_SPC_BT709;
  picture.codec->color_primaries = AVCOL_PRI_BT709;
  picture.codec->color_trc = AVCOL_TRC_BT709;
  AVDictionary* options = nullptr;
  if (!l.gif) {
    av_dict_set(&options, "preset", "veryfast", 0);
    av_dict_set(&options, "crf", "20", 0);
  }
  auto started = open_encoder(picture, muxer, vcodec, &options);
  av_dict_free(&options);
  return started;
}

// The mixed sound and its AAC stream, or nothing: a GIF has no sound, and a video whose sound
// cannot be encoded is still made, without it.
std::optional<SoundTrack> open_sound_stream(Stream& voice, Muxer& muxer, const RenderPlan& plan,
                                            const Layout& l) {
  if (l.gif) return std::nullopt;
  std::optional<SoundTrack> sound = mix_sound(plan, *l.scene);
  if (!sound || sound->samples.empty()) return std::nullopt;
  const AVCodec* acodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!acodec) return std::nullopt;
  voice.codec = avcodec_alloc_context3(acodec);
  if (!voice.codec) return std::nullopt;
  voice.codec->sample_rate = kMixRate;
  voice.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&voice.codec->ch_layout, 1);
  voice.codec->bit_rate = 128000;
  voice.codec->time_base = {1, kMixRate};
  if (!open_encoder(voice, muxer, acodec, nullptr).ok()) return std::nullopt;
  return sound;
}

// Turns drawn frames into the picture stream: converted to YUV for an MP4, or through the palette
// filter for a GIF. Used by the encoding thread only, then by finish() once that thread is done.
class PictureEncoder {
 public:
  PictureEncoder(Muxer& muxer, Stream& picture, const Layout& l)
      : muxer_(muxer), picture_(picture), width_(l.width), height_(l.height), gif_(l.gif) {}

  Status open(int fps) {
    frame_.reset(av_frame_alloc());
    bgra_.reset(av_frame_alloc());
    mapped_.reset(av_frame_alloc());
    source_.reset(av_frame_alloc());
    if (!frame_ || !bgra_ || !mapped_ || !source_) return make_error("The video could not be encoded");
    if (gif_)
      if (auto opened = palette_.open(width_, height_, fps); !opened.ok()) return opened.error();
    frame_->format = picture_.codec->pix_fmt;
    frame_->width = width_;
    frame_->height = height_;
    if (!gif_ && av_frame_get_buffer(frame_.get(), 0) < 0)
      return make_error("The video could not be encoded");
    reset_bgra();
    return {};
  }

  Status encode(std::int64_t i, const Picture& shown) {
    return gif_ ? to_palette(i, shown) : to_yuv(i, shown);
  }

  // Maps a GIF's frames once its palette is known, then drains the encoder.
  Status finish() {
    if (gif_) {
      // Closing the source lets palettegen make its palette and paletteuse map every frame.
      if (auto closed = palette_.push(nullptr); !closed.ok()) return closed.error();
      while (palette_.pull(mapped_.get())) {
        mapped_->pict_type = AV_PICTURE_TYPE_NONE;
        if (auto sent = muxer_.encode(picture_, mapped_.get()); !sent.ok()) return sent.error();
        av_frame_unref(mapped_.get());
      }
    }
    return muxer_.encode(picture_, nullptr);
  }

 private:
  void reset_bgra() {
    bgra_->format = AV_PIX_FMT_BGRA;
    bgra_->width = width_;
    bgra_->height = height_;
  }

  Status to_palette(std::int64_t i, const Picture& shown) {
    if (av_frame_get_buffer(bgra_.get(), 0) < 0) return make_error("The GIF could not be made");
    for (int y = 0; y < height_; ++y)
      std::memcpy(bgra_->data[0] + std::size_t(y) * bgra_->linesize[0],
                  shown.data() + std::size_t(y) * shown.stride(), std::size_t(width_) * 4);
    bgra_->pts = i;
    auto pushed = palette_.push(bgra_.get());
    av_frame_unref(bgra_.get());
    reset_bgra();
    return pushed;
  }

  Status open_converter() {
    // One converter for the whole export, working on slices of the frame on all cores.
    sws_.reset(sws_alloc_context());
    SwsContext* sws = sws_.get();
    if (!sws) return make_error("The video could not be encoded");
    av_opt_set_int(sws, "srcw", width_, 0);
    av_opt_set_int(sws, "srch", height_, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(sws, "dstw", width_, 0);
    av_opt_set_int(sws, "dsth", height_, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(sws, "threads", parallel_width(), 0);  // an older library converts on one thread
    if (sws_init_context(sws, nullptr, nullptr) < 0) return make_error("The video could not be encoded");
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    return {};
  }

  Status to_yuv(std::int64_t i, const Picture& shown) {
    if (av_frame_make_writable(frame_.get()) < 0) return make_error("The video could not be encoded");
    if (!sws_)
      if (auto opened = open_converter(); !opened.ok()) return opened;
    // The drawn picture is lent to the converter, not copied.
    source_->format = AV_PIX_FMT_BGRA;
    source_->width = width_;
    source_->height = height_;
    source_->data[0] = shown.data();
    source_->linesize[0] = shown.stride();
    source_->buf[0] = av_buffer_create(
        shown.data(), std::size_t(shown.stride()) * height_, [](void*, std::uint8_t*) {}, nullptr,
        AV_BUFFER_FLAG_READONLY);
    if (!source_->buf[0]) return make_error("The video could not be encoded");
    int converted = sws_scale_frame(sws_.get(), frame_.get(), source_.get());
    av_frame_unref(source_.get());
    if (converted < 0) return make_error("The video could not be encoded: " + av_reason(converted));
    frame_->pts = i;
    return muxer_.encode(picture_, frame_.get());
  }

  Muxer& muxer_;
  Stream& picture_;
  int width_, height_;
  bool gif_;
  FramePtr frame_, bgra_, mapped_, source_;
  SwsPtr sws_;
  GifFilter palette_;
};

// Draws every frame and hands it to `encoder`. Three stages overlap: a decoding thread reads the
// pictures ahead, this thread draws each frame (itself on all cores), and an encoding thread
// converts and encodes the frames drawn. Each stage hands over through a short queue, so at most a
// few frames are in flight. A failure ends every stage; the one reported is the failure of the
// earliest frame, as if the frames had gone one by one.
// The export's stages each need a thread; under a task limit there may be none to make.
constexpr const char* kNoExportThread = "The video could not be made: the system gave no thread for it";

Status draw_and_encode(const Layout& l, const RenderPlan& plan, PictureEncoder& encoder,
                       const std::function<void(double)>& progress) {
  std::optional<FaceFilm> face;
  if (plan.camera && !plan.camera->file.empty() && ::access(plan.camera->file.c_str(), R_OK) == 0)
    face.emplace(plan.camera->file);
  struct Source {
    std::int64_t index = 0;
    Picture screen, face;
  };
  struct Drawn {
    std::int64_t index = 0;
    Picture picture;
  };
  Handoff<Source> sources(2);
  Handoff<Drawn> drawn(2);
  FirstFailure failure;
  Scene& scene = *l.scene;

  std::optional<std::thread> decoder = try_start_thread("the export's decoding", [&] {
    pthread_setname_np(pthread_self(), "export-decode");
    for (std::int64_t i = 0; i < l.frames; ++i) {
      double rec = recording_time(scene.timeline, double(i) / l.fps);
      Picture screen = l.video->frame_at(rec);
      if (!screen) {
        failure.note(i, make_error(kRecordingEmpty));
        break;
      }
      Picture camera = face ? face->at(rec) : Picture();
      if (!sources.push({i, std::move(screen), std::move(camera)})) break;
    }
    sources.close();
  });
  if (!decoder) return make_error(kNoExportThread);

  std::optional<std::thread> encoding = try_start_thread("the export's encoding", [&] {
    pthread_setname_np(pthread_self(), "export-encode");
    while (auto item = drawn.pop()) {
      Status sent = encoder.encode(item->index, item->picture);
      item->picture = Picture();
      if (!sent.ok()) {
        failure.note(item->index, sent.error());
        break;
      }
    }
    // Nothing more is taken: a drawing thread waiting to hand over a frame gives up.
    drawn.stop();
  });
  if (!encoding) {
    sources.stop();
    decoder->join();
    return make_error(kNoExportThread);
  }

  int last_percent = -1;
  while (auto item = sources.pop()) {
    double x = double(item->index) / l.fps;
    Picture made = render_frame(item->screen, item->face, x, l.width, l.height, scene);
    item->screen = Picture();
    item->face = Picture();
    if (!made || made.width() != l.width || made.height() != l.height) {
      failure.note(item->index, make_error(kFrameNotDrawn));
      break;
    }
    if (!drawn.push({item->index, std::move(made)})) break;
    int percent = int(100.0 * double(item->index + 1) / double(l.frames));
    if (percent != last_percent && progress) {
      last_percent = percent;
      progress(double(item->index + 1) / double(l.frames) * (l.gif ? 0.9 : 1.0));
    }
  }
  sources.stop();
  drawn.close();
  decoder->join();
  encoding->join();
  if (auto failed = failure.get()) return *failed;
  return {};
}

Status encode_sound(Muxer& muxer, Stream& voice, const SoundTrack& sound) {
  FramePtr chunk(av_frame_alloc());
  if (!chunk) return make_error("The sound could not be encoded");
  int size = voice.codec->frame_size > 0 ? voice.codec->frame_size : 1024;
  std::size_t total = sound.samples.size();
  for (std::size_t at = 0; at < total; at += std::size_t(size)) {
    chunk->format = AV_SAMPLE_FMT_FLTP;
    chunk->sample_rate = kMixRate;
    av_channel_layout_default(&chunk->ch_layout, 1);
    chunk->nb_samples = int(std::min<std::size_t>(std::size_t(size), total - at));
    if (av_frame_get_buffer(chunk.get(), 0) < 0) return make_error("The sound could not be encoded");
    std::memcpy(chunk->data[0], sound.samples.data() + at, std::size_t(chunk->nb_samples) * sizeof(float));
    chunk->pts = std::int64_t(at);
    auto sent = muxer.encode(voice, chunk.get());
    av_frame_unref(chunk.get());
    if (!sent.ok()) return sent.error();
  }
  return muxer.encode(voice, nullptr);
}

}  // namespace

Result<ExportResult> export_video(const ExportRequest& request, const std::function<void(double)>& progress) {
  const RenderPlan& plan = request.plan;
  if (!plan.output || plan.output->empty()) return make_error("The render project names no output file");
  auto layout = lay_out(request);
  if (!layout.ok()) return layout.error();
  const Layout& l = *layout;

  OutputFile file;
  if (auto created = file.create(*plan.output); !created.ok()) return created.error();
  int fd = file.fd();
  Muxer muxer;
  if (auto opened = muxer.open(l.gif ? "gif" : "mp4", &fd); !opened.ok()) return opened.error();
  Stream picture;
  if (auto opened = open_picture_stream(picture, muxer, l); !opened.ok()) return opened.error();
  Stream voice;
  std::optional<SoundTrack> sound = open_sound_stream(voice, muxer, plan, l);
  if (auto header = muxer.start(); !header.ok()) return header.error();

  PictureEncoder encoder(muxer, picture, l);
  if (auto opened = encoder.open(l.fps); !opened.ok()) return opened.error();
  if (auto drew = draw_and_encode(l, plan, encoder, progress); !drew.ok()) return drew.error();
  if (auto drained = encoder.finish(); !drained.ok()) return drained.error();
  if (sound)
    if (auto sent = encode_sound(muxer, voice, *sound); !sent.ok()) return sent.error();
  if (auto finished = muxer.finish(); !finished.ok()) return finished.error();
  if (::fsync(fd) != 0)
    return make_error(std::string("The video could not be written: ") + std::strerror(errno));
  ExportResult result{*plan.output, double(l.frames) / l.fps, file.size()};
  file.keep();
  return result;
}

std::string progress_line(double fraction) {
  nlohmann::ordered_json j = {{"event", "progress"}, {"fraction", std::isfinite(fraction) ? fraction : 0.0}};
  return j.dump();
}

std::string done_line(const ExportResult& result) {
  nlohmann::ordered_json j = {
      {"event", "done"}, {"path", result.path}, {"seconds", result.seconds}, {"bytes", result.bytes}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string error_line(const std::string& message) {
  nlohmann::ordered_json j = {{"event", "error"}, {"message", message}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int render_project(const std::string& project_path, const LineWriter& write_line) {
  // FFmpeg's own notes would only add noise beside the line protocol.
  av_log_set_level(AV_LOG_ERROR);
  // The project is a few kilobytes; one that is not a regular file is refused, never waited on.
  auto text = read_placed_file(project_path, 16u << 20);
  if (!text) {
    write_line(error_line("The render project could not be read: " + project_path));
    return 1;
  }
  auto plan = read_render_plan(*text);
  if (!plan.ok()) {
    write_line(error_line("The render project could not be read"));
    return 1;
  }
  ExportRequest request;
  request.plan = *plan;
  if (plan->fps && std::isfinite(*plan->fps) && *plan->fps > 0) request.fps = *plan->fps;
  if (plan->format) request.format = *plan->format;
  request.size = plan->size;
  if (request.format == "gif") {
    request.fps = plan->fps && std::isfinite(*plan->fps) && *plan->fps > 0 ? *plan->fps : 15;
    // A GIF's shorter side is the size asked for, 720 when none, held to 240 ... 1080.
    double s = request.size && std::isfinite(*request.size) ? *request.size : 720;
    request.size = std::clamp(s, 240.0, 1080.0);
  }
  auto result = export_video(request, [&](double f) { write_line(progress_line(f)); });
  if (!result.ok()) {
    write_line(error_line(result.message()));
    return 1;
  }
  write_line(done_line(*result));
  return 0;
}

}  // namespace pravik::render
