// What happened on the screen while recording, written beside the video as "<rec>.events.json":
// pointer positions, presses and releases, pointer images, shortcut keys and ink marks. Times are
// seconds on the video's time line; positions are video pixels from its top-left corner.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace recorder {

struct PointerImage {
  double width = 0, height = 0, hot_x = 0, hot_y = 0;  // points
  std::string png_base64;
};

class EventsLog {
 public:
  void set_shape(int width, int height, double scale);
  void set_duration(double seconds) { duration_ = seconds; }
  void cursor(double t, double x, double y) { cursor_.push_back({t, x, y}); }
  void click(double t, double x, double y) { clicks_.push_back({t, x, y}); }
  void release(double t, double x, double y) { releases_.push_back({t, x, y}); }
  // Returns the image's index, reusing an equal image seen before.
  int pointer_image(const PointerImage& image);
  void pointer(double t, int index) { pointer_.push_back({t, double(index)}); }
  void key(double t, std::string label) { keys_.push_back({t, std::move(label)}); }
  void mark(bool gone, double t, const nlohmann::json& object);
  // A take was thrown away: everything from `t` on goes with it.
  void drop_after(double t);
  std::string json_text() const;

 private:
  int width_ = 0, height_ = 0;
  double scale_ = 1, duration_ = 0;
  std::vector<std::array<double, 3>> cursor_, clicks_, releases_;
  std::vector<PointerImage> images_;
  std::vector<std::array<double, 2>> pointer_;
  std::vector<std::pair<double, std::string>> keys_;
  std::vector<std::pair<double, nlohmann::json>> marks_;
};

}  // namespace recorder
