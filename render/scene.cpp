// Building a Scene from a plan, the events file and the opened recording; see scene.h.
#include "render/scene.h"

#include <algorithm>
#include <cmath>

namespace pravik::render {
namespace {

double finite_or(const std::optional<double>& v, double fallback) {
  return v && std::isfinite(*v) ? *v : fallback;
}

std::string trimmed(const std::string& s) {
  auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

}  // namespace

bool range_active(const TimeRange& range, double t, double output_ends) {
  return t >= range.first && (t < range.second || range.second >= output_ends - 0.001);
}

std::vector<Row> map_rows(const std::vector<Row>& rows, const Timeline& timeline) {
  std::vector<Row> out;
  for (const auto& row : rows) {
    if (row.size() < 3) continue;
    auto t = event_time(timeline, row[0]);
    if (t) out.push_back({*t, row[1], row[2]});
  }
  return out;
}

std::vector<ShownCaption> make_captions(const RenderPlan& plan, const Timeline& timeline) {
  std::vector<ShownCaption> captions;
  if (!plan.captions) return captions;
  struct Kept {
    double first, last, tail;
    std::vector<std::pair<std::string, double>> words;
  };
  std::vector<Kept> lines;
  for (const auto& line : plan.captions->lines) {
    Kept kept{};
    for (const auto& word : line.words) {
      double t = word.start;
      const Timeline::Piece* piece = nullptr;
      for (const auto& p : timeline.pieces)
        if (p.start <= t && t < p.end) {
          piece = &p;
          break;
        }
      if (!piece || !piece_has_sound(*piece) || word.text.empty()) continue;
      kept.words.emplace_back(word.text, piece->offset + (t - piece->start) / piece->speed);
    }
    if (kept.words.empty()) continue;
    kept.first = kept.words.front().second;
    kept.last = kept.words.back().second;
    kept.tail = std::max(line.end - line.words.back().start, 0.3);
    lines.push_back(std::move(kept));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    double end = lines[i].last + lines[i].tail;
    if (i + 1 < lines.size()) end = std::min(end, lines[i + 1].first);
    end = std::max(end, lines[i].first + 0.05);
    captions.push_back({lines[i].first, end, std::move(lines[i].words)});
  }
  std::stable_sort(captions.begin(), captions.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  return captions;
}

std::vector<ShownText> make_shown_texts(const RenderPlan& plan, const Timeline& timeline, double duration) {
  std::vector<ShownText> texts;
  if (!plan.texts) return texts;
  for (std::size_t i = 0; i < plan.texts->size(); ++i) {
    const auto& text = (*plan.texts)[i];
    if (trimmed(text.text).empty()) continue;
    double s = finite_or(text.start, 0), e = finite_or(text.end, duration);
    if (!(s < e)) continue;
    auto ranges = shown_ranges(timeline, s, e);
    if (ranges.empty()) continue;
    texts.push_back({text, int(i), text.kind == "title", std::move(ranges), timeline.duration});
  }
  return texts;
}

std::optional<PointerSprite> make_pointer_sprite(const PointerShape& shape, double scale) {
  if (!(shape.width > 0) || !(shape.height > 0)) return std::nullopt;
  std::string bytes;
  if (!decode_base64(shape.png, bytes)) return std::nullopt;
  Picture picture = Picture::from_png_bytes(bytes);
  if (!picture || picture.height() < 2) return std::nullopt;
  PointerSprite sprite;
  for (double factor : {1.0, 0.5, 0.25, 0.125}) {
    if (sprite.sizes.size() >= 4 || factor * picture.height() < 16) break;
    Picture scaled = factor == 1 ? picture : lanczos_scale(picture, factor);
    if (scaled) sprite.sizes.push_back(scaled);
  }
  if (sprite.sizes.empty()) return std::nullopt;
  sprite.width = shape.width * scale;
  sprite.height = shape.height * scale;
  sprite.hot_x = std::clamp(shape.hot_x / shape.width, 0.0, 1.0);
  sprite.hot_y = std::clamp(shape.hot_y / shape.height, 0.0, 1.0);
  if (std::isnan(sprite.hot_x)) sprite.hot_x = 0;
  if (std::isnan(sprite.hot_y)) sprite.hot_y = 0;
  return sprite;
}

std::vector<std::pair<double, int>> settle_shapes(const std::vector<Row>& rows, const Timeline& timeline,
                                                  int sprites) {
  std::vector<std::pair<double, int>> entries;
  for (const auto& row : rows) {
    if (row.size() < 2 || !std::isfinite(row[1])) continue;
    double index = std::trunc(row[1]);
    if (index < 0 || index > sprites - 1) continue;
    entries.emplace_back(output_time(timeline, row[0], timeline.duration), int(index));
  }
  if (entries.size() < 2) return entries;
  std::vector<double> lasts(entries.size());
  std::map<int, double> totals;
  std::vector<int> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    double next = i + 1 < entries.size() ? entries[i + 1].first : timeline.duration;
    lasts[i] = std::max(next - entries[i].first, 0.0);
    if (!totals.count(entries[i].second)) order.push_back(entries[i].second);
    totals[entries[i].second] += lasts[i];
  }
  int dominant = order.front();
  for (int shape : order)
    if (totals[shape] > totals[dominant]) dominant = shape;
  std::vector<std::pair<double, int>> settled;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    int shape = lasts[i] < 1 ? dominant : entries[i].second;
    if (settled.empty() || settled.back().second != shape) settled.emplace_back(entries[i].first, shape);
  }
  return settled;
}

std::shared_ptr<Scene> build_scene(const RenderPlan& plan, const std::optional<EventsFile>& events,
                                   bool picture_is_clean, double video_w, double video_h, double duration,
                                   double picture_starts) {
  auto scene = std::make_shared<Scene>();
  Scene& s = *scene;
  s.plan = plan;
  s.video_w = video_w;
  s.video_h = video_h;
  s.duration = duration;
  s.events = events;
  s.picture_is_clean = picture_is_clean;
  s.picture_starts = picture_starts;
  s.timeline = make_timeline(plan.clips, duration, picture_starts);
  const Timeline& tl = s.timeline;

  static const std::vector<Row> none;
  auto rows = [&](const std::optional<std::vector<Row>> EventsFile::*member) -> const std::vector<Row>& {
    return events && (*events).*member ? *((*events).*member) : none;
  };
  s.clicks = map_rows(rows(&EventsFile::clicks), tl);
  auto samples = map_rows(rows(&EventsFile::cursor), tl);
  auto releases = map_rows(rows(&EventsFile::releases), tl);

  std::vector<ZoomPlan> zooms;
  if (plan.zooms)
    for (const auto& z : *plan.zooms)
      if (z.start < z.end && z.level > 1) zooms.push_back(z);
  std::stable_sort(zooms.begin(), zooms.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<ZoomSegment> segments;
  for (const auto& z : zooms)
    for (const auto& r : output_ranges(tl, z.start, z.end))
      segments.push_back({r.first, r.second, z.level, z.x, z.y, z.follow});
  bool follow = plan.follow.value_or(true) && !samples.empty();
  s.camera = make_camera_track(segments, samples, follow, video_w, video_h, tl.duration);

  s.captions = make_captions(plan, tl);

  if (plan.areas) {
    for (const auto& a : *plan.areas) {
      ShownArea area;
      double margin;
      if (a.kind == "blur")
        area.kind = AreaKind::blur, margin = 0.05;
      else if (a.kind == "pixelate")
        area.kind = AreaKind::pixelate, margin = 0.05;
      else if (a.kind == "spotlight")
        area.kind = AreaKind::spotlight, margin = 0;
      else
        continue;
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.width) || !std::isfinite(a.height))
        continue;
      double x0 = std::min(a.x, a.x + a.width), x1 = std::max(a.x, a.x + a.width);
      double y0 = std::min(a.y, a.y + a.height), y1 = std::max(a.y, a.y + a.height);
      x0 = std::max(x0, 0.0), y0 = std::max(y0, 0.0), x1 = std::min(x1, video_w), y1 = std::min(y1, video_h);
      if (x1 - x0 < 1 || y1 - y0 < 1) continue;
      area.box = {x0, y0, x1 - x0, y1 - y0};
      double start = finite_or(a.start, 0) - margin, end = finite_or(a.end, duration) + margin;
      if (!(start < end)) continue;
      area.ranges = shown_ranges(tl, start, end);
      if (area.ranges.empty()) continue;
      area.amount = std::clamp(finite_or(a.amount, 8), 2.0, 40.0);
      area.darkness = std::clamp(finite_or(a.darkness, 0.5), 0.0, 1.0);
      area.output_ends = tl.duration;
      s.areas.push_back(std::move(area));
    }
  }

