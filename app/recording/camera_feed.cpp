// The bubble's camera reader; see camera_feed.h.
#include "app/recording/camera_feed.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/tracked_threads.h"
#include "render/lazy_av.h"

namespace pravik::recording {
namespace {

constexpr std::string_view kVideoTarget = log::app_target<"brindlewave::capture::video">;

std::string first_video_device() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("video", 0) == 0) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths.empty() ? "/dev/video0" : paths.front();
}

// How long a share waits for its reader to connect.
constexpr int kShareWaitMs = 20000;

// AVIO's write callback takes its bytes as const from libavformat 61 on.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioBytes = const std::uint8_t*;
#else
using AvioBytes = std::uint8_t*;
#endif

// Writes all of `n` bytes to the socket; AVIO's write callback.
int send_all(void* opaque, AvioBytes data, int n) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < n) {
    ssize_t w = ::send(fd, data + done, std::size_t(n - done), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return AVERROR(EPIPE);
    done += int(w);
  }
  return n;
}

// The NUT stream of raw 4:2:0 pictures of one size, written to a connected socket.
class ShareStream {
 public:
  explicit ShareStream(int fd) : fd_(fd) {}
  ~ShareStream() {
    if (ctx_) {
      if (ctx_->pb) {
        av_freep(&ctx_->pb->buffer);
        avio_context_free(&ctx_->pb);
      }
      avformat_free_context(ctx_);
    }
    av_frame_free(&yuv_);
    sws_freeContext(sws_);
  }
  ShareStream(const ShareStream&) = delete;
  ShareStream& operator=(const ShareStream&) = delete;

  // False when the picture cannot be written: the reader left, or the camera changed its size.
  bool write(const AVFrame& frame) {
    if (!ctx_ && !begin(frame.width, frame.height)) return false;
    if (frame.width != width_ || frame.height != height_) return false;
    const AVFrame* picture = &frame;
    if (frame.format != AV_PIX_FMT_YUV420P) {
      sws_ = sws_getCachedContext(sws_, frame.width, frame.height, AVPixelFormat(frame.format), width_,
                                  height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws_ ||
          sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, yuv_->data, yuv_->linesize) != height_)
        return false;
      picture = yuv_;
    }
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width_, height_, 1);
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, size) < 0) {
      av_packet_free(&packet);
      return false;
    }
    av_image_copy_to_buffer(packet->data, size, picture->data, picture->linesize, AV_PIX_FMT_YUV420P, width_,
                            height_, 1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    std::int64_t pts = std::max<std::int64_t>(last_pts_ + 1, ms.count());
    last_pts_ = pts;
    packet->pts = packet->dts = av_rescale_q(pts, AVRational{1, 1000}, ctx_->streams[0]->time_base);
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = 0;
    int rc = av_write_frame(ctx_, packet);
    av_packet_free(&packet);
    if (rc >= 0) avio_flush(ctx_->pb);
    return rc >= 0 && !ctx_->pb->error;
  }

 private:
  bool begin(int width, int height) {
    // 4:2:0 pictures need even sizes; a camera's odd edge row or column is left out.
    width_ = width & ~1;
    height_ = height & ~1;
    if (width_ <= 0 || height_ <= 0) return false;
    if (avformat_alloc_output_context2(&ctx_, nullptr, "nut", nullptr) < 0 || !ctx_) return false;
    constexpr int kBuffer = 1 << 16;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
    if (!buffer) return false;
    ctx_->pb = avio_alloc_context(buffer, kBuffer, 1, &fd_, nullptr, send_all, nullptr);
    if (!ctx_->pb) {
      av_free(buffer);
      return false;
    }
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* st = avformat_new_stream(ctx_, nullptr);
    if (!st) return false;
    st->time_base = {1, 1000};
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    st->codecpar->codec_tag = avcodec_pix_fmt_to_codec_tag(AV_PIX_FMT_YUV420P);
    st->codecpar->format = AV_PIX_FMT_YUV420P;
    st->codecpar->width = width_;
    st->codecpar->height = height_;
    yuv_ = av_frame_alloc();
    if (!yuv_) return false;
    yuv_->format = AV_PIX_FMT_YUV420P;
    yuv_->width = width_;
    yuv_->height = height_;
    if (av_frame_get_buffer(yuv_, 0) < 0) return false;
    began_ = std::chrono::steady_clock::now();
    if (avformat_write_header(ctx_, nullptr) < 0) return false;
    avio_flush(ctx_->pb);
    return !ctx_->pb->error;
  }

  int fd_;
  AVFormatContext* ctx_ = nullptr;
  AVFrame* yuv_ = nullptr;
  SwsContext* sws_ = nullptr;
  int width_ = 0, height_ = 0;
  std::int64_t last_pts_ = -1;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace

