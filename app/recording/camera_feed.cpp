// The bubble's camera reader; see camera_feed.h.
#include "app/recording/camera_feed.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <filesystem>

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

}  // namespace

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
}

}  // namespace pravik::recording