  s.texts = make_shown_texts(plan, tl, duration);

  if (plan.keys && events && events->keys) {
    for (const auto& note : *events->keys)
      if (auto t = event_time(tl, note.t)) s.shortcuts.push_back({*t, note.label});
    std::stable_sort(s.shortcuts.begin(), s.shortcuts.end(),
                     [](const auto& a, const auto& b) { return a.t < b.t; });
  }

  std::vector<PointerSprite> sprites;
  bool every_shape = true;
  std::size_t shapes = events && events->pointers ? events->pointers->size() : 0;
  for (std::size_t i = 0; i < shapes; ++i) {
    if (auto sprite = make_pointer_sprite((*events->pointers)[i], events->scale_or_default()))
      sprites.push_back(std::move(*sprite));
    else
      every_shape = false;
  }
  if (picture_is_clean && !samples.empty() && !sprites.empty() && every_shape) {
    s.sprites = std::move(sprites);
    s.pointer_size = std::clamp(plan.pointer && plan.pointer->size ? *plan.pointer->size : 1.5, 0.5, 4.0);
    if (std::isnan(s.pointer_size)) s.pointer_size = 1.5;
    bool smooth = !plan.pointer || plan.pointer->smooth.value_or(true);
    s.pointer = make_drawn_pointer(samples, s.clicks, releases, smooth, video_w, video_h, tl.duration);
    s.pointer_shape_at = settle_shapes(rows(&EventsFile::pointer), tl, int(s.sprites.size()));
  }

  if (plan.background) {
    const std::string& kind = plan.background->kind;
    s.glass = kind == "glass";
    s.has_frame = kind != "none";
  }
  return scene;
}

}  // namespace pravik::render
