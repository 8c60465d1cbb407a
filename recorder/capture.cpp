// Reading the sources and writing a take: a grabber decodes one libavdevice input on a thread of its
// own and hands each picture on with the moment it arrived; the sound grabber reads a PulseAudio
// source in pieces of 20 ms; the take writer encodes H.264 and AAC into a fragmented MP4 flushed a
// fragment at a time, so a recorder that is killed leaves a take that can still be read back.
#include "recorder/capture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "base/tracked_threads.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "recorder/sound_clock.h"
#include "render/lazy_av.h"

namespace recorder {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Grabber::~Grabber() {
  stop();
}

pravik::Status Grabber::open(const std::string& format, const std::string& url, AVDictionary** options,
                             AVMediaType type) {
  (void)pravik::render::register_capture_devices();
  const AVInputFormat* fmt = av_find_input_format(format.c_str());
  if (!fmt) return pravik::make_error("This system's FFmpeg has no " + format + " input");
  auto in = open_input(url, fmt, options, false);
  if (!in) return in.error();
  input_ = std::move(*in);
  auto dec = open_decoder(input_.get(), type);
  if (!dec) return dec.error();
  stream_ = dec->first;
  decoder_ = std::move(dec->second);
  return {};
}

pravik::Status Grabber::start(FrameSink sink) {
  sink_ = std::move(sink);
  auto t = pravik::try_start_thread("a picture source", [this] { run(); });
  if (!t) return pravik::make_error("the system gave no thread for it");
  thread_ = std::move(*t);
  return {};
}

void Grabber::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string Grabber::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Grabber::run() {
  PacketPtr pkt = make_packet();
  FramePtr frame = make_frame();
  while (!stopping_) {
    int rc = av_read_frame(input_.get(), pkt.get());
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc < 0) {
      std::lock_guard lock(failure_mutex_);
      failure_ = av_error_text(rc);
      return;
    }

    double arrived = steady_seconds();
    if (pkt->stream_index == stream_ && avcodec_send_packet(decoder_.get(), pkt.get()) >= 0) {
      while (avcodec_receive_frame(decoder_.get(), frame.get()) >= 0) {
        sink_(*frame, arrived);
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(pkt.get());
  }
}

pravik::Status TakeWriter::open(const std::string& path, const VideoShape& shape, int sound_tracks) {
  shape_ = shape;
  AVDictionary* io = nullptr;
  if (auto s = file_.open(path, "mp4", &io); !s) return s;
  av_dict_free(&io);
  AVFormatContext* ctx = file_.get();

  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) return pravik::make_error("This system's FFmpeg has no H.264 encoder (libx264)");
  video_.reset(avcodec_alloc_context3(h264));
  video_->width = shape.width;
  video_->height = shape.height;
  video_->pix_fmt = AV_PIX_FMT_YUV420P;
  video_->time_base = AVRational{1, shape.fps};
  video_->framerate = AVRational{shape.fps, 1};
  // One key frame a second: each fragment of the take starts with one and can be played alone.
  video_->gop_size = shape.fps;
  video_->max_b_frames = 0;
  // Left to itself the encoder starts one and a half threads per core, each frame cut in that many
  // slices; on a busy machine every frame then waits for the slowest of them (a tenth of a second
  // and more at 1080p) and the grab drops most frames. A few threads keep up and share the machine.
  video_->thread_count = std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4);
  if (ctx->oformat->flags & AVFMT_GLOBALHEADER) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* vopts = nullptr;
  // 60 frames a second of a large screen must keep up on an ordinary processor.
  av_dict_set(&vopts, "preset", shape.fps > 30 ? "ultrafast" : "veryfast", 0);
  av_dict_set(&vopts, "tune", "zerolatency", 0);
  av_dict_set(&vopts, "crf", "23", 0);
  int rc = avcodec_open2(video_.get(), h264, &vopts);
  av_dict_free(&vopts);
  if (rc < 0) return pravik::make_error("Could not start the H.264 encoder: " + av_error_text(rc));
  video_stream_ = avformat_new_stream(ctx, nullptr);
  avcodec_parameters_from_context(video_stream_->codecpar, video_.get());
  video_stream_->time_base = video_->time_base;
  video_stream_->avg_frame_rate = video_->framerate;

  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  for (int i = 0; i < sound_tracks; ++i) {
    Track t;
    t.encoder.reset(avcodec_alloc_context3(aac));
    t.encoder->sample_rate = 48000;
    t.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&t.encoder->ch_layout, 2);
    t.encoder->bit_rate = 128000;
    t.encoder->time_base = AVRational{1, 48000};
    if (ctx->oformat->flags & AVFMT_GLOBALHEADER) t.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(t.encoder.get(), aac, nullptr);
    if (rc < 0) return pravik::make_error("Could not start the AAC encoder: " + av_error_text(rc));
    t.stream = avformat_new_stream(ctx, nullptr);
    avcodec_parameters_from_context(t.stream->codecpar, t.encoder.get());
    t.stream->time_base = t.encoder->time_base;
    SwrContext* swr = nullptr;
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &stereo, AV_SAMPLE_FMT_S16, 48000, 0,
                        nullptr);
    if (!swr || swr_init(swr) < 0) return pravik::make_error("Could not set up the sound converter");
    t.resampler.reset(swr);
    t.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096));
    tracks_.push_back(std::move(t));
  }

  ctx->max_interleave_delta = 1000000;
  AVDictionary* mux = nullptr;
  // Fragments of a second, each flushed to disk: what a killed recorder leaves can be read back.
  av_dict_set(&mux, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&mux, "frag_duration", "1000000", 0);
  av_dict_set(&mux, "flush_packets", "1", 0);
  auto s = file_.begin(&mux);
  av_dict_free(&mux);
  if (!s) return s;
  yuv_ = make_frame();
  yuv_->format = AV_PIX_FMT_YUV420P;
  yuv_->width = shape.width;
  yuv_->height = shape.height;
  av_frame_get_buffer(yuv_.get(), 0);
  open_ = true;
  return {};
}

