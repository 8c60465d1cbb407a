// Reading a recording's picture for the renderer: FFmpeg opens the file, decodes its video track in
// order and converts each frame to the renderer's ARGB32 picture with swscale's Lanczos filter.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "render/picture.h"

struct AVFormatContext;

namespace pravik::render {

// avformat_open_input for a media file, taken only when it is a regular file (links followed): a
// FIFO, a device or a folder given as a recording or camera film is refused at once instead of
// holding the open (and the export) for ever. Answers as avformat_open_input does; AVERROR(EINVAL)
// for what is no regular file, AVERROR(errno) when it cannot be opened.
int open_media_file(AVFormatContext** format, const std::string& path);

class VideoReader {
 public:
  static Result<std::unique_ptr<VideoReader>> open(const std::string& path);
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  // Picture size: the track's size, each side rounded down to an even number.
  int width() const { return width_; }
  int height() const { return height_; }
  // Seconds of the file, and the time its picture track starts.
  double duration() const { return duration_; }
  double picture_starts() const { return start_; }
  // Where the picture track ends (its own length after its start); infinite when unknown.
  double picture_ends() const { return end_; }

  // The frame showing at recording time t (the latest frame starting at or before t, else the
  // first). Times must not go backwards between calls; the last frame stays after the end.
  Picture frame_at(double t);

 private:
  VideoReader() = default;
  bool decode_next();

  struct State;
  std::unique_ptr<State> state_;
  int width_ = 0, height_ = 0;
  double duration_ = 0, start_ = 0, end_ = HUGE_VAL;
};

// The face camera's film read along recording time. It gives a frame only inside the film's own
// time range; before the camera started or after it stopped, the last frame drawn stays (so a seek
// into such a stretch shows the picture last seen), and before any frame nothing.
class FaceFilm {
 public:
  explicit FaceFilm(std::string path) : path_(std::move(path)) {}
  Picture at(double recording_time);

 private:
  std::string path_;
  std::unique_ptr<VideoReader> reader_;
  bool unreadable_ = false;
  double last_time_ = -1e300;
  Picture last_;
};

}  // namespace pravik::render