std::shared_ptr<CameraShare> CameraShare::open() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  std::string base = runtime && *runtime && std::filesystem::is_directory(runtime, ec) ? runtime : "/tmp";
  std::string folder = base + "/pravik-camera-XXXXXX";
  // A folder only this user can enter keeps other users off the socket.
  if (!::mkdtemp(folder.data())) {
    log::warn(kVideoTarget, "The camera cannot be shared with the recorder: {}", std::strerror(errno));
    return nullptr;
  }
  std::shared_ptr<CameraShare> share(new CameraShare);
  share->folder_ = folder;
  share->path_ = folder + "/camera";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (share->path_.size() >= sizeof address.sun_path) {
    log::warn(kVideoTarget, "The camera cannot be shared with the recorder: its socket's path is too long");
    return nullptr;
  }
  std::memcpy(address.sun_path, share->path_.c_str(), share->path_.size() + 1);
  share->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (share->listener_ < 0 ||
      ::bind(share->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(share->listener_, 1) < 0) {
    log::warn(kVideoTarget, "The camera cannot be shared with the recorder: {}", std::strerror(errno));
    return nullptr;  // the destructor closes and removes what was made
  }
  std::optional<std::thread> worker =
      try_start_thread("sharing the camera with the recorder", [raw = share.get()] { raw->run(); });
  if (!worker) return nullptr;  // the take falls back to filming the bubble's window
  share->thread_ = std::move(*worker);
  return share;
}

CameraShare::~CameraShare() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The frame being written is finished, so the reader never gets half a picture; a reader that
  // stopped reading must not hold the camera's thread in the write for longer.
  for (int i = 0; i < 50 && thread_.joinable() && !ended_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(m_);
    if (connected_ >= 0) ::shutdown(connected_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  av_frame_free(&pending_);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

void CameraShare::offer(const AVFrame& frame) {
  if (ended_) return;
  {
    std::lock_guard lock(m_);
    if (!pending_) pending_ = av_frame_alloc();
    if (!pending_) return;
    av_frame_unref(pending_);
    if (av_frame_ref(pending_, &frame) < 0) return;
  }
  cv_.notify_all();
}

void CameraShare::run() {
  int fd = -1;
  for (int waited = 0; fd < 0 && !stopping_ && waited < kShareWaitMs; waited += 100) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // One reader: nobody else may connect, and the socket's name goes.
  ::close(listener_);
  listener_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  if (fd < 0) {
    if (!stopping_) log::warn(kVideoTarget, "The recorder did not come for the camera's picture");
    ended_ = true;
    return;
  }
  {
    std::lock_guard lock(m_);
    connected_ = fd;
  }
  std::uint64_t written = write_frames(fd);
  {
    std::lock_guard lock(m_);
    connected_ = -1;
  }
  ::close(fd);
  log::info(kVideoTarget, "The camera's picture was shared with the recorder: {} frames", written);
  ended_ = true;
}

std::uint64_t CameraShare::write_frames(int fd) {
  ShareStream stream(fd);
  AVFrame* frame = av_frame_alloc();
  std::uint64_t written = 0;
  while (frame) {
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || (pending_ && pending_->buf[0]); });
      if (stopping_) break;
      av_frame_move_ref(frame, pending_);
    }
    bool ok = stream.write(*frame);
    av_frame_unref(frame);
    if (!ok) break;
    ++written;
  }
  av_frame_free(&frame);
  return written;
}

CameraInput camera_input_for(const std::optional<std::string>& device) {
  if (device && device->rfind("lavfi:", 0) == 0) return {"lavfi", device->substr(6)};
  if (device && !device->empty()) return {"v4l2", *device};
  return {"v4l2", first_video_device()};
}

CoverScaler::~CoverScaler() {
  sws_freeContext(sws_);
}

