// The `frames` and `audio` subcommands: one picture of a recording, by frame number or by moment,
// scaled and written as PNG (the agent guide takes its pictures through here too), and the
// recording's first sound track (the microphone's, when it has one) as a 16 kHz mono WAV file for the
// speech models. Each file goes to a work file and is renamed, so a failure never leaves a cut-off
// file under the final name.
#include "recorder/frames.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "recorder/media.h"
#include "recorder/protocol.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

namespace recorder {

namespace fs = std::filesystem;

fs::path guide_folder(const fs::path& recording) {
  std::string ext = recording.extension().string();
  std::string lower;
  for (char c : ext) lower += char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == ".gif") return fs::path(recording.string() + ".agent");
  fs::path p = recording;
  return p.replace_extension("agent");
}

namespace {

pravik::Status write_png(const AVFrame& frame, int width, const fs::path& path) {
  int out_w = width > 0 ? width : frame.width;
  int out_h = std::max(1, int(std::lround(double(frame.height) * out_w / frame.width)));
  SwsPtr sws(sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), out_w, out_h,
                            AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return pravik::make_error("Could not scale the picture");
  FramePtr rgb = make_frame();
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = out_w;
  rgb->height = out_h;
  av_frame_get_buffer(rgb.get(), 0);
  sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, rgb->data, rgb->linesize);
  const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!png) return pravik::make_error("This system's FFmpeg has no PNG encoder");
  CodecPtr enc(avcodec_alloc_context3(png));
  enc->width = out_w;
  enc->height = out_h;
  enc->pix_fmt = AV_PIX_FMT_RGB24;
  enc->time_base = AVRational{1, 1};
  if (avcodec_open2(enc.get(), png, nullptr) < 0)
    return pravik::make_error("Could not start the PNG encoder");
  PacketPtr pkt = make_packet();
  if (avcodec_send_frame(enc.get(), rgb.get()) < 0 || avcodec_receive_packet(enc.get(), pkt.get()) < 0)
    return pravik::make_error("Could not encode the picture");
  fs::path work = path.string() + ".part";
  std::error_code ec;
  {
    std::ofstream f(work, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(pkt->data), pkt->size);
    f.close();
    if (!f) {
      // A full disk leaves no cut-off picture behind.
      fs::remove(work, ec);
      return pravik::make_error("Could not write " + path.string() + ": " + std::strerror(errno));
    }
  }
  fs::rename(work, path, ec);
  if (ec) return pravik::make_error("Could not write " + path.string() + ": " + ec.message());
  return {};
}

std::string moment_name(double t) {
  char text[64];
  int minutes = int(t / 60);
  std::snprintf(text, sizeof text, "frame-at-%d.%04.1f.png", minutes, t - minutes * 60);
  return text;
}

}  // namespace

pravik::Status save_frame(const std::string& video, std::optional<std::uint32_t> frame_number,
                          std::optional<double> at, int width, int max_width, const fs::path& target) {
  auto in = open_input(video, nullptr, nullptr);
  if (!in) return in.error();
  auto dec = open_decoder(in->get(), AVMEDIA_TYPE_VIDEO);
  if (!dec) return dec.error();
  const int index = dec->first;
  CodecPtr decoder = std::move(dec->second);
  AVStream* stream = (*in)->streams[index];

  if (at && *at > 0)
    av_seek_frame(in->get(), index, std::int64_t(*at / av_q2d(stream->time_base)), AVSEEK_FLAG_BACKWARD);
  PacketPtr pkt = make_packet();
  FramePtr frame = make_frame(), kept = make_frame();
  bool have = false;
  std::uint32_t seen = 0;
  bool done = false;
  auto take = [&]() {
    while (!done && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      have = true;
      ++seen;
      if (frame_number && seen == *frame_number) done = true;
      double t = kept->best_effort_timestamp == AV_NOPTS_VALUE
                     ? 0
                     : kept->best_effort_timestamp * av_q2d(stream->time_base);
      if (at && t + 0.5 / std::max(1.0, av_q2d(stream->avg_frame_rate)) >= *at) done = true;
    }
  };
  while (!done && av_read_frame(in->get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      avcodec_send_packet(decoder.get(), pkt.get());
      take();
    }
    av_packet_unref(pkt.get());
  }
  if (!done) {
    avcodec_send_packet(decoder.get(), nullptr);
    take();
  }
  // A frame number beyond the end finds nothing; a moment beyond the end shows the last frame.
  if (!have || (frame_number && !done)) return pravik::make_error("The recording has no such frame");
  if (width <= 0 && max_width > 0 && kept->width > max_width) width = max_width;
  return write_png(*kept, width, target);
}

