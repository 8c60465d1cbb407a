// The events file's rows kept in memory while recording, and their JSON text. Pointer images are
// stored once and named by index; dropping a take cuts every row from its start on, so the file
// never tells of something the video no longer holds.
#include "recorder/events.h"

#include <algorithm>

namespace recorder {

void EventsLog::set_shape(int width, int height, double scale) {
  width_ = width;
  height_ = height;
  scale_ = scale;
}

int EventsLog::pointer_image(const PointerImage& image) {
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const auto& e = images_[i];
    if (e.png_base64 == image.png_base64 && e.hot_x == image.hot_x && e.hot_y == image.hot_y) return int(i);
  }
  images_.push_back(image);
  return int(images_.size() - 1);
}

void EventsLog::mark(bool gone, double t, const nlohmann::json& object) {
  nlohmann::json entry = object;
  entry["t"] = t;
  if (gone) entry["gone"] = true;
  marks_.emplace_back(t, std::move(entry));
}

void EventsLog::drop_after(double t) {
  auto cut3 = [t](std::vector<std::array<double, 3>>& rows) {
    std::erase_if(rows, [t](const auto& r) { return r[0] >= t; });
  };
  cut3(cursor_);
  cut3(clicks_);
  cut3(releases_);
  std::erase_if(pointer_, [t](const auto& r) { return r[0] >= t; });
  std::erase_if(keys_, [t](const auto& k) { return k.first >= t; });
  std::erase_if(marks_, [t](const auto& k) { return k.first >= t; });
}

std::string EventsLog::json_text() const {
  using J = nlohmann::ordered_json;
  auto rows = [](const auto& list) {
    J a = J::array();
    for (const auto& r : list) {
      J row = J::array();
      for (double v : r) row.push_back(v);
      a.push_back(std::move(row));
    }
    return a;
  };
  J pointers = J::array();
  for (const auto& p : images_)
    pointers.push_back({{"width", p.width},
                        {"height", p.height},
                        {"hotX", p.hot_x},
                        {"hotY", p.hot_y},
                        {"png", p.png_base64}});
  J keys = J::array();
  for (const auto& [t, label] : keys_) keys.push_back({{"t", t}, {"label", label}});
  J marks = J::array();
  for (const auto& [t, m] : marks_) marks.push_back(J::parse(m.dump()));
  J file = {{"version", 1},
            {"width", width_},
            {"height", height_},
            {"duration", duration_},
            {"scale", scale_},
            {"cursor", rows(cursor_)},
            {"clicks", rows(clicks_)},
            {"releases", rows(releases_)},
            {"pointers", pointers},
            {"pointer", rows(pointer_)},
            {"keys", keys},
            {"camera", J::array()},
            {"marks", marks}};
  return file.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace recorder