pravik::Status TakeWriter::write_encoded(AVCodecContext* enc, AVStream* stream, AVFrame* frame) {
  int rc = avcodec_send_frame(enc, frame);
  if (rc < 0 && rc != AVERROR_EOF) return pravik::make_error("Could not encode: " + av_error_text(rc));
  PacketPtr pkt = make_packet();
  while ((rc = avcodec_receive_packet(enc, pkt.get())) >= 0) {
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO && pkt->duration <= 0) pkt->duration = 1;
    av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
    pkt->stream_index = stream->index;
    rc = av_interleaved_write_frame(file_.get(), pkt.get());
    if (rc < 0) return pravik::make_error("Could not write the take: " + av_error_text(rc));
  }
  return {};
}

pravik::Status TakeWriter::add_picture(const AVFrame& frame, std::int64_t index) {
  if (!open_) return {};
  if (index <= last_index_) {
    ++dropped_;
    return {};
  }
  if (last_index_ >= 0 && index > last_index_ + 1) {
    dropped_ += index - last_index_ - 1;
    for (std::int64_t i = last_index_ + 1; i < index; ++i) {
      av_frame_make_writable(yuv_.get());
      yuv_->pts = i;
      if (auto s = write_encoded(video_.get(), video_stream_, yuv_.get()); !s) return s;
    }
  }
  last_index_ = index;
  if (!scaler_ || frame.width != scaler_w_ || frame.height != scaler_h_ || frame.format != scaler_fmt_) {
    // The colour conversion of a large picture takes much of the time of a frame: it is cut in
    // slices over as many threads as the encoder has.
    SwsContext* sws = sws_alloc_context();
    if (sws) {
      av_opt_set_int(sws, "srcw", frame.width, 0);
      av_opt_set_int(sws, "srch", frame.height, 0);
      av_opt_set_int(sws, "src_format", frame.format, 0);
      av_opt_set_int(sws, "dstw", shape_.width, 0);
      av_opt_set_int(sws, "dsth", shape_.height, 0);
      av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
      av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
      av_opt_set_int(sws, "threads", video_->thread_count, 0);
      if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        sws = nullptr;
      }
    }
    scaler_.reset(sws);
    scaler_w_ = frame.width;
    scaler_h_ = frame.height;
    scaler_fmt_ = frame.format;
    if (!scaler_) return pravik::make_error("Could not scale the picture");
  }
  av_frame_make_writable(yuv_.get());
  if (int rc = sws_scale_frame(scaler_.get(), yuv_.get(), &frame); rc < 0)
    return pravik::make_error("Could not convert the picture: " + av_error_text(rc));
  yuv_->pts = index;
  return write_encoded(video_.get(), video_stream_, yuv_.get());
}

pravik::Status TakeWriter::add_sound_at(int track, const std::int16_t* samples, int count,
                                        std::int64_t position) {
  if (!open_ || track < 0 || track >= int(tracks_.size())) return {};
  Track& t = tracks_[track];
  std::int64_t have = t.samples + av_audio_fifo_size(t.fifo.get());
  constexpr std::int64_t kSlack = 2400;  // 50 ms early or late is left as it comes
  if (position > have + kSlack) {
    std::vector<std::int16_t> silence(std::size_t(position - have) * 2, 0);
    if (auto s = add_sound(track, silence.data(), int(silence.size() / 2)); !s) return s;
  }
  // Sound placed where the track is already written (filled with silence while the source said
  // nothing) follows on after it: no sample of the source is dropped.
  return add_sound(track, samples, count);
}