std::string frame_file_name(double t) {
  return moment_name(t);
}

int run_frames(const FramesOptions& o) {
  auto fail = [](const std::string& message) {
    emit_error(message);
    return 1;
  };
  fs::path folder = o.out ? fs::path(*o.out) : guide_folder(o.video) / "more";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not make " + folder.string() + ": " + ec.message());
  fs::path target =
      o.at ? folder / moment_name(*o.at) : folder / ("frame-" + std::to_string(*o.frame) + ".png");
  if (auto s = save_frame(o.video, o.frame, o.at, o.width.value_or(0), 0, target); !s)
    return fail(s.message());
  emit({{"event", "done"}, {"path", target.string()}});
  return 0;
}

namespace {

void put_u32(std::ofstream& f, std::uint32_t v) {
  char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
  f.write(b, 4);
}
void put_u16(std::ofstream& f, std::uint16_t v) {
  char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
  f.write(b, 2);
}

}  // namespace

int run_audio(const AudioOptions& o) {
  auto fail = [](const std::string& message) {
    emit_error(message);
    return 1;
  };
  auto in = open_input(o.in, nullptr, nullptr);
  if (!in) return fail(in.message());
  // The microphone is the first sound track; a recording with system sound only has just that one.
  auto dec = open_decoder(in->get(), AVMEDIA_TYPE_AUDIO);
  if (!dec) return fail(dec.message());
  const int index = dec->first;
  CodecPtr decoder = std::move(dec->second);
  constexpr int kRate = 16000;  // speech models listen at 16 kHz, one channel
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  SwrContext* raw = nullptr;
  swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kRate, &decoder->ch_layout, decoder->sample_fmt,
                      decoder->sample_rate, 0, nullptr);
  SwrPtr swr(raw);
  if (!swr || swr_init(swr.get()) < 0) return fail("Could not set up the sound converter");
  fs::path work = o.out + ".part";
  // Every way out but the finished rename takes the work file away: no cut-off WAV is left.
  struct WorkFile {
    fs::path path;
    bool kept = false;
    ~WorkFile() {
      std::error_code ec;
      if (!kept) fs::remove(path, ec);
    }
  } guard{work};
  std::ofstream f(work, std::ios::binary | std::ios::trunc);
  if (!f) return fail("Could not write " + o.out);
  f.write("RIFF\0\0\0\0WAVEfmt ", 16);
  put_u32(f, 16);
  put_u16(f, 1);
  put_u16(f, 1);
  put_u32(f, kRate);
  put_u32(f, kRate * 2);
  put_u16(f, 2);
  put_u16(f, 16);
  f.write("data\0\0\0\0", 8);
  std::uint64_t bytes = 0;
  std::vector<std::int16_t> buffer;
  auto convert = [&](const AVFrame* frame) {
    int room = swr_get_out_samples(swr.get(), frame ? frame->nb_samples : 0);
    if (room <= 0) return;
    buffer.resize(room);
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(buffer.data())};
    int got = swr_convert(swr.get(), out, room,
                          frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                          frame ? frame->nb_samples : 0);
    if (got > 0) {
      f.write(reinterpret_cast<const char*>(buffer.data()), got * 2);
      bytes += std::uint64_t(got) * 2;
    }
  };
  PacketPtr pkt = make_packet();
  FramePtr frame = make_frame();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      convert(frame.get());
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in->get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(decoder.get(), pkt.get()) >= 0) drain();
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  convert(nullptr);
  if (bytes > 0xFFFFFFF0u) return fail("The sound is too long for a WAV file");
  f.seekp(4);
  put_u32(f, std::uint32_t(36 + bytes));
  f.seekp(40);
  put_u32(f, std::uint32_t(bytes));
  f.close();
  if (!f) return fail("Could not write " + o.out + ": " + std::strerror(errno));
  std::error_code ec;
  fs::rename(work, o.out, ec);
  if (ec) return fail("Could not write " + o.out + ": " + ec.message());
  guard.kept = true;
  emit({{"event", "done"}, {"path", o.out}, {"seconds", double(bytes / 2) / kRate}});
  return 0;
}

}  // namespace recorder
