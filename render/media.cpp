// FFmpeg decoding of the recording's picture; see media.h.
#include "render/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pravik::render {

int open_media_file(AVFormatContext** format, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AVERROR(errno);
  struct stat st {};
  int rc = AVERROR(EINVAL);
  // FFmpeg reads the checked file through its descriptor's name, so a swap after the check is not read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    rc = avformat_open_input(format, ("/proc/self/fd/" + std::to_string(fd)).c_str(), nullptr, nullptr);
  ::close(fd);
  return rc;
}

struct VideoReader::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  AVRational time_base{1, 1};
  bool drained = false, eof_sent = false;
  Picture current, next;
  double current_t = -1e300, next_t = 0;
  bool have_next = false;

  ~State() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

VideoReader::~VideoReader() = default;

Result<std::unique_ptr<VideoReader>> VideoReader::open(const std::string& path) {
  std::unique_ptr<VideoReader> reader(new VideoReader);
  reader->state_ = std::make_unique<State>();
  State& s = *reader->state_;
  if (open_media_file(&s.format, path) < 0) return make_error("The recording could not be opened: " + path);
  if (avformat_find_stream_info(s.format, nullptr) < 0)
    return make_error("The recording could not be read: " + path);
  const AVCodec* decoder = nullptr;
  s.stream = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (s.stream < 0 || !decoder) return make_error("The recording has no picture");
  AVStream* st = s.format->streams[s.stream];
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec || avcodec_parameters_to_context(s.codec, st->codecpar) < 0)
    return make_error("The recording has no picture");
  s.codec->thread_count = 0;
  if (avcodec_open2(s.codec, decoder, nullptr) < 0)
    return make_error("The recording's picture could not be decoded");
  s.time_base = st->time_base;
  reader->width_ = s.codec->width & ~1;
  reader->height_ = s.codec->height & ~1;
  if (reader->width_ < 2 || reader->height_ < 2) return make_error("The recording has no picture");
  if (st->start_time != AV_NOPTS_VALUE)
    reader->start_ = std::max(st->start_time * av_q2d(st->time_base), 0.0);
  if (s.format->duration > 0)
    reader->duration_ = double(s.format->duration) / AV_TIME_BASE;
  else if (st->duration > 0)
    reader->duration_ = st->duration * av_q2d(st->time_base);
  if (st->duration > 0)
    reader->end_ = reader->start_ + st->duration * av_q2d(st->time_base);
  else if (reader->duration_ > 0)
    reader->end_ = std::max(reader->duration_, reader->start_);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) return make_error("The recording could not be read: " + path);
  return reader;
}

bool VideoReader::decode_next() {
  State& s = *state_;
  while (!s.drained) {
    int got = avcodec_receive_frame(s.codec, s.frame);
    if (got == 0) {
      std::int64_t pts = s.frame->best_effort_timestamp;
      double t = pts == AV_NOPTS_VALUE ? s.current_t + 1.0 / 60 : pts * av_q2d(s.time_base);
      s.sws = sws_getCachedContext(s.sws, s.frame->width, s.frame->height, AVPixelFormat(s.frame->format),
                                   width_, height_, AV_PIX_FMT_BGRA, SWS_LANCZOS, nullptr, nullptr, nullptr);
      // swscale writes every pixel, so a reused buffer will do.
      Picture picture = Picture::scratch(width_, height_);
      if (!s.sws || !picture) {
        av_frame_unref(s.frame);
        continue;
      }
      std::uint8_t* dst[4] = {picture.data(), nullptr, nullptr, nullptr};
      int dst_stride[4] = {picture.stride(), 0, 0, 0};
      sws_scale(s.sws, s.frame->data, s.frame->linesize, 0, s.frame->height, dst, dst_stride);
      // Video is opaque; BGRA from swscale may leave alpha at zero for formats without it.
      std::uint8_t* d = picture.data();
      for (int y = 0; y < height_; ++y) {
        // Native-endian ARGB32: alpha is the pixel word's top byte.
        auto* row = reinterpret_cast<std::uint32_t*>(d + std::size_t(y) * picture.stride());
        for (int x = 0; x < width_; ++x) row[x] |= 0xff000000u;
      }
      picture.changed();
      av_frame_unref(s.frame);
      s.next = picture;
      s.next_t = t;
      s.have_next = true;
      return true;
    }
    if (got == AVERROR_EOF) {
      s.drained = true;
      break;
    }
    if (got != AVERROR(EAGAIN)) {
      s.drained = true;
      break;
    }
    if (s.eof_sent) {
      s.drained = true;
      break;
    }
    int read = av_read_frame(s.format, s.packet);
    if (read < 0) {
      avcodec_send_packet(s.codec, nullptr);
      s.eof_sent = true;
      continue;
    }
    if (s.packet->stream_index == s.stream) avcodec_send_packet(s.codec, s.packet);
    av_packet_unref(s.packet);
  }
  return false;
}

Picture FaceFilm::at(double t) {
  if (unreadable_ || !std::isfinite(t)) return last_;
  // The decoder reads forwards only: going back opens the film again.
  if (!reader_ || t < last_time_) {
    auto opened = VideoReader::open(path_);
    if (!opened.ok()) {
      unreadable_ = true;
      return last_;
    }
    reader_ = std::move(*opened);
  }
  last_time_ = t;
  if (t < reader_->picture_starts() || t > reader_->picture_ends()) return last_;
  if (Picture p = reader_->frame_at(t)) last_ = p;
  return last_;
}

Picture VideoReader::frame_at(double t) {
  State& s = *state_;
  for (;;) {
    if (!s.have_next && !decode_next()) break;
    if (s.current && s.next_t > t + 1e-9) break;
    s.current = s.next;
    s.current_t = s.next_t;
    s.have_next = false;
  }
  return s.current;
}

}  // namespace pravik::render
