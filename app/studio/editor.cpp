// The editor's opening data, plan building, saving and versions. File work runs without a lock
// except in studio_data_for, which holds the editor's recording for the whole build so that the data
// describe one recording.
#include "app/studio/editor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "app/recording/store.h"
#include "base/log.h"
#include "base/utf8.h"
#include "render/events.h"

namespace pravik::studio {

namespace {
constexpr auto kTarget = log::app_target<"brindlewave::capture::video::studio">;
}

std::vector<ZoomSpec> plan_first_zooms(const std::vector<std::vector<double>>& clicks, double duration) {
  std::vector<ZoomSpec> out;
  if (!(duration - 1 > 0)) return out;
  std::vector<std::vector<double>> kept;
  for (const auto& c : clicks)
    if (c.size() >= 3 && c[0] < duration - 1) kept.push_back(c);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  struct Group {
    double start, end;
    std::vector<const std::vector<double>*> clicks;
  };
  std::vector<Group> groups;
  for (const auto& c : kept) {
    double start = std::max(c[0] - 0.3, 0.0);
    double end = std::min(c[0] + 2.5, duration - 0.8);
    if (end <= start) continue;
    if (!groups.empty() && start <= groups.back().end + 2.5) {
      groups.back().end = std::max(groups.back().end, end);
      groups.back().clicks.push_back(&c);
    } else {
      groups.push_back({start, end, {&c}});
    }
  }
  for (const auto& g : groups) {
    double sx = 0, sy = 0;
    for (const auto* c : g.clicks) sx += (*c)[1], sy += (*c)[2];
    out.push_back({g.start, g.end, 2.0, sx / double(g.clicks.size()), sy / double(g.clicks.size()), {}});
  }
  return out;
}

namespace {

std::string path_text(const std::string& raw) {
  return encode_utf8(decode_utf8(raw));
}

OrderedJson rows_json(const std::optional<std::vector<render::Row>>& rows) {
  OrderedJson out = OrderedJson::array();
  if (rows)
    for (const auto& r : *rows) {
      OrderedJson row = OrderedJson::array();
      for (std::size_t i = 0; i < 3; ++i) row.push_back(i < r.size() ? r[i] : 0.0);
      out.push_back(std::move(row));
    }
  return out;
}

OrderedJson lines_json(const std::vector<CaptionLine>& lines) {
  OrderedJson out = OrderedJson::array();
  for (const auto& l : lines) {
    OrderedJson words = OrderedJson::array();
    for (const auto& w : l.words) words.push_back({{"text", w.text}, {"start", w.start}});
    out.push_back({{"start", l.start}, {"end", l.end}, {"words", std::move(words)}});
  }
  return out;
}

}  // namespace

Result<OrderedJson> studio_data_for() {
  auto& s = studio_state();
  std::lock_guard g(s.lock);
  if (!s.recording.path) return make_error(kNoRecording);
  const std::string rec = *s.recording.path;
  std::optional<render::EventsFile> events;
  if (s.recording.events) events = render::read_events_file(*s.recording.events);
  if (!events) events = render::EventsFile{};
  const double duration = events->duration.value_or(0);
  std::vector<std::vector<double>> clicks;
  if (events->clicks) clicks = *events->clicks;

  OrderedJson d = OrderedJson::object();
  d["path"] = path_text(rec);
  d["duration"] = duration;
  d["width"] = events->width.value_or(0);
  d["height"] = events->height.value_or(0);
  d["cursor"] = rows_json(events->cursor);
  d["clicks"] = rows_json(events->clicks);
  d["zooms"] = OrderedJson::array();
  for (const auto& z : plan_first_zooms(clicks, duration)) d["zooms"].push_back(zoom_json(z));
  auto saved = read_saved_edit(rec);
  d["saved"] = saved ? spec_json(*saved) : OrderedJson(nullptr);
  d["can_draw_pointer"] = clean_copy_path(rec).has_value();
  d["has_computer_sound"] = system_sound_path(rec).has_value();
  d["has_keys"] = events->keys && !events->keys->empty();
  d["has_camera"] = bubble_camera_path(rec).has_value();
  auto place = read_camera_place(rec);
  d["camera_place"] =
      place ? OrderedJson{{"x", place->x}, {"y", place->y}, {"size", place->size}, {"shape", place->shape}}
            : OrderedJson(nullptr);
  d["captions"] = lines_json(s.recording.captions);
  d["words"] = OrderedJson::array();
  for (const auto& w : s.recording.words)
    d["words"].push_back({{"text", w.text},
                          {"start", double(w.start) / 1000.0},
                          {"end", w.end ? OrderedJson(double(*w.end) / 1000.0) : OrderedJson(nullptr)}});
  d["transcribing"] = is_transcribing(rec);
  d["instant"] = is_instant_recording(rec);
  d["camera_filmed"] = camera_filmed_marker_exists(rec);
  d["has_earlier_edit"] = !earlier_edit_files(rec).empty();
  d["exporting"] = exporting_flag().load(std::memory_order_acquire);
  return d;
}

// ---------------------------------------------------------------------------------------------
// Plan building

nlohmann::json first_gradient_colors() {
  return nlohmann::json::array({"#355c7d", "#6c5b7b", "#c06c84"});
}

namespace {

std::mutex missing_backdrop_lock;
std::optional<std::string> missing_backdrop;

std::string trim(const std::string& s) {
  // Unicode white space: the ASCII blanks and the wider set, by code point.
  auto is_space = [](char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  std::u32string u = decode_utf8(s);
  std::size_t a = 0, b = u.size();
  while (a < b && is_space(u[a])) ++a;
  while (b > a && is_space(u[b - 1])) --b;
  return encode_utf8(u.substr(a, b - a));
}

nlohmann::json backdrop(const StudioExportSpec& s) {
  using J = nlohmann::json;
  if (s.background_kind == "mesh") {
    J blobs = J::array();
    if (s.background_blobs)
      for (const auto& b : *s.background_blobs)
        blobs.push_back({{"x", b.x}, {"y", b.y}, {"rx", b.rx}, {"ry", b.ry}, {"color", b.color}});
    return {
        {"kind", "mesh"}, {"colors", s.background_colors}, {"angle", s.background_angle}, {"blobs", blobs}};
  }
  if (s.background_kind == "image") {
    std::error_code ec;
    if (s.background_file && !s.background_file->empty() && fs::is_regular_file(*s.background_file, ec))
      return {{"kind", "image"},
              {"file", *s.background_file},
              {"colors", first_gradient_colors()},
              {"angle", 160.0}};
    const std::string named = s.background_file.value_or("");
    {
      std::lock_guard g(missing_backdrop_lock);
      if (!missing_backdrop || *missing_backdrop != named) {
        log::warn(kTarget, "The backdrop's picture is not there ({}); using the first gradient", named);
        missing_backdrop = named;
      }
    }
    return {{"kind", "gradient"}, {"colors", first_gradient_colors()}, {"angle", 160.0}};
  }
  return {{"kind", s.background_kind}, {"colors", s.background_colors}, {"angle", s.background_angle}};
}

}  // namespace

nlohmann::json build_render_plan(const StudioExportSpec& s, const std::string& recording,
                                 const std::optional<std::string>& events,
                                 const std::optional<std::string>& output) {
  using J = nlohmann::json;
  auto or_null = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J p = J::object();
  p["input"] = recording;
  p["output"] = or_null(output);
  p["events"] = or_null(events);
  p["background"] = backdrop(s);
  p["padding"] = s.padding;
  p["cornerRadius"] = s.corner_radius;
  p["shadow"] = s.shadow;
  p["follow"] = s.follow;
  p["ripples"] = s.ripples;
  p["zooms"] = J::array();
  for (const auto& z : s.zooms) {
    J o = {{"start", z.start}, {"end", z.end}, {"level", z.level}, {"x", z.x}, {"y", z.y}};
    if (z.follow) o["follow"] = *z.follow;
    p["zooms"].push_back(o);
  }
  p["clips"] = J::array();
  for (const auto& c : s.clips)
    p["clips"].push_back({{"start", c.start}, {"end", c.end}, {"speed", c.speed}});

  const bool filmed = camera_filmed_marker_exists(recording);
  const auto clean = clean_copy_path(recording);
  if (s.pointer) {
    p["pointer"] = {{"size", s.pointer->size}, {"smooth", s.pointer->smooth}};
    p["clean"] = clean ? J(clean->string()) : J(nullptr);
  } else if (filmed && clean) {
    p["pointer"] = {{"size", 1.0}, {"smooth", false}};
    p["clean"] = clean->string();
  } else {
    p["pointer"] = nullptr;
    p["clean"] = nullptr;
  }
  auto sound_file = system_sound_path(recording);
  p["systemSound"] = sound_file ? J(sound_file->string()) : J(nullptr);
  p["sound"] =
      s.sound
          ? J{{"microphone", s.sound->microphone}, {"computer", s.sound->computer}, {"mute", s.sound->mute}}
          : J(nullptr);

  if (s.captions) {
    std::vector<CaptionLine> lines;
    {
      auto& st = studio_state();
      std::lock_guard g(st.lock);
      if (st.recording.path && same_path(*st.recording.path, recording))
        lines = st.recording.captions;
      else
        lines = build_caption_lines(read_words_file(recording));
    }
    std::vector<CaptionWord*> all;
    for (auto& l : lines)
      for (auto& w : l.words) all.push_back(&w);
    for (const auto& c : s.corrections) {
      if (c.index >= all.size()) continue;
      if (trim(all[c.index]->text) != trim(c.from)) continue;
      all[c.index]->text = trim(c.to);
    }
    J jl = J::array();
    for (const auto& l : lines) {
      J words = J::array();
      for (const auto& w : l.words) words.push_back({{"text", w.text}, {"start", w.start}});
      jl.push_back({{"start", l.start}, {"end", l.end}, {"words", words}});
    }
    const auto& c = *s.captions;
    p["captions"] = {{"size", c.size}, {"position", c.position},    {"highlight", c.highlight},
                     {"look", c.look}, {"color", or_null(c.color)}, {"font", or_null(c.font)},
                     {"lines", jl}};
  } else {
    p["captions"] = nullptr;
  }

  p["areas"] = J::array();
  for (const auto& a : s.areas) {
    J o = {{"kind", a.kind},        {"x", a.x},           {"y", a.y},
           {"width", a.width},      {"height", a.height}, {"amount", a.amount},
           {"darkness", a.darkness}};
    if (a.start) o["start"] = *a.start;
    if (a.end) o["end"] = *a.end;
    p["areas"].push_back(o);
  }
  p["texts"] = J::array();
  for (const auto& t : s.texts) {
    J o = {{"kind", t.kind}, {"text", t.text}, {"look", t.look}, {"x", t.x}, {"y", t.y}, {"size", t.size}};
    if (t.start) o["start"] = *t.start;
    if (t.end) o["end"] = *t.end;
    p["texts"].push_back(o);
  }
  p["shape"] = or_null(s.shape);
  p["keys"] = s.keys ? J{{"size", s.keys->size}} : J(nullptr);
  auto camera_file = bubble_camera_path(recording);
  if (s.camera && camera_file) {
    const auto& c = *s.camera;
    p["camera"] = {{"file", camera_file->string()},
                   {"shape", c.shape},
                   {"size", c.size},
                   {"corner", c.corner},
                   {"mirror", c.mirror},
                   {"x", c.x ? J(*c.x) : J(nullptr)},
                   {"y", c.y ? J(*c.y) : J(nullptr)}};
  } else {
    p["camera"] = nullptr;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Saving and versions

Status save_studio_edit(const StudioExportSpec& spec) {
  auto rec = edited_recording();
  if (!rec) return rec.error();
  return write_edit_file(edit_path_of(rec->path), spec);
}

fs::path earlier_edits_dir(const fs::path& recording) {
  return media_dir(recording) / "earlier-edits";
}

std::vector<std::string> earlier_edit_files(const fs::path& recording) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(earlier_edits_dir(recording), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".json")) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The number of a set-aside edit's file name, or none when it is not one.
std::optional<std::uint32_t> edit_number(const std::string& path) {
  std::string stem = fs::path(path).stem().string();
  if (!stem.empty() && stem[0] == '+') stem.erase(0, 1);
  if (stem.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
  if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return n;
}

std::string six_digits(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

Result<std::optional<StudioVersion>> take_version() {
  auto rec = edited_recording();
  if (!rec) return rec.error();
  std::optional<StudioExportSpec> taken;
  {
    auto& p = pending_version();
    std::lock_guard g(p.lock);
    if (p.edit && p.path && same_path(*p.path, rec->path)) {
      taken = std::move(p.edit);
      p.edit.reset();
    }
  }
  if (!taken) return std::optional<StudioVersion>{};
  const fs::path R = rec->path;
  auto saved = read_studio_edit(edit_path_of(R));
  if (saved && !(*saved == *taken)) {
    auto list = earlier_edit_files(R);
    bool already = false;
    if (!list.empty())
      if (auto newest = read_studio_edit(list.back()); newest && *newest == *saved) already = true;
    if (!already) {
      // Numbered after the highest number present, so a file of another name never makes the count
      // start again over an existing edit.
      std::uint64_t next = 1;
      for (const auto& f : list)
        if (auto n = edit_number(f)) next = std::max<std::uint64_t>(next, std::uint64_t(*n) + 1);
      std::error_code ec;
      fs::create_directories(earlier_edits_dir(R), ec);
      if (ec) return make_error(ec.message());
      fs::path target = earlier_edits_dir(R) / (six_digits(next) + ".json");
      while (exists_quietly(target)) target = earlier_edits_dir(R) / (six_digits(++next) + ".json");
      if (Status w = write_edit_file(target, *saved); !w) return w.error();
    }
  }
  return std::optional<StudioVersion>{StudioVersion{std::move(*taken), !earlier_edit_files(R).empty()}};
}

Result<std::optional<StudioVersion>> back_to_earlier() {
  auto rec = edited_recording();
  if (!rec) return rec.error();
  const fs::path R = rec->path;
  auto list = earlier_edit_files(R);
  for (std::size_t k = list.size(); k-- > 0;) {
    auto edit = read_studio_edit(list[k]);
    std::error_code ec;
    if (!edit) {
      fs::remove(list[k], ec);
      continue;
    }
    if (Status w = write_edit_file(edit_path_of(R), *edit); !w) return w.error();
    fs::remove(list[k], ec);
    if (k == 0) fs::remove(earlier_edits_dir(R), ec);  // only an empty folder goes
    return std::optional<StudioVersion>{StudioVersion{std::move(*edit), k > 0}};
  }
  return std::optional<StudioVersion>{};
}

namespace {
std::string file_stem_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}
}  // namespace

bool is_export_file(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".gif") return true;
  std::string stem = file_stem_of(path);
  auto dash = stem.rfind('-');
  if (dash != std::string::npos && dash + 1 < stem.size() &&
      std::all_of(stem.begin() + long(dash) + 1, stem.end(), [](unsigned char c) { return std::isdigit(c); }))
    stem = stem.substr(0, dash);
  return stem.ends_with("-styled");
}

bool is_styled_export_of(const fs::path& exported, const fs::path& recording) {
  std::string e = file_stem_of(exported), r = file_stem_of(recording);
  if (e.empty() || r.empty()) return false;
  auto dash = e.rfind('-');
  if (dash != std::string::npos && dash + 1 < e.size() &&
      std::all_of(e.begin() + long(dash) + 1, e.end(), [](unsigned char c) { return std::isdigit(c); }))
    e = e.substr(0, dash);
  return e == r + "-styled";
}

Status recording_edit_version(const std::string& recording, const std::string& exported,
                              const VersionHooks& hooks) {
  std::string rec = recording, exp = exported;
  if (hooks.checked_recording_path) {
    auto r = hooks.checked_recording_path(recording);
    if (!r) return r.error();
    rec = *r;
    auto e = hooks.checked_recording_path(exported);
    if (!e) return e.error();
    exp = *e;
  }
  if (is_export_file(rec) || !is_styled_export_of(exp, rec))
    return make_error("That export did not come from that recording");
  std::error_code ec;
  if (!fs::is_regular_file(rec, ec)) return make_error("That recording is no longer there");
  auto edit = read_saved_edit(exp);
  if (!edit) return make_error("That export has no saved edit");
  {
    auto& p = pending_version();
    std::lock_guard g(p.lock);
    p.path = rec;
    p.edit = std::move(*edit);
  }
  Status opened = hooks.open_recording_editor
                      ? hooks.open_recording_editor(rec)
                      : Status(make_error("The editor could not be opened on that recording"));
  if (!opened) {
    auto& p = pending_version();
    std::lock_guard g(p.lock);
    p.path.reset();
    p.edit.reset();
    return opened;
  }
  return {};
}

}  // namespace pravik::studio