pravik::Status TakeWriter::add_sound(int track, const std::int16_t* samples, int count) {
  if (!open_ || track < 0 || track >= int(tracks_.size()) || count <= 0) return {};
  Track& t = tracks_[track];
  FramePtr converted = make_frame();
  converted->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&converted->ch_layout, 2);
  converted->sample_rate = 48000;
  converted->nb_samples = count;
  av_frame_get_buffer(converted.get(), 0);
  const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(samples)};
  int got = swr_convert(t.resampler.get(), converted->data, count, in, count);
  if (got <= 0) return {};
  av_audio_fifo_write(t.fifo.get(), reinterpret_cast<void**>(converted->data), got);
  const int size = t.encoder->frame_size > 0 ? t.encoder->frame_size : 1024;
  while (av_audio_fifo_size(t.fifo.get()) >= size) {
    FramePtr f = make_frame();
    f->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&f->ch_layout, 2);
    f->sample_rate = 48000;
    f->nb_samples = size;
    av_frame_get_buffer(f.get(), 0);
    av_audio_fifo_read(t.fifo.get(), reinterpret_cast<void**>(f->data), size);
    f->pts = t.samples;
    t.samples += size;
    if (auto s = write_encoded(t.encoder.get(), t.stream, f.get()); !s) return s;
  }
  return {};
}

void TakeWriter::pad_sound_to(double seconds) {
  if (!open_) return;
  const std::int64_t wanted = std::int64_t(seconds * 48000);
  for (int i = 0; i < int(tracks_.size()); ++i) {
    Track& t = tracks_[i];
    std::int64_t have = t.samples + av_audio_fifo_size(t.fifo.get());
    if (wanted - have < 96000) continue;
    std::vector<std::int16_t> silence(std::size_t(wanted - have - 4800) * 2, 0);
    (void)add_sound(i, silence.data(), int(silence.size() / 2));
  }
}

double TakeWriter::seconds() const {
  return last_index_ < 0 ? 0 : double(last_index_ + 1) / shape_.fps;
}

pravik::Status TakeWriter::finish() {
  if (!open_) return {};
  open_ = false;
  if (auto s = write_encoded(video_.get(), video_stream_, nullptr); !s) return s;
  for (auto& t : tracks_)
    if (auto s = write_encoded(t.encoder.get(), t.stream, nullptr); !s) return s;
  return file_.finish();
}

}  // namespace recorder

namespace recorder {

SoundGrabber::~SoundGrabber() {
  stop();
}

pravik::Status SoundGrabber::open(const std::string& source) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = std::uint32_t(-1);
  // Pieces of 20 ms: the sound reaches the take about when it was heard.
  attr.fragsize = std::uint32_t(pa_usec_to_bytes(20000, &spec));
  int error = 0;
  stream_ =
      pa_simple_new(nullptr, "screen-recorder", PA_STREAM_RECORD, source.empty() ? nullptr : source.c_str(),
                    "screen recording", &spec, nullptr, &attr, &error);
  if (!stream_) return pravik::make_error(pa_strerror(error));
  return {};
}

pravik::Status SoundGrabber::start(Sink sink) {
  sink_ = std::move(sink);
  auto t = pravik::try_start_thread("a sound source", [this] { run(); });
  if (!t) return pravik::make_error("the system gave no thread for it");
  thread_ = std::move(*t);
  return {};
}

void SoundGrabber::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (stream_) {
    pa_simple_free(stream_);
    stream_ = nullptr;
  }
}

void SoundGrabber::run() {
  constexpr int kFrames = 960;  // 20 ms at 48 kHz
  SoundClock clock(48000);
  std::deque<std::vector<std::int16_t>> held;
  auto hand_on = [&](const std::vector<SoundClock::Placed>& placed) {
    for (const auto& p : placed) {
      sink_(held.front().data(), p.frames, p.heard);
      held.pop_front();
    }
  };
  while (!stopping_) {
    std::vector<std::int16_t> buffer(kFrames * 2);
    int error = 0;
    const double asked = steady_seconds();
    if (pa_simple_read(stream_, buffer.data(), buffer.size() * 2, &error) < 0) break;
    const double now = steady_seconds();
    held.push_back(std::move(buffer));
    hand_on(clock.add(kFrames, now, now - asked));
  }
  hand_on(clock.flush());
}

}  // namespace recorder
