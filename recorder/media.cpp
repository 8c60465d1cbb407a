// The owners over FFmpeg's contexts (see media.h): an output file whose trailer is written even when
// its writer is dropped early, opening an input and its decoder with errors in words, and the length
// of a media file when its container does not say.
#include "recorder/media.h"

extern "C" {
#include <libavutil/error.h>
}

#include "render/media.h"

namespace recorder {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

OutputFile::~OutputFile() {
  if (!ctx_) return;
  if (begun_ && !finished_) av_write_trailer(ctx_);
  if (ctx_->pb) avio_closep(&ctx_->pb);
  avformat_free_context(ctx_);
}

pravik::Status OutputFile::open(const std::string& path, const char* format, AVDictionary** format_options) {
  int rc = avformat_alloc_output_context2(&ctx_, nullptr, format, path.c_str());
  if (rc < 0 || !ctx_) return pravik::make_error("Could not set up " + path + ": " + av_error_text(rc));
  rc = avio_open2(&ctx_->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, format_options);
  if (rc < 0) return pravik::make_error("Could not write " + path + ": " + av_error_text(rc));
  return {};
}

pravik::Status OutputFile::begin(AVDictionary** options) {
  int rc = avformat_write_header(ctx_, options);
  if (rc < 0) return pravik::make_error("Could not start the file: " + av_error_text(rc));
  begun_ = true;
  return {};
}

pravik::Status OutputFile::finish() {
  if (!begun_ || finished_) return {};
  finished_ = true;
  int rc = av_write_trailer(ctx_);
  if (rc < 0) return pravik::make_error("Could not finish the file: " + av_error_text(rc));
  rc = avio_closep(&ctx_->pb);
  if (rc < 0) return pravik::make_error("Could not close the file: " + av_error_text(rc));
  return {};
}

pravik::Result<InputPtr> open_input(const std::string& url, const AVInputFormat* format,
                                    AVDictionary** options, bool probe) {
  AVFormatContext* raw = nullptr;
  // A file (no input format named) must be a regular one: a FIFO there would hold the open for ever.
  int rc = format || options ? avformat_open_input(&raw, url.c_str(), format, options)
                             : pravik::render::open_media_file(&raw, url);
  if (rc < 0) return pravik::make_error("Could not open " + url + ": " + av_error_text(rc));
  InputPtr in(raw);
  if (!probe) return in;
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) return pravik::make_error("Could not read " + url + ": " + av_error_text(rc));
  return in;
}

pravik::Result<std::pair<int, CodecPtr>> open_decoder(AVFormatContext* in, AVMediaType type) {
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(in, type, -1, -1, &codec, 0);
  if (index < 0 || !codec)
    return pravik::make_error(type == AVMEDIA_TYPE_AUDIO ? "The recording has no sound"
                                                         : "The recording has no picture");
  CodecPtr dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), in->streams[index]->codecpar);
  dec->pkt_timebase = in->streams[index]->time_base;
  int rc = avcodec_open2(dec.get(), codec, nullptr);
  if (rc < 0) return pravik::make_error("Could not open the decoder: " + av_error_text(rc));
  return std::pair<int, CodecPtr>(index, std::move(dec));
}

double media_seconds(AVFormatContext* in) {
  if (in->duration > 0) return double(in->duration) / AV_TIME_BASE;
  double best = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* s = in->streams[i];
    if (s->duration > 0) best = std::max(best, s->duration * av_q2d(s->time_base));
  }
  return best;
}

}  // namespace recorder
