// Small owners and helpers over FFmpeg's C libraries, shared by recording, joining, frames and sound.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

#include "base/result.h"

namespace recorder {

std::string av_error_text(int code);

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFreer {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFreer>;

inline FramePtr make_frame() {
  return FramePtr(av_frame_alloc());
}
inline PacketPtr make_packet() {
  return PacketPtr(av_packet_alloc());
}

// An output file being written; the trailer is written by finish(), never by the destructor.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // format_options are muxer options such as movflags; nullptr for none.
  pravik::Status open(const std::string& path, const char* format, AVDictionary** format_options);
  AVFormatContext* get() const { return ctx_; }
  pravik::Status begin(AVDictionary** options);
  pravik::Status finish();
  bool begun() const { return begun_; }

 private:
  AVFormatContext* ctx_ = nullptr;
  bool begun_ = false;
  bool finished_ = false;
};

// Live devices (probe false) describe their stream when opened; reading ahead to learn more would
// only hold up the start of a recording.
pravik::Result<InputPtr> open_input(const std::string& url, const AVInputFormat* format,
                                    AVDictionary** options, bool probe = true);
// The first decoder of a stream of that type: (stream index, opened decoder).
pravik::Result<std::pair<int, CodecPtr>> open_decoder(AVFormatContext* in, AVMediaType type);

// Seconds of the container, or of its longest stream when the container does not say.
double media_seconds(AVFormatContext* in);

}  // namespace recorder
