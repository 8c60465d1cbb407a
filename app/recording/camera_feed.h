// The live camera picture of the bubble: one reading thread per feed opens the camera through
// libavdevice (a V4L2 device, or for tests a lavfi graph written "lavfi:<graph>"), decodes each
// frame and scales it with libswscale to the bubble's size, cut to fill it; the newest picture is
// kept for the window to draw. A camera streams to one reader, so the recorder takes the camera's
// own film from this reader too: shared, the feed hands each frame at the camera's size to a socket
// the recorder connects to. Nothing here touches a window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace pravik::recording {

// One picture in Cairo's RGB24 layout (B, G, R, unused, per pixel on little-endian machines).
struct CameraPicture {
  int width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> pixels;
  std::uint64_t serial = 0;  // counts the pictures of the feed
};

// Scales decoded frames to a wanted size, cutting the sides or the top and bottom so the picture
// fills the size without being stretched (the centre stays).
class CoverScaler {
 public:
  CoverScaler() = default;
  ~CoverScaler();
  CoverScaler(const CoverScaler&) = delete;
  CoverScaler& operator=(const CoverScaler&) = delete;
  // False when the frame cannot be converted.
  bool scale(const AVFrame& frame, int width, int height, CameraPicture& out);

 private:
  SwsContext* sws_ = nullptr;
  int key_[5] = {0, 0, -1, 0, 0};
};

// The device's libavdevice input: "lavfi:<graph>" a drawn test picture, an empty id the first
// camera, anything else a V4L2 device path.
struct CameraInput {
  std::string format, url;
};
CameraInput camera_input_for(const std::optional<std::string>& device);

// Hands a feed's frames, at their own size, to one other program: listens on a Unix socket in a
// private folder and, once the program has connected, writes the newest frame as a raw 4:2:0
// picture of a NUT stream whenever the last one is written; frames the reader is too slow for are
// dropped, so the camera never waits for it. Ends when the reader leaves or the share is dropped.
class CameraShare {
 public:
  // A listening share, or nothing (logged) when no socket could be made.
  static std::shared_ptr<CameraShare> open();
  ~CameraShare();
  CameraShare(const CameraShare&) = delete;
  CameraShare& operator=(const CameraShare&) = delete;
  const std::string& path() const { return path_; }
  // Takes a new reference to the frame, in place of one not yet written.
  void offer(const AVFrame& frame);
  // The reader connected and left, or it never came, or writing failed.
  bool ended() const { return ended_.load(); }

 private:
  CameraShare() = default;
  void run();
  std::uint64_t write_frames(int fd);
  std::string folder_, path_;
  int listener_ = -1;
  int connected_ = -1;  // the reader's socket while frames are written; under m_
  std::thread thread_;
  std::atomic<bool> stopping_{false}, ended_{false};
  std::mutex m_;
  std::condition_variable cv_;
  AVFrame* pending_ = nullptr;
};

class CameraFeed {
 public:
  using Notify = std::function<void()>;
  CameraFeed() = default;
  ~CameraFeed();  // stops
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // Opens the device on the feed's own thread and reads until stopped; `notify` runs on that thread
  // after each new picture. A device that cannot be opened ends the thread after one log line.
  void start(const std::optional<std::string>& device, Notify notify);
  // Ends the reading; returns when the thread has ended.
  void stop();
  // The size the next pictures are scaled to (in pixels).
  void want_size(int width, int height);
  // A copy of the newest picture, or nothing when none came yet or it is not newer than `after`.
  std::optional<CameraPicture> newest(std::uint64_t after = 0) const;
  // Whether the camera could not be opened (once the thread tried).
  bool failed() const { return failed_.load(); }
  // Starts handing the frames to another reader (see CameraShare) and answers the socket's path;
  // nothing when the camera could not be opened or no socket could be made. A new share replaces
  // the one before.
  std::optional<std::string> share();

 private:
  void run(std::optional<std::string> device);
  Notify notify_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> want_w_{200}, want_h_{200};
  mutable std::mutex m_;
  std::shared_ptr<CameraPicture> newest_;
  std::shared_ptr<CameraShare> share_;
};

}  // namespace pravik::recording
