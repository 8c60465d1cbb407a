// Decoding, re-timing and mixing of the export's sound; see audio.h.
#include "render/audio.h"

#include "render/lazy_av.h"
#include "render/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace pravik::render {

double level_gain(std::optional<double> decibels) {
  double db = decibels.value_or(0);
  if (!std::isfinite(db) || db <= -30) return 0;
  return std::min(std::pow(10.0, db / 20), 1.0);
}

std::pair<double, double> plan_gains(const RenderPlan& plan) {
  if (!plan.sound) return {1, 1};
  if (plan.sound->mute.value_or(false)) return {0, 0};
  return {level_gain(plan.sound->microphone), level_gain(plan.sound->computer)};
}

double gain_at(const std::vector<VolumeRamp>& ramps, double gain, double t) {
  double g = gain;
  for (const auto& r : ramps) {
    if (t < r.start) break;
    if (r.end <= r.start || t >= r.end)
      g = r.to;
    else
      g = r.from + (r.to - r.from) * (t - r.start) / (r.end - r.start);
  }
  return g;
}

std::optional<std::vector<float>> decode_sound(const std::string& path, double* starts_at) {
  AVFormatContext* format = nullptr;
  if (open_media_file(&format, path) < 0) return std::nullopt;
  struct Closer {
    AVFormatContext** f;
    AVCodecContext* c = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* p = nullptr;
    AVFrame* fr = nullptr;
    ~Closer() {
      av_frame_free(&fr);
      av_packet_free(&p);
      swr_free(&swr);
      avcodec_free_context(&c);
      avformat_close_input(f);
    }
  } closer{&format};
  if (avformat_find_stream_info(format, nullptr) < 0) return std::nullopt;
  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return std::nullopt;
  AVStream* st = format->streams[index];
  closer.c = avcodec_alloc_context3(decoder);
  if (!closer.c || avcodec_parameters_to_context(closer.c, st->codecpar) < 0 ||
      avcodec_open2(closer.c, decoder, nullptr) < 0)
    return std::nullopt;
  if (starts_at) *starts_at = st->start_time != AV_NOPTS_VALUE ? st->start_time * av_q2d(st->time_base) : 0.0;
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  if (swr_alloc_set_opts2(&closer.swr, &mono, AV_SAMPLE_FMT_FLT, kMixRate, &closer.c->ch_layout,
                          closer.c->sample_fmt, closer.c->sample_rate, 0, nullptr) < 0 ||
      swr_init(closer.swr) < 0)
    return std::nullopt;
  closer.p = av_packet_alloc();
  closer.fr = av_frame_alloc();
  std::vector<float> out;
  auto take = [&](AVFrame* frame) {
    int room = swr_get_out_samples(closer.swr, frame ? frame->nb_samples : 0);
    if (room <= 0) return;
    std::size_t at = out.size();
    out.resize(at + std::size_t(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int got = swr_convert(closer.swr, &dst, room,
                          frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                          frame ? frame->nb_samples : 0);
    out.resize(at + std::size_t(std::max(got, 0)));
  };
  auto drain = [&] {
    while (avcodec_receive_frame(closer.c, closer.fr) == 0) {
      take(closer.fr);
      av_frame_unref(closer.fr);
    }
  };
  while (av_read_frame(format, closer.p) >= 0) {
    if (closer.p->stream_index == index && avcodec_send_packet(closer.c, closer.p) >= 0) drain();
    av_packet_unref(closer.p);
  }
  avcodec_send_packet(closer.c, nullptr);
  drain();
  take(nullptr);
  return out;
}

std::vector<float> change_tempo(const std::vector<float>& samples, double speed) {
  if (samples.empty() || std::abs(speed - 1) < 1e-9) return samples;
  std::vector<float> out;
  AVFilterGraph* graph = lazy::avfilter_graph_alloc();
  if (!graph) return out;
  AVFilterContext *src = nullptr, *tempo = nullptr, *sink = nullptr;
  std::ostringstream args;
  args << "sample_rate=" << kMixRate << ":sample_fmt=flt:channel_layout=mono:time_base=1/" << kMixRate;
  std::ostringstream tempo_args;
  tempo_args.precision(17);
  tempo_args << "tempo=" << speed;
  AVFrame* frame = av_frame_alloc();
  bool ok = frame &&
            lazy::avfilter_graph_create_filter(&src, lazy::avfilter_get_by_name("abuffer"), "in",
                                               args.str().c_str(), nullptr, graph) >= 0 &&
            lazy::avfilter_graph_create_filter(&tempo, lazy::avfilter_get_by_name("atempo"), "tempo",
                                               tempo_args.str().c_str(), nullptr, graph) >= 0 &&
            lazy::avfilter_graph_create_filter(&sink, lazy::avfilter_get_by_name("abuffersink"), "out",
                                               nullptr, nullptr, graph) >= 0 &&
            lazy::avfilter_link(src, 0, tempo, 0) >= 0 && lazy::avfilter_link(tempo, 0, sink, 0) >= 0 &&
            lazy::avfilter_graph_config(graph, nullptr) >= 0;
  auto pull = [&] {
    while (lazy::av_buffersink_get_frame(sink, frame) >= 0) {
      auto* data = reinterpret_cast<const float*>(frame->data[0]);
      out.insert(out.end(), data, data + frame->nb_samples);
      av_frame_unref(frame);
    }
  };
  for (std::size_t at = 0; ok && at < samples.size(); at += 4096) {
    frame->format = AV_SAMPLE_FMT_FLT;
    frame->sample_rate = kMixRate;
    av_channel_layout_default(&frame->ch_layout, 1);
    frame->nb_samples = int(std::min<std::size_t>(4096, samples.size() - at));
    frame->pts = std::int64_t(at);
    if (av_frame_get_buffer(frame, 0) < 0) break;
    std::copy_n(samples.data() + at, frame->nb_samples, reinterpret_cast<float*>(frame->data[0]));
    if (lazy::av_buffersrc_add_frame(src, frame) < 0) break;
    pull();
  }
  if (ok) {
    if (lazy::av_buffersrc_add_frame(src, nullptr) >= 0) pull();
  }
  av_frame_free(&frame);
  lazy::avfilter_graph_free(&graph);
  return out;
}

std::optional<SoundTrack> mix_sound(const RenderPlan& plan, const Scene& scene) {
  auto [mic_gain, computer_gain] = plan_gains(plan);
  struct Source {
    std::vector<float> samples;
    double starts = 0, gain = 0;
  };
  std::vector<Source> sources;
  double starts = 0;
  if (auto mic = decode_sound(plan.input, &starts)) sources.push_back({std::move(*mic), starts, mic_gain});
  if (plan.system_sound && ::access(plan.system_sound->c_str(), R_OK) == 0)
    if (auto computer = decode_sound(*plan.system_sound, &starts))
      sources.push_back({std::move(*computer), starts, computer_gain});
  if (sources.empty()) return std::nullopt;

  const Timeline& tl = scene.timeline;
  auto runs = make_sound_runs(tl.pieces, scene.duration, scene.picture_starts);
  SoundTrack track;
  track.samples.assign(std::size_t(std::llround(tl.duration * kMixRate)), 0.0f);
  for (const auto& source : sources) {
    if (source.gain <= 0) continue;
    auto ramps = make_volume_ramps(runs, source.gain, kFadeSeconds);
    for (const auto& piece : tl.pieces) {
      if (!piece_has_sound(piece)) continue;
      auto from = std::llround((piece.start - source.starts) * kMixRate),
           to = std::llround((piece.end - source.starts) * kMixRate);
      from = std::clamp<long long>(from, 0, (long long)source.samples.size());
      to = std::clamp<long long>(to, 0, (long long)source.samples.size());
      if (to <= from) continue;
      std::vector<float> cut(source.samples.begin() + from, source.samples.begin() + to);
      double lead = (double(from) / kMixRate + source.starts - piece.start) / piece.speed;
      cut = change_tempo(cut, piece.speed);
      auto at = std::llround((piece.offset + std::max(lead, 0.0)) * kMixRate);
      auto end = std::llround((piece.offset + (piece.end - piece.start) / piece.speed) * kMixRate);
      for (std::size_t i = 0; i < cut.size(); ++i) {
        long long o = at + (long long)i;
        if (o >= end || o >= (long long)track.samples.size()) break;
        double t = double(o) / kMixRate;
        track.samples[std::size_t(o)] += float(cut[i] * gain_at(ramps, source.gain, t));
      }
    }
  }
  for (float& s : track.samples) s = std::clamp(s, -1.0f, 1.0f);
  return track;
}

}  // namespace pravik::render
