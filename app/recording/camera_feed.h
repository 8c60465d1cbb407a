// The live camera picture of the bubble: one reading thread per feed opens the camera through
// libavdevice (a V4L2 device, or for tests a lavfi graph written "lavfi:<graph>"), decodes each
// frame and scales it with libswscale to the bubble's size, cut to fill it; the newest picture is
// kept for the window to draw. Nothing here touches a window.
#pragma once

#include <atomic>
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

 private:
  void run(std::optional<std::string> device);
  Notify notify_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> want_w_{200}, want_h_{200};
  mutable std::mutex m_;
  std::shared_ptr<CameraPicture> newest_;
};

}  // namespace pravik::recording