bool CoverScaler::scale(const AVFrame& frame, int width, int height, CameraPicture& out) {
  if (width <= 0 || height <= 0 || frame.width <= 0 || frame.height <= 0) return false;
  // The part of the frame that fills the wanted size: the full height or the full width, centred;
  // offsets are kept even so the chroma planes of 4:2:0 pictures line up.
  int cw = frame.width, ch = frame.height;
  if (double(frame.width) / frame.height > double(width) / height)
    cw = std::max(2, int(double(frame.height) * width / height) & ~1);
  else
    ch = std::max(2, int(double(frame.width) * height / width) & ~1);
  int cx = ((frame.width - cw) / 2) & ~1, cy = ((frame.height - ch) / 2) & ~1;
  AVFrame* cut = av_frame_clone(&frame);
  if (!cut) return false;
  cut->crop_left = std::size_t(cx);
  cut->crop_top = std::size_t(cy);
  cut->crop_right = std::size_t(frame.width - cw - cx);
  cut->crop_bottom = std::size_t(frame.height - ch - cy);
  if (av_frame_apply_cropping(cut, AV_FRAME_CROP_UNALIGNED) < 0) {
    av_frame_free(&cut);
    return false;
  }
  int key[5] = {cut->width, cut->height, cut->format, width, height};
  if (!sws_ || !std::equal(key, key + 5, key_)) {
    sws_freeContext(sws_);
    sws_ = sws_getContext(cut->width, cut->height, AVPixelFormat(cut->format), width, height, AV_PIX_FMT_BGR0,
                          SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::copy(key, key + 5, key_);
  }
  if (!sws_) {
    av_frame_free(&cut);
    return false;
  }
  out.width = width;
  out.height = height;
  // swscale's vector code writes whole blocks: rows aligned to 64 bytes and room past the last one.
  out.stride = (width * 4 + 63) & ~63;
  out.pixels.resize(std::size_t(out.stride) * height + 64);
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {out.stride, 0, 0, 0};
  int rows = sws_scale(sws_, cut->data, cut->linesize, 0, cut->height, dst, dst_stride);
  av_frame_free(&cut);
  return rows == height;
}

CameraFeed::~CameraFeed() {
  stop();
}

void CameraFeed::start(const std::optional<std::string>& device, Notify notify) {
  stop();
  stopping_ = false;
  failed_ = false;
  notify_ = std::move(notify);
  if (auto t = try_start_thread("the camera", [this, device] { run(device); }))
    thread_ = std::move(*t);
  else
    failed_ = true;
}

void CameraFeed::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void CameraFeed::want_size(int width, int height) {
  want_w_ = std::max(1, width);
  want_h_ = std::max(1, height);
}

std::optional<std::string> CameraFeed::share() {
  if (failed_ || stopping_) return std::nullopt;
  auto share = CameraShare::open();
  if (!share) return std::nullopt;
  std::string path = share->path();
  std::shared_ptr<CameraShare> before;
  {
    std::lock_guard lock(m_);
    before = std::exchange(share_, std::move(share));
  }
  return path;  // `before` ends here, off the camera's thread
}

std::optional<CameraPicture> CameraFeed::newest(std::uint64_t after) const {
  std::lock_guard lock(m_);
  if (!newest_ || newest_->serial <= after) return std::nullopt;
  return *newest_;
}

void CameraFeed::run(std::optional<std::string> device) {
  if (!render::register_capture_devices())
    log::warn(log::app_target<"brindlewave::camera">, "FFmpeg's capture devices could not be loaded.");
  CameraInput in = camera_input_for(device);
  const AVInputFormat* format = av_find_input_format(in.format.c_str());
  AVFormatContext* ctx = nullptr;
  AVDictionary* opts = nullptr;
  if (in.format == "v4l2") av_dict_set(&opts, "framerate", "30", 0);
  // Reads must come back now and then so a stop is noticed even when the camera goes quiet.
  ctx = avformat_alloc_context();
  if (ctx) {
    ctx->interrupt_callback.callback = [](void* self) {
      return static_cast<CameraFeed*>(self)->stopping_ ? 1 : 0;
    };
    ctx->interrupt_callback.opaque = this;
  }
  bool opened = format && ctx && avformat_open_input(&ctx, in.url.c_str(), format, &opts) >= 0;
  av_dict_free(&opts);
  AVCodecContext* dec = nullptr;
  int stream = -1;
  if (opened && avformat_find_stream_info(ctx, nullptr) >= 0) {
    const AVCodec* codec = nullptr;
    stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream >= 0 && codec) {
      dec = avcodec_alloc_context3(codec);
      if (dec && (avcodec_parameters_to_context(dec, ctx->streams[stream]->codecpar) < 0 ||
                  avcodec_open2(dec, codec, nullptr) < 0))
        avcodec_free_context(&dec);
    }
  }
  if (!dec) {
    if (!stopping_) log::warn(kVideoTarget, "Pravik: no camera could be opened for the bubble");
    failed_ = true;
    avcodec_free_context(&dec);
    if (opened)
      avformat_close_input(&ctx);
    else
      avformat_free_context(ctx);
    return;
  }
  // lavfi graphs come as fast as they are read: pace them like a camera at their own rate.
  AVRational rate = ctx->streams[stream]->avg_frame_rate;
  bool paced = in.format == "lavfi";
  double frame_s = rate.num > 0 && rate.den > 0 ? double(rate.den) / rate.num : 1.0 / 30;
  auto next = std::chrono::steady_clock::now();
  CoverScaler scaler;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::uint64_t serial = 0;
  while (!stopping_) {
    if (av_read_frame(ctx, packet) < 0) break;
    if (packet->stream_index == stream && avcodec_send_packet(dec, packet) >= 0) {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        std::shared_ptr<CameraShare> share;
        {
          std::lock_guard lock(m_);
          share = share_;
        }
        if (share) share->offer(*frame);
        auto picture = std::make_shared<CameraPicture>();
        if (scaler.scale(*frame, want_w_.load(), want_h_.load(), *picture)) {
          picture->serial = ++serial;
          {
            std::lock_guard lock(m_);
            newest_ = std::move(picture);
          }
          if (notify_) notify_();
        }
        av_frame_unref(frame);
      }
    }
    av_packet_unref(packet);
    if (paced) {
      next += std::chrono::microseconds(std::int64_t(frame_s * 1e6));
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      while (!stopping_ && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            next - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&ctx);
  std::shared_ptr<CameraShare> share;
  {
    std::lock_guard lock(m_);
    share = std::move(share_);
  }
}

}  // namespace pravik::recording
